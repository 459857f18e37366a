/*
 * Builds image manifests as JSON text, signs them with a fixed seed and checks both the accepted
 * record and the exact error texts. manifest_text wraps the list from one_file in an otherwise
 * valid document, and check signs the prefixed message and verifies it with the matching key.
 * Tests through check therefore get past the signature and reach the reader and the content rules.
 * Mismatched keys and signatures go to verify_image_manifest directly, and the name and lookup
 * helpers are tested without any signing.
 */
#include "shared/image_manifest.hpp"

#include <gtest/gtest.h>

#include "shared/signatures.hpp"

namespace velk::shared {
namespace {

// The bytes run 1, 8, 15 up to 218, which gives the same key pair in every run.
Seed test_seed() {
  Seed s{};
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return s;
}

const std::string kBase(64, 'a');
const std::string kDigest(64, 'b');

// `extra` lands between the base digest and the file list and must bring its own leading comma.
std::string manifest_text(std::string_view files, std::string_view extra = "") {
  return std::string("{\"kind\":\"velk-sandbox-image\",\"revision\":2,\"created\":\"2025-05-01\",\"os\":\"mint\","
                     "\"base_sha256\":\"") +
         kBase + "\"" + std::string(extra) + ",\"files\":" + std::string(files) + "}";
}

// The size is text, not a number, so that tests can write values such as "-1" or "1.5" that the
// record cannot hold.
std::string one_file(std::string_view name, std::string_view size = "10", std::string_view digest = kDigest) {
  return "[{\"name\":\"" + std::string(name) + "\",\"size\":" + std::string(size) + ",\"sha256\":\"" +
         std::string(digest) + "\"}]";
}

std::expected<Manifest, std::string> check(const std::string& text) {
  return verify_image_manifest(public_key_hex(test_seed()), text, sign_hex(test_seed(), image_manifest_message(text)));
}

TEST(ImageManifest, AcceptsASignedManifestAndKeepsEveryField) {
  // An unknown field is skipped even with nested values inside. The final line feed is part of the
  // signed bytes, and the reader accepts it.
  std::string text = manifest_text(one_file("vm/system.qcow2", "123"), ",\"extra\":[1,{\"x\":null}]") + "\n";
  auto m = check(text);
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->revision, 2u);
  EXPECT_EQ(m->created, "2025-05-01");
  EXPECT_EQ(m->os, "mint");
  ASSERT_EQ(m->files.size(), 1u);
  EXPECT_EQ(m->files[0].name, "vm/system.qcow2");
  EXPECT_EQ(m->files[0].size, 123u);
}

TEST(ImageManifest, UpperCaseDigestsComeBackInTheHashersLowerCase) {
  // The last digit is a 9, to show that lower-casing leaves decimal digits alone.
  std::string text = manifest_text(one_file("root.tar.gz", "10", std::string(63, 'B') + "9"));
  for (std::size_t at = text.find(kBase); at < text.find(kBase) + 64; ++at) text[at] = 'A';
  auto m = check(text);
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->base_sha256, kBase);
  EXPECT_EQ(m->files[0].sha256, std::string(63, 'b') + "9");
}

TEST(ImageManifest, SignatureIsCheckedOverTheExactBytesWithWhiteSpaceIgnored) {
  const std::string text = manifest_text(one_file("a"));
  const std::string key = public_key_hex(test_seed());
  const std::string sig = sign_hex(test_seed(), image_manifest_message(text));
  // Split over lines, grouped by spaces (also non-ASCII white space), ending in a line feed.
  std::string spread = sig.substr(0, 40) + "\n" + sig.substr(40, 40) + " \t" + sig.substr(80, 20) +
                       "\xE2\x80\x83" + sig.substr(100) + "\n";
  EXPECT_TRUE(verify_image_manifest(key, text, spread));
  // These rows change one thing in a set that verifies. Dropping one key digit leaves an odd
  // count, which fails as hex; dropping two signature digits still decodes, but to 63 bytes, and
  // fails on length. The last row is a true signature of the text that lacks only the prefix.
  for (const auto& [what, manifest, signature, key_text] :
       std::initializer_list<std::tuple<const char*, std::string, std::string, std::string>>{
           {"added final line feed", text + "\n", sig, key},
           {"one byte changed", text.substr(0, text.size() - 2) + " }", sig, key},
           {"key of 63 digits", text, sig, key.substr(1)},
           {"signature of 63 bytes", text, sig.substr(2), key},
           {"no signature", text, "", key},
           {"signed without the prefix", text, sign_hex(test_seed(), text), key},
       }) {
    auto r = verify_image_manifest(key_text, manifest, signature);
    ASSERT_FALSE(r) << what;
    EXPECT_EQ(r.error(), "signature does not match") << what;
  }
}

