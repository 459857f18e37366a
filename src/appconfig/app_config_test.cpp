#include "appconfig/app_config.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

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

TEST(AppConfig, UpdaterSettings) {
  auto u = updater_settings();
  std::vector<std::string> keys;
  for (auto it = u.begin(); it != u.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"endpoints", "pubkey", "windows"}));
  ASSERT_EQ(u["endpoints"].size(), 1u);
  EXPECT_TRUE(u["endpoints"][0].get<std::string>().ends_with("/latest.json"));
  EXPECT_EQ(u["windows"], (nlohmann::ordered_json{{"installMode", "passive"}}));
  const auto key = u["pubkey"].get<std::string>();
  ASSERT_EQ(key.size(), 152u);
  unsigned char decoded[200];
  int n = EVP_DecodeBlock(decoded, reinterpret_cast<const unsigned char*>(key.data()), static_cast<int>(key.size()));
  ASSERT_GT(n, 0);
  std::string text(reinterpret_cast<char*>(decoded), 113);  // the padding adds one zero byte
  EXPECT_TRUE(text.starts_with("untrusted comment: minisign public key "));
  auto first = text.find('\n');
  EXPECT_EQ(first, 55u);
  EXPECT_EQ(text.size() - first - 2, 56u);  // key line of 56 base64 characters
}

}  // namespace
}  // namespace velk::appconfig
