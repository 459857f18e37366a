/*
 * Estimates a prompt's size by dumping each message to JSON, taking out the bytes of its pictures
 * and charging each picture a fixed number of tokens instead. prompt_size and picture_data walk
 * the same two places, image parts of a content array and strings of an images list; they must
 * change together so that the count matches the data returned.
 */
#include "mesh/wire/prompt_size.hpp"

namespace velk::mesh {

namespace {

// The picture's data as the message holds it (the bytes taken out of the count), or nullptr.
const std::string* picture_url(const json::Json& part) {
  if (!part.is_object()) return nullptr;
  auto type = part.find("type");
  if (type == part.end() || !type->is_string() || type->get_ref<const std::string&>() != "image_url") return nullptr;
  auto image = part.find("image_url");
  if (image == part.end()) return nullptr;
  // The pointer leads into the message itself, so it holds only while that message lives
  // unchanged.
  if (image->is_string()) return &image->get_ref<const std::string&>();
  if (image->is_object())
    if (auto url = image->find("url"); url != image->end() && url->is_string()) return &url->get_ref<const std::string&>();
  return nullptr;
}

std::uint64_t dumped_size(const json::Json& value) {
  try {
    return json::dump(value).size();
  } catch (...) {
    // A message that cannot be dumped adds no text bytes, but its pictures still count.
    return 0;
  }
}

}  // namespace

PromptSize prompt_size(const std::vector<json::Json>& messages) {
  PromptSize size;
  for (const auto& m : messages) {
    std::uint64_t bytes = dumped_size(m);
    std::uint64_t taken = 0;
    const auto count = [&](const std::string& data) {
      ++size.pictures;
      taken += data.size();
    };
    if (m.is_object()) {
      if (auto content = m.find("content"); content != m.end() && content->is_array())
        for (const auto& part : *content)
          if (const auto* url = picture_url(part)) count(*url);
      if (auto images = m.find("images"); images != m.end() && images->is_array())
        for (const auto& image : *images)
          if (image.is_string()) count(image.get_ref<const std::string&>());
    }
    // The min keeps the unsigned subtraction from wrapping: with 0 bytes dumped and 100 taken, the
    // result is 0.
    size.text_bytes += bytes - std::min(bytes, taken);
  }
  return size;
}

std::vector<std::string> picture_data(const std::vector<json::Json>& messages) {
  std::vector<std::string> out;
  const auto take = [&](const std::string& data) {
    const auto at = data.find(";base64,");
    // The 8 is the length of the marker; a string without it, such as a bare images entry, is
    // passed on whole.
    out.push_back(at == std::string::npos ? data : data.substr(at + 8));
  };
  for (const auto& m : messages) {
    if (!m.is_object()) continue;
    if (auto content = m.find("content"); content != m.end() && content->is_array())
      for (const auto& part : *content)
        if (const auto* url = picture_url(part)) take(*url);
    if (auto images = m.find("images"); images != m.end() && images->is_array())
      for (const auto& image : *images)
        if (image.is_string()) take(image.get_ref<const std::string&>());
  }
  return out;
}

std::uint64_t prompt_tokens(const PromptSize& size, std::uint64_t bytes_per_token) {
  // A rate of 0 is taken as 1 to avoid dividing by zero. 4,003 bytes at 4 with one picture give
  // 1,000 + 1,600 = 2,600.
  return size.text_bytes / std::max<std::uint64_t>(bytes_per_token, 1) + size.pictures * kPictureTokens;
}

}  // namespace velk::mesh
