/*
 * Checks manifest validation, the domain rule, strict reading of the JSON and the trust result.
 * The validation cases each alter a fresh copy of one acceptable manifest. The trust tests sign a
 * made-up digest with fixed author and reviewer seeds, so the signatures are real and repeatable,
 * and pass in revocation lists built on the spot.
 */
#include "shared/skill_manifest.hpp"

#include <gtest/gtest.h>

#include "json/json.hpp"
#include "shared/signatures.hpp"

namespace velk::shared {
namespace {

SkillManifest valid() {
  SkillManifest m;
  m.name = "Report writer";
  m.version = "1.0.0";
  return m;
}

TEST(SkillManifest, ValidationMessagesInOrder) {
  struct Case {
    std::function<void(SkillManifest&)> change;
    std::optional<std::string> message;
  } cases[] = {
      {[](SkillManifest&) {}, std::nullopt},
      {[](SkillManifest& m) { m.name = std::string(80, 'a'); }, std::nullopt},
      {[](SkillManifest& m) { m.name = std::string(81, 'a'); }, "manifest.json: name missing or too long"},
      {[](SkillManifest& m) { m.name = "   "; }, "manifest.json: name missing or too long"},
      {[](SkillManifest& m) { m.name = "  spaced  "; }, std::nullopt},
      {[](SkillManifest& m) { m.version = std::string(33, '1'); }, "manifest.json: version missing"},
      {[](SkillManifest& m) { m.permissions = {"read", "install"}; }, std::nullopt},
      {[](SkillManifest& m) { m.permissions = {"read", "Write"}; }, "manifest.json: unknown permission \"Write\""},
      {[](SkillManifest& m) { m.author_key = std::string(64, 'A'); }, std::nullopt},
      {[](SkillManifest& m) { m.author_key = std::string(63, 'a'); },
       "manifest.json: author_key must be 64 hex characters"},
      {[](SkillManifest& m) { m.author_key = std::string(63, 'a') + "g"; },
       "manifest.json: author_key must be 64 hex characters"},
      {[](SkillManifest& m) {
         // Two rules are broken here; the name is checked first, so its message is the one
         // returned.
         m.name = "";
         m.permissions = {"nope"};
       },
       "manifest.json: name missing or too long"},
      {[](SkillManifest& m) {
         // Domains are checked before the key.
         m.domains = {"localhost"};
         m.author_key = "x";
       },
       "manifest.json: \"localhost\" is no host name"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SkillManifest m = valid();
    cases[i].change(m);
    EXPECT_EQ(validate_skill_manifest(m), cases[i].message) << i;
  }
}

TEST(SkillManifest, DomainRule) {
  for (const char* ok : {"example.com", "*.example.com", "a-b.example.com", "-a.example.com", "api.example-1.com"})
    EXPECT_TRUE(is_package_domain(ok)) << ok;
  // One letter over the 63 a label may have; the total stays far below 253, so it is the label
  // rule that refuses it.
  std::string long_label = std::string(64, 'a') + ".com";
  // The element type is deduced from the list, so the entries must share one type, const char*;
  // hence c_str() for the long label. "*.com" fails because "com" alone has no dot.
  for (std::string bad : {"localhost", "*.com", "example.com.", ".example.com", "a..b.com", "*.*.example.com",
                          "exa mple.com", "ex\xC3\xA4mple.com", long_label.c_str(), "", "*."})
    EXPECT_FALSE(is_package_domain(bad)) << bad;
}

TEST(SkillManifest, ReadingIsStrict) {
  // An unknown key is passed over, while a repeated key, a wrong type, a trailing comma or text
  // after the object makes the read fail.
  EXPECT_TRUE(json::read_record<SkillManifest>(R"({"name":"a","version":"1","extra":1})"));
  EXPECT_FALSE(json::read_record<SkillManifest>(R"({"name":"a","name":"b"})"));
  EXPECT_FALSE(json::read_record<SkillManifest>(R"({"permissions":"read"})"));
  EXPECT_FALSE(json::read_record<SkillManifest>(R"({"name":"a",})"));
  EXPECT_FALSE(json::read_record<SkillManifest>(R"({"name":"a"} x)"));
}

struct TrustTest : ::testing::Test {
  Seed author{}, reviewer{};
  std::string digest = std::string(64, 'c');
  void SetUp() override {
    author.fill(1);
    reviewer.fill(2);
  }
  // Only the public key goes into the manifest; the signature is handed over separately.
  SkillManifest signed_manifest() const {
    SkillManifest m = valid();
    m.author_key = public_key_hex(author);
    return m;
  }
  // Signs the prefixed message that skill_signature_state verifies, not the bare digest.
  std::string sig(const Seed& s, std::string_view d) const { return sign_hex(s, skill_signed_message(d)); }
};

TEST_F(TrustTest, SignatureStates) {
  SkillManifest m = signed_manifest();
  Revoked none;
  std::string good = sig(author, digest);
  EXPECT_EQ(skill_signature_state(m, digest, good, std::nullopt, none).signature_state, "valid");
  EXPECT_EQ(skill_signature_state(m, digest, good + "\n", std::nullopt, none).signature_state, "valid");
  // Trimming reaches only the ends, so a line feed after the 64th digit stays and the signature is
  // refused.
  EXPECT_EQ(skill_signature_state(m, digest, good.substr(0, 64) + "\n" + good.substr(64), std::nullopt, none)
                .signature_state,
            "invalid");
  EXPECT_EQ(skill_signature_state(m, digest, sig(author, std::string(64, 'd')), std::nullopt, none).signature_state,
            "invalid");
  EXPECT_EQ(skill_signature_state(m, digest, std::nullopt, std::nullopt, none).signature_state, "none");
  EXPECT_EQ(skill_signature_state(m, digest, std::string(" \n"), std::nullopt, none).signature_state, "none");
  // Without a key there is nothing to verify against, so even a good signature gives "none".
  EXPECT_EQ(skill_signature_state(valid(), digest, good, std::nullopt, none).signature_state, "none");
}

TEST_F(TrustTest, ReviewAndRevocation) {
  SkillManifest m = signed_manifest();
  std::string review_key = public_key_hex(reviewer);
  std::string review_sig = sig(reviewer, digest);
  Revoked none;
  EXPECT_TRUE(skill_signature_state(m, digest, std::nullopt, std::pair{review_key, review_sig}, none).reviewed);
  // A line feed that the author's signature may carry makes the review signature fail.
  EXPECT_FALSE(
      skill_signature_state(m, digest, std::nullopt, std::pair{review_key, review_sig + "\n"}, none).reviewed);
  EXPECT_FALSE(skill_signature_state(m, digest, std::nullopt, std::nullopt, none).reviewed);

  // The one empty entry makes keys[0] exist for the assignment in the loop head.
  Revoked by_key{{}, {std::string()}};
  // The assignment yields a reference to keys[0], so the loop turns the stored key to upper case
  // in place.
  for (char& c : (by_key.keys[0] = m.author_key))
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  EXPECT_TRUE(skill_signature_state(m, digest, std::nullopt, std::nullopt, by_key).revoked);
  Revoked by_digest{{digest}, {}};
  EXPECT_TRUE(skill_signature_state(valid(), digest, std::nullopt, std::nullopt, by_digest).revoked);
  // Digests are compared exactly, unlike keys, so upper case does not match.
  Revoked other_case{{std::string(64, 'C')}, {}};
  EXPECT_FALSE(skill_signature_state(valid(), digest, std::nullopt, std::nullopt, other_case).revoked);
}

}  // namespace
}  // namespace velk::shared
