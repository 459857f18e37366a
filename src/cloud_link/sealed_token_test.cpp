#include "cloud_link/sealed_token.hpp"

#include <gtest/gtest.h>

#include "util/test_tempdir.hpp"
#include "vault/vault.hpp"

namespace velk::cloud_link {
namespace {

class SealedToken : public ::testing::Test {
 protected:
  util::testing::TempDir tmp;
  platform::ProtectionScope scope(const std::string& user, const std::string& machine = "machine-a") {
    platform::ProtectionScope s;
    s.key_dir = tmp.path() / "keys";
    s.user_id = user;
    s.machine_id = machine;
    return s;
  }
  // A sealed blob of arbitrary bytes, as base64.
  std::string seal_bytes(const std::string& bytes) {
    auto blob = platform::protect(platform::Bytes(bytes.begin(), bytes.end()), scope("1000"));
    EXPECT_TRUE(blob);
    return vault::base64_encode(std::string_view(reinterpret_cast<const char*>(blob->data()), blob->size()));
  }
};

TEST_F(SealedToken, RoundTripsAndNeverHoldsThePlainToken) {
  const std::string token = "eyJhbGciOiJIUzI1NiJ9.cloud-login-tökén";
  auto sealed = seal_token(token, scope("1000"));
  ASSERT_TRUE(sealed) << sealed.error();
  EXPECT_EQ(sealed->find("cloud-login"), std::string::npos);
  EXPECT_FALSE(vault::base64_decode(*sealed)->contains("cloud-login"));
  EXPECT_EQ(unseal_token(*sealed, scope("1000")), token);
  // Two seals of one token differ (fresh nonce), both open.
  auto again = seal_token(token, scope("1000"));
  EXPECT_NE(*again, *sealed);
  EXPECT_EQ(unseal_token(*again, scope("1000")), token);
}

TEST_F(SealedToken, RefusesWhatIsNotCanonicalBase64OrNotOurs) {
  const std::string sealed = *seal_token("token-123", scope("1000"));
  // Seals until one needs padding and one uses "+" or "/" (fresh nonces make each seal differ).
  std::string padded, with_symbols;
  for (int i = 0; i < 64 && (padded.empty() || with_symbols.empty()); ++i) {
    std::string s = *seal_token(std::string(static_cast<std::size_t>(1 + i % 3), 't'), scope("1000"));
    if (padded.empty() && s.ends_with("=")) padded = s;
    if (with_symbols.empty() && s.find_first_of("+/") != std::string::npos) with_symbols = s;
  }
  ASSERT_FALSE(padded.empty());
  ASSERT_FALSE(with_symbols.empty());
  ASSERT_TRUE(unseal_token(padded, scope("1000")));
  ASSERT_TRUE(unseal_token(with_symbols, scope("1000")));
  std::string unpadded = padded;
  while (unpadded.ends_with("=")) unpadded.pop_back();
  std::string url_safe = with_symbols;
  for (char& c : url_safe) c = c == '+' ? '-' : c == '/' ? '_' : c;
  struct Case {
    const char* name;
    std::string text;
    platform::ProtectionScope scope;
  } cases[] = {
      {"padding missing", unpadded, scope("1000")},
      {"url-safe alphabet", url_safe, scope("1000")},
      {"line break inside", sealed.substr(0, 8) + "\n" + sealed.substr(8), scope("1000")},
      {"trailing line break", sealed + "\n", scope("1000")},
      {"empty", "", scope("1000")},
      {"not base64", "not a sealed token!", scope("1000")},
      {"sealed for another user", sealed, scope("1001")},
      {"sealed on another machine", sealed, scope("1000", "machine-b")},
  };
  for (const auto& c : cases) EXPECT_EQ(unseal_token(c.text, c.scope), std::nullopt) << c.name;
}

TEST_F(SealedToken, ABlobThatOpensToBytesThatAreNotUtf8IsNoToken) {
  EXPECT_EQ(unseal_token(seal_bytes(std::string("\xff\xfe token", 8)), scope("1000")), std::nullopt);
  EXPECT_EQ(unseal_token(seal_bytes("fine"), scope("1000")), "fine");
}

}  // namespace
}  // namespace velk::cloud_link
