#include "appconfig/assets.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "appconfig/app_config.hpp"

namespace velk::appconfig {

AssetData test_front_end();  // generated from testdata/front_end at build time

namespace {

std::string read(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string csp_hash(const std::string& bytes) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
  unsigned char b64[64];
  int n = EVP_EncodeBlock(b64, d, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), n) + "'";
}

const std::filesystem::path kRoot = std::filesystem::path(VELK_TESTDATA) / "front_end";

TEST(Assets, EveryFileIsStoredUnderItsKeyAndRoundTrips) {
  AssetTable table(test_front_end());
  std::size_t files = 0;
  for (const auto& item : std::filesystem::recursive_directory_iterator(kRoot)) {
    if (!item.is_regular_file()) continue;
    ++files;
    const std::string key = "/" + std::filesystem::relative(item.path(), kRoot).generic_string();
    auto body = table.lookup(key);
    ASSERT_TRUE(body.has_value()) << key;
    EXPECT_EQ(*body, read(item.path())) << key;
  }
  EXPECT_EQ(table.entries().size(), files);
  for (const auto& e : table.entries()) EXPECT_TRUE(e.key.starts_with("/")) << e.key;
  EXPECT_FALSE(table.lookup("index.html").has_value());  // keys begin with "/"
  EXPECT_FALSE(table.lookup("/INDEX.HTML").has_value());
}

TEST(Assets, ServingFallsBackToTheEntryPage) {
  AssetTable table(test_front_end());
  struct Case {
    std::string_view path, key, type;
  };
  const Case cases[] = {
      {"/", "/index.html", "text/html; charset=utf-8"},
      {"", "/index.html", "text/html; charset=utf-8"},
      {"/index.html", "/index.html", "text/html; charset=utf-8"},
      {"index.html", "/index.html", "text/html; charset=utf-8"},
      {"/settings", "/index.html", "text/html; charset=utf-8"},
      {"/settings/deep/", "/index.html", "text/html; charset=utf-8"},
      {"/about", "/about.html", "text/html; charset=utf-8"},
      {"/docs/", "/docs/index.html", "text/html; charset=utf-8"},
      {"/assets/style.css", "/assets/style.css", "text/css; charset=utf-8"},
      {"/assets/main-AAAAAAAA.js", "/assets/main-AAAAAAAA.js", "text/javascript; charset=utf-8"},
  };
  for (const auto& c : cases) {
    auto asset = table.serve(c.path);
    ASSERT_TRUE(asset.has_value()) << c.path;
    EXPECT_EQ(asset->key, c.key) << c.path;
    EXPECT_EQ(asset->content_type, c.type) << c.path;
  }
}

TEST(Assets, ScriptHashesAreOverTheDecompressedScriptsSorted) {
  AssetTable table(test_front_end());
  std::vector<std::string> expected = {csp_hash(read(kRoot / "assets/main-AAAAAAAA.js")),
                                       csp_hash(read(kRoot / "assets/lib-BBBBBBBB.js"))};
  std::sort(expected.begin(), expected.end());
  std::vector<std::string> got(table.script_hashes().begin(), table.script_hashes().end());
  EXPECT_EQ(got, expected);
  for (const auto& h : got) EXPECT_EQ(h.size(), 53u);

  // The entry page has no inline code: its hashes are the script hashes alone.
  EXPECT_EQ(table.hashes_for_page("/index.html").size(), 2u);
  // Inline script and style count, an external script does not.
  auto inline_hashes = table.hashes_for_page("/inline.html");
  ASSERT_EQ(inline_hashes.size(), 4u);
  EXPECT_EQ(inline_hashes[2], csp_hash("alert(1)"));
  EXPECT_EQ(inline_hashes[3], csp_hash("p{}"));
}

TEST(Assets, PolicyCarriesTheHashesOnPagesOnly) {
  AssetTable table(test_front_end());
  auto page = table.serve("/");
  ASSERT_TRUE(page);
  const std::string policy = table.policy_for(*page);
  std::string expected_src = "script-src 'self'";
  for (auto h : table.script_hashes()) expected_src += " " + std::string(h);
  expected_src += ";";
  EXPECT_NE(policy.find(expected_src), std::string::npos) << policy;
  EXPECT_TRUE(policy.ends_with("base-uri 'self'"));
  auto css = table.serve("/assets/style.css");
  ASSERT_TRUE(css);
  EXPECT_EQ(table.policy_for(*css), kContentSecurityPolicy);
}

TEST(Assets, TheProgramEmbedsAnEntryPage) {
  AssetTable table(embedded_front_end());
  auto page = table.serve("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->key, "/index.html");
  EXPECT_NE(page->body.find("id=\"root\""), std::string::npos);
}

}  // namespace
}  // namespace velk::appconfig
