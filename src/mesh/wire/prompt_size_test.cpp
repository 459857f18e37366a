#include "mesh/wire/prompt_size.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velk::mesh {
namespace {

json::Json parse(const std::string& text) { return json::Json::parse(text); }

// A picture counts as kPictureTokens whatever its size and form; the text around it by its bytes.
TEST(MeshPromptSize, PicturesCountAsABoundedNumberOfTokens) {
  const std::string big(2'800'000, 'A');  // the base64 of a picture of about 2 MB
  const json::Json text = parse(R"({"role":"user","content":"hi"})");
  const std::uint64_t text_bytes = json::dump(text).size();
  struct Case {
    const char* name;
    std::vector<json::Json> messages;
    std::uint64_t text_bytes;
    std::uint64_t pictures;
  };
  json::Json part_object = parse(R"({"role":"user","content":[{"type":"text","text":"hi"},
      {"type":"image_url","image_url":{"url":""}}]})");
  part_object["content"][1]["image_url"]["url"] = "data:image/jpeg;base64," + big;
  json::Json part_string = parse(R"({"role":"user","content":[{"type":"image_url","image_url":""}]})");
  part_string["content"][0]["image_url"] = "data:image/png;base64," + big;
  json::Json local = parse(R"({"role":"user","content":"hi","images":[]})");
  local["images"].push_back(big);
  local["images"].push_back("QUJD");
  json::Json not_a_picture = parse(R"({"role":"user","content":[{"type":"text","text":"image_url"}]})");
  const Case cases[] = {
      {"text only", {text}, text_bytes, 0},
      {"image_url part with an object", {part_object}, json::dump(part_object).size() - big.size() - 23, 1},
      {"image_url part with a string", {part_string}, json::dump(part_string).size() - big.size() - 22, 1},
      {"images list of two", {local}, json::dump(local).size() - big.size() - 4, 2},
      {"text that names a picture", {not_a_picture}, json::dump(not_a_picture).size(), 0},
      {"a history", {text, part_object, text}, 2 * text_bytes + json::dump(part_object).size() - big.size() - 23, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const PromptSize size = prompt_size(c.messages);
    EXPECT_EQ(size.text_bytes, c.text_bytes);
    EXPECT_EQ(size.pictures, c.pictures);
    EXPECT_EQ(prompt_tokens(size, 4), c.text_bytes / 4 + c.pictures * kPictureTokens);
    // Each picture counted gives its data, without the data: address's head.
    const auto data = picture_data(c.messages);
    EXPECT_EQ(data.size(), c.pictures);
    if (!data.empty()) EXPECT_EQ(data[0], big);
  }
  EXPECT_EQ(picture_data({local}), (std::vector<std::string>{big, "QUJD"}));
  // The 2 MB picture costs what a page of text does, not 700,000 tokens.
  EXPECT_LT(prompt_tokens(prompt_size({part_object}), 4), 2'000u);
}

}  // namespace
}  // namespace velk::mesh
