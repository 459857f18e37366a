// The buyer's look at a request's pictures before it reserves: a picture that opens passes, again
// when it comes back in a later turn, and what was kept of it never lets one that does not open through.
#include "mesh/buyer/picture_check.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testkit/photo.hpp"
#include "util/base64.hpp"

namespace velk::mesh {
namespace {

json::Json with_pictures(const std::vector<std::string>& jpegs) {
  json::Json content = json::Json::array({{{"type", "text"}, {"text", "what do you see"}}});
  for (const auto& jpeg : jpegs)
    content.push_back({{"type", "image_url"},
                       {"image_url", {{"url", "data:image/jpeg;base64," + util::base64_encode(jpeg)}}}});
  return {{"role", "user"}, {"content", std::move(content)}};
}

TEST(PictureCheck, APictureSeenToOpenNeverLetsABrokenOneThrough) {
  const std::string good = testkit::photo_jpeg(320, 240, 85);
  const std::string other = testkit::photo_jpeg(240, 320, 80);
  ASSERT_FALSE(good.empty());
  // The header reads, the data breaks off.
  const std::string broken = good.substr(0, good.size() / 2);
  struct Case {
    const char* what;
    std::vector<json::Json> messages;
    bool opens;
  };
  const std::vector<Case> cases = {
      {"no picture", {with_pictures({})}, true},
      {"one that opens", {with_pictures({good})}, true},
      {"the same again, with a broken one beside it", {with_pictures({good, broken})}, false},
      {"the broken one in a later message of the history", {with_pictures({good}), with_pictures({broken})}, false},
      {"the broken one alone, looked at again", {with_pictures({broken})}, false},
      {"a new one that opens beside the seen one", {with_pictures({good}), with_pictures({other})}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(pictures_open(c.messages), c.opens) << c.what;
}

}  // namespace
}  // namespace velk::mesh
