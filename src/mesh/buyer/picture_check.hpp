#pragma once
// Whether every picture of a request opens as the host's model server takes it
// (ollama::image_inputs, the host's own step), looked at before anything is reserved: a picture
// that does not open would be refused there after a reservation was made for it. A chat sends its
// whole history with every turn; ollama::image_inputs keeps what it saw of each picture, so a later
// turn decodes only the pictures it brings new.
#include <vector>

#include "json/json.hpp"

namespace velk::mesh {

bool pictures_open(const std::vector<json::Json>& messages);

}  // namespace velk::mesh
