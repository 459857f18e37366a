/*
 * Signs manifests built as JSON text with a fixed seed and runs them through verify_apps_manifest.
 * The helpers nest: entry writes one JSON object, manifest joins such objects into a document, and
 * check signs that document and verifies it with the matching key. A refusal expected from check
 * therefore comes from the reader or the entry rules. The signature test calls the verifier
 * directly because it needs keys, texts and signatures that do not belong together.
 */
#include "shared/apps_manifest.hpp"

#include <gtest/gtest.h>

#include "shared/signatures.hpp"

namespace velk::shared {
namespace {

// The bytes run 3, 8, 13 up to 158, so keys and signatures are the same in every run.
Seed seed() {
  Seed s{};
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(i * 5 + 3);
  return s;
}

const std::string kUrl = std::string(kAppsDownloadPrefix) + "pixelzorv/releases/download/v1/pixelzorv.deb";

// Values are inserted without JSON escaping, so a test that wants a quote or backslash inside a
// value must pass it already escaped.
std::string entry(std::string_view package, std::string_view version, std::string_view url, std::string_view sha) {
  return "{\"package\":\"" + std::string(package) + "\",\"version\":\"" + std::string(version) + "\",\"url\":\"" +
         std::string(url) + "\",\"sha256\":\"" + std::string(sha) + "\"}";
}

std::string manifest(const std::vector<std::string>& entries) {
  std::string apps;
  // The comma is added only once apps holds something, so the first entry gets none and an empty
  // list gives "[]".
  for (const auto& e : entries) apps += (apps.empty() ? "" : ",") + e;
  return "{\"created\":\"2025-06-01\",\"apps\":[" + apps + "]}";
}

std::expected<AppsManifest, std::string> check(const std::string& text) {
  return verify_apps_manifest(public_key_hex(seed()), text, sign_hex(seed(), text));
}

TEST(AppsManifest, ASignedManifestGivesEveryField) {
  auto m = check(manifest({entry("pixelzorv", "0.18.1", kUrl, std::string(64, 'A'))}));
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->created, "2025-06-01");
  ASSERT_EQ(m->apps.size(), 1u);
  EXPECT_EQ(m->apps[0].package, "pixelzorv");
  EXPECT_EQ(m->apps[0].version, "0.18.1");
  EXPECT_EQ(m->apps[0].url, kUrl);
  // The upper-case digest comes back unchanged.
  EXPECT_EQ(m->apps[0].sha256, std::string(64, 'A'));
  // Absent fields are no error: a signed "{}" is accepted and leaves both fields empty.
  auto empty = check("{}");
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(empty->created.empty());
  EXPECT_TRUE(empty->apps.empty());
}

TEST(AppsManifest, TheSignatureCoversTheExactBytesOnly) {
  const std::string text = manifest({entry("photo-editor", "1.4.0", kUrl, std::string(64, 'f'))});
  const std::string key = public_key_hex(seed());
  const std::string sig = sign_hex(seed(), text);
  // A line feed after 64 of the 128 digits and one at the end: the verifier drops both before
  // decoding.
  std::string spread = sig.substr(0, 64) + "\n" + sig.substr(64) + "\n";
  EXPECT_TRUE(verify_apps_manifest(key, text, spread));
  EXPECT_EQ(verify_apps_manifest(key, text + "\n", sig).error(), "signature does not match");
  // A valid signature by the same key, but over the prefixed message of an image manifest, must
  // not pass for an apps manifest.
  EXPECT_EQ(verify_apps_manifest(key, text, sign_hex(seed(), "velk-sandbox-image\n" + text)).error(),
            "signature does not match");
  // "zz" fails as hex; the empty key below decodes to zero bytes and fails on its length.
  EXPECT_EQ(verify_apps_manifest(key, text, "zz").error(), "signature does not match");
  EXPECT_EQ(verify_apps_manifest("", text, sig).error(), "signature does not match");
}

TEST(AppsManifest, EntriesAreCheckedInOrder) {
  const std::string good_sha(64, '0');
  struct Case {
    std::string entry;
    bool ok;
  };
  // Refused rows break one rule and are good otherwise, so a failure points at that rule. The
  // prefix alone passes as an address, while the prefix without its last slash does not. The two
  // rows with escapes reach url_ok as a single backslash and a single quote, because the JSON
  // reader undoes the escaping first.
  const Case cases[] = {
      {entry("a", "rc3", kUrl, good_sha), true},
      {entry("photo-editor", "2024.1-beta", kUrl, good_sha), true},
      {entry("photo", "1.0", std::string(kAppsDownloadPrefix), good_sha), true},
      {entry("Photo", "1.0", kUrl, good_sha), false},
      {entry("photo2", "1.0", kUrl, good_sha), false},
      {entry("photo_editor", "1.0", kUrl, good_sha), false},
      {entry("photo.editor", "1.0", kUrl, good_sha), false},
      {entry("photo", "1.0 beta", kUrl, good_sha), false},
      {entry("photo", "1.0+1", kUrl, good_sha), false},
      {entry("photo", "1_0", kUrl, good_sha), false},
      {entry("photo", "", kUrl, good_sha), false},
      {entry("photo", "1", "HTTPS://GITHUB.COM/zorvo-app/x", good_sha), false},
      {entry("photo", "1", std::string(kAppsDownloadPrefix.substr(0, kAppsDownloadPrefix.size() - 1)), good_sha), false},
      {entry("photo", "1", kUrl + " x", good_sha), false},
      {entry("photo", "1", kUrl + "'x", good_sha), false},
      {entry("photo", "1", kUrl + "\\\\x", good_sha), false},
      {entry("photo", "1", kUrl + "\\\"x", good_sha), false},
      {entry("photo", "1", kUrl, std::string(63, '0')), false},
      {entry("photo", "1", kUrl, std::string(63, '0') + "g"), false},
  };
  for (const auto& c : cases) {
    auto m = check(manifest({c.entry}));
    EXPECT_EQ(m.has_value(), c.ok) << c.entry << " " << (m ? "" : m.error());
    // The error may be read only when there is one; a wrong outcome has already been reported by
    // the line above.
    if (!c.ok && !m) {
      EXPECT_TRUE(m.error().starts_with("bad entry ")) << m.error();
    }
  }
  // No package: nothing after the words; several bad entries: the first is named.
  EXPECT_EQ(check("{\"apps\":[{\"version\":\"1\"}]}").error(), "bad entry ");
  // "first" has a space in its version and "second" has an empty address; the check stops at
  // "first".
  EXPECT_EQ(check(manifest({entry("good", "1", kUrl, good_sha), entry("first", "x y", kUrl, good_sha),
                            entry("second", "1", "", good_sha)}))
                .error(),
            "bad entry first");
}

TEST(AppsManifest, TheReaderRefusesBadJson) {
  // In order: null for a list, a number for a string, a repeated key, text after the document, and
  // an unclosed list.
  for (std::string text : {std::string("{\"apps\":null}"), std::string("{\"created\":5}"),
                           std::string("{\"created\":\"a\",\"created\":\"b\"}"), std::string("{} x"),
                           std::string("[")}) {
    auto m = check(text);
    ASSERT_FALSE(m) << text;
    EXPECT_NE(m.error(), "signature does not match") << text;
    EXPECT_FALSE(m.error().starts_with("bad entry")) << text;
  }
}

}  // namespace
}  // namespace velk::shared
