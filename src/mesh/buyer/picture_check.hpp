#pragma once
// Whether every picture of a request opens as the host's model server takes it
// (ollama::image_inputs, the host's own step), looked at before anything is reserved: a picture
// that does not open would be refused there after a reservation was made for it.
//
// A chat sends its whole history with every turn, so the same pictures come again and again, and
// looking at one means decoding it (a GIF or WebP is even written again as PNG). A picture seen to
// open is kept by its digest: a later turn decodes only the pictures it has not seen.
#include <cstddef>
#include <string>
#include <vector>

#include "json/json.hpp"

namespace velk::mesh {

// How many opened pictures are remembered (the oldest goes first).
inline constexpr std::size_t kOpenedPicturesKept = 256;

bool pictures_open(const std::vector<json::Json>& messages);

}  // namespace velk::mesh
