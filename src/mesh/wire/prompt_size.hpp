#pragma once
// How big a turn's prompt counts before a model has seen it: the host charges this estimate and
// checks it against the reservation, and the buyer reserves for it, so both reckon the same way.
// A picture counts as a fixed number of tokens, not by its bytes: a vision model sees a picture
// as a bounded grid of patches however many bytes its encoding takes.
#include <cstdint>
#include <string>
#include <vector>

#include "json/json.hpp"

namespace velk::mesh {

// Tokens one picture counts for: about what the common vision models take for one picture at
// the largest size they look at (about 1.15 megapixels at 750 pixels per token).
inline constexpr std::uint64_t kPictureTokens = 1'600;

// The compact JSON bytes of the messages without their pictures' data, and how many pictures
// they hold: parts {"type": "image_url", "image_url": {"url": "data:…;base64,…"}} (or the URL as
// a plain string) and entries of an "images" list.
struct PromptSize {
  std::uint64_t text_bytes = 0;
  std::uint64_t pictures = 0;
};
PromptSize prompt_size(const std::vector<json::Json>& messages);

// The base64 data of each picture the messages hold, in the same parts prompt_size counts (the
// text after ";base64," of a data: address).
std::vector<std::string> picture_data(const std::vector<json::Json>& messages);

// The estimate in tokens at `bytes_per_token` bytes of text per token.
std::uint64_t prompt_tokens(const PromptSize& size, std::uint64_t bytes_per_token);

}  // namespace velk::mesh