TEST(ImageManifest, ContentRulesInTheirOrder) {
  struct Case {
    std::string text;
    std::string error;
  };
  // An entry that meets the rules, so the rows using it fail for the reason they are about.
  const std::string good_files = one_file("a");
  // Rows follow the order of the checks. The first has a wrong kind and also no files, and the
  // kind is what gets reported. A missing revision counts as 0, and a base digest fails with 63
  // digits, 65 digits or a "g". With two bad names, "b b" is reported because it comes before
  // "/c", and an entry without a name leaves nothing after "bad entry ".
  const Case cases[] = {
      {"{\"kind\":\"Velk-sandbox-image\",\"files\":[]}", "not a sandbox image manifest (Velk-sandbox-image)"},
      {"{\"kind\":\"velk-sandbox-image \",\"revision\":2}", "not a sandbox image manifest (velk-sandbox-image )"},
      {"{\"revision\":2}", "not a sandbox image manifest ()"},
      {"{\"kind\":\"velk-sandbox-image\",\"revision\":0,\"base_sha256\":\"" + kBase + "\",\"files\":" + good_files + "}",
       "incomplete manifest"},
      {"{\"kind\":\"velk-sandbox-image\",\"base_sha256\":\"" + kBase + "\",\"files\":" + good_files + "}",
       "incomplete manifest"},
      {"{\"kind\":\"velk-sandbox-image\",\"revision\":2,\"base_sha256\":\"" + kBase.substr(1) + "\",\"files\":" +
           good_files + "}",
       "incomplete manifest"},
      {"{\"kind\":\"velk-sandbox-image\",\"revision\":2,\"base_sha256\":\"" + kBase + "a\",\"files\":" + good_files +
           "}",
       "incomplete manifest"},
      {"{\"kind\":\"velk-sandbox-image\",\"revision\":2,\"base_sha256\":\"g" + kBase.substr(1) + "\",\"files\":" +
           good_files + "}",
       "incomplete manifest"},
      {manifest_text("[]"), "incomplete manifest"},
      {manifest_text(one_file("a", "0")), "bad entry a"},
      {manifest_text(one_file("a", "1", kDigest.substr(1))), "bad entry a"},
      {manifest_text("[{\"name\":\"ok\",\"size\":1,\"sha256\":\"" + kDigest + "\"},{\"name\":\"b b\",\"size\":1,\"sha256\":\"" +
                     kDigest + "\"},{\"name\":\"/c\",\"size\":1,\"sha256\":\"" + kDigest + "\"}]"),
       "bad entry b b"},
      {manifest_text("[{\"size\":1,\"sha256\":\"" + kDigest + "\"}]"), "bad entry "},
  };
  for (const auto& c : cases) {
    auto r = check(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
  // Upper-case hex passes.
  std::string upper_base(64, 'A');
  EXPECT_TRUE(check("{\"kind\":\"velk-sandbox-image\",\"revision\":2,\"base_sha256\":\"" + upper_base +
                    "\",\"files\":" + one_file("a", "1", std::string(64, 'F')) + "}"));
}

TEST(ImageManifest, ReaderErrorsComeAfterTheSignatureAndBeforeTheContent) {
  // All are properly signed. The numbers do not fit their fields: -1 and 1.5 are no unsigned
  // integers, and 4294967296 is one more than 32 bits hold.
  for (const std::string& text : {std::string("not json"), manifest_text(one_file("a")) + " x",
                                 std::string("{\"kind\":\"a\",\"kind\":\"b\"}"),
                                 std::string("{\"kind\":null}"), manifest_text(one_file("a", "-1")),
                                 manifest_text(one_file("a", "1.5")), std::string("{\"revision\":4294967296}")}) {
    auto r = check(text);
    ASSERT_FALSE(r) << text;
    EXPECT_NE(r.error(), "signature does not match") << text;
    // The reader's messages carry the word "line", which none of the verifier's own messages
    // contain, so this shows where the refusal came from.
    EXPECT_NE(r.error().find("line"), std::string::npos) << text << " -> " << r.error();
  }
}

TEST(ImageManifest, NameRules) {
  // Leading or inner dots are fine as long as a part is not exactly "." or "..".
  for (std::string_view good : {"a", "vm/system.qcow2", "..a", "a..b", ".hidden", "dir/.env"}) {
    EXPECT_TRUE(safe_manifest_name(good)) << good;
  }
  // Both sides of the length limit: 120 bytes pass, 121 do not.
  EXPECT_TRUE(safe_manifest_name(std::string(120, 'x')));
  EXPECT_FALSE(safe_manifest_name(std::string(121, 'x')));
  // The last name is one non-ASCII letter in two bytes, both outside the allowed set.
  for (std::string_view bad : {"", "/etc/passwd", "a//b", "a/", "./a", "a/./b", "a/../b", "..", "a b", "a\\b", "a:b",
                               "\xC3\xA4"}) {
    EXPECT_FALSE(safe_manifest_name(bad)) << bad;
  }
}

TEST(ImageManifest, FindsTheFirstEntryByExactName) {
  Manifest m;
  // Filled by hand, without verification: the lookup compares names only, so the short digests do
  // not matter, and the sizes tell the two "a" entries apart.
  m.files = {{"a", 1, "1"}, {"B", 2, "2"}, {"a", 3, "3"}};
  ASSERT_NE(sync::find_manifest_file(m, "a"), nullptr);
  EXPECT_EQ(sync::find_manifest_file(m, "a")->size, 1u);
  // Neither letter case nor surrounding spaces are evened out before comparing.
  EXPECT_EQ(sync::find_manifest_file(m, "b"), nullptr);
  EXPECT_EQ(sync::find_manifest_file(m, " B"), nullptr);
}

}  // namespace
}  // namespace velk::shared
