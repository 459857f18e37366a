#include "platform/random_token.hpp"

#include <gtest/gtest.h>

#include <set>

namespace velk::platform {
namespace {

// The one UUID of the program: the version-4 form, lower-case, and never the same twice.
TEST(RandomIds, UuidsHaveTheVersionFourFormAndDoNotRepeat) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::string id = uuid_v4();
    ASSERT_EQ(id.size(), 36u) << id;
    for (std::size_t k = 0; k < id.size(); ++k) {
      if (k == 8 || k == 13 || k == 18 || k == 23) {
        ASSERT_EQ(id[k], '-') << id;
      } else {
        ASSERT_TRUE((id[k] >= '0' && id[k] <= '9') || (id[k] >= 'a' && id[k] <= 'f')) << id;
      }
    }
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    EXPECT_TRUE(seen.insert(id).second) << id;
  }
  auto token = random_hex_token();
  ASSERT_TRUE(token);
  EXPECT_EQ(token->size(), 64u);
}

}  // namespace
}  // namespace velk::platform
