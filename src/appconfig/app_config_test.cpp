#include "appconfig/app_config.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace velk::appconfig {
namespace {

// The frames come from the program's own viewer door only; nothing else of the policy changes.
TEST(AppConfig, ThePolicyFramesTheViewerPortOnly) {
  EXPECT_EQ(content_security_policy(16080), kContentSecurityPolicy);
  std::string expected(kContentSecurityPolicy);
  const std::string frames = "frame-src http://127.0.0.1:16080 http://localhost:16080;";
  ASSERT_NE(expected.find(frames), std::string::npos);
  expected.replace(expected.find(frames), frames.size(), "frame-src http://127.0.0.1:34471 http://localhost:34471;");
  EXPECT_EQ(content_security_policy(34471), expected);
}

TEST(AppConfig, PolicyAndWindow) {
  EXPECT_EQ(kContentSecurityPolicy.size(), 261u);
  EXPECT_TRUE(kContentSecurityPolicy.ends_with("base-uri 'self'"));
  ASSERT_TRUE(window("main").has_value());
  EXPECT_FALSE(window("other").has_value());
  auto w = *window("main");
  EXPECT_FALSE(w.create);
  EXPECT_FALSE(w.decorations);
  EXPECT_FALSE(w.drag_drop_enabled);
  EXPECT_EQ(w.width, 1280.0);
  EXPECT_EQ(w.min_height, 640.0);
  EXPECT_EQ(w.url, "index.html");
}

}  // namespace
}  // namespace velk::appconfig
