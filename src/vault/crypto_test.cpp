#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>

#include "settings/settings.hpp"
#include "vault/vault.hpp"

namespace velk::vault {
namespace {

Key test_key(std::uint8_t fill) {
  Key k;
  k.fill(fill);
  return k;
}

TEST(Base64, RoundTripsAndRefusesNonCanonicalText) {
  const std::pair<std::string, std::string> known[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
      {std::string("\xff\xfe\x00", 3), "//4A"},
  };
  for (const auto& [plain, text] : known) {
    EXPECT_EQ(base64_encode(plain), text);
    auto back = base64_decode(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(*back, plain);
  }
  for (const char* bad : {"Zg", "Zg=", "Zh==", "Zm9=", "Z===", "Zg==Zg==", "Zm9v\n", "Zm-v", "=Zm9"}) {
    EXPECT_FALSE(base64_decode(bad)) << bad;
  }
}

TEST(VaultCrypto, EncryptDecrypt) {
  const Key key = test_key(7);
  const std::string text = settings::settings_to_json(settings::default_record());
  auto a = encrypt(key, text);
  auto b = encrypt(key, text);
  EXPECT_NE(a, b);  // fresh nonce each time
  EXPECT_EQ(base64_decode(a)->size(), 12 + text.size() + 16);
  EXPECT_EQ(decrypt(key, a).value(), text);
  EXPECT_EQ(decrypt(key, b).value(), text);
  EXPECT_EQ(decrypt(key, "\n\n  " + a + " \r\n").value(), text);
  EXPECT_EQ(decrypt(key, encrypt(key, "")).value(), "");
}

TEST(VaultCrypto, DecryptFailures) {
  const Key key = test_key(7);
  std::string good = encrypt(key, "{\"language\":\"de\"}");
  std::string tampered = good;
  tampered[20] = tampered[20] == 'A' ? 'B' : 'A';  // inside the ciphertext
  std::string not_utf8 = encrypt(key, "\xff\xfe");

  const std::pair<std::string, std::string> cases[] = {
      {"", "Vault payload too short"},
      {base64_encode(std::string(12, 'n')), "Vault payload too short"},
      {base64_encode(std::string(13, 'n')), "Authentication failed (wrong key or tampered vault)"},
      {base64_encode(std::string(27, 'n')), "Authentication failed (wrong key or tampered vault)"},
      {base64_encode(std::string(28, 'n')), "Authentication failed (wrong key or tampered vault)"},
      {tampered, "Authentication failed (wrong key or tampered vault)"},
      {not_utf8, "UTF-8 error: invalid UTF-8 sequence"},
      // A damaged vault file names its fault in the base64 decoder's own words.
      {"Zm9v Zg==", "Base64 decode error: Invalid symbol 32, offset 4."},
      {"Zm9vY", "Base64 decode error: Invalid input length: 5"},
      {"Zm9vYg", "Base64 decode error: Invalid padding"},
      {"Zm9vYh==", "Base64 decode error: Invalid last symbol 104, offset 5."},
  };
  for (const auto& [payload, want] : cases) {
    auto r = decrypt(key, payload);
    ASSERT_FALSE(r) << payload;
    EXPECT_EQ(r.error(), want) << payload;
  }
  auto other_key = decrypt(test_key(8), good);
  ASSERT_FALSE(other_key);
  EXPECT_EQ(other_key.error(), "Authentication failed (wrong key or tampered vault)");
  auto bad_text = decrypt(key, "not base64!");
  ASSERT_FALSE(bad_text);
  EXPECT_EQ(bad_text.error().rfind("Base64 decode error: ", 0), 0u) << bad_text.error();
}

TEST(Secrets, MaskNeverShowsAShortSecretWhole) {
  const std::string mask(kMask);
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"ab", mask},
      {"1234567", mask},
      {"12345678", mask + "5678"},
      {"sk-0123456789", mask + "6789"},
      {"\xC3\xA4\xC3\xB6\xC3\xBC\xC3\x9F\xC3\xA4\xC3\xB6\xC3\xBC\xC3\x9F",  // äöüßäöüß
       mask + "\xC3\xA4\xC3\xB6\xC3\xBC\xC3\x9F"},
  };
  for (const auto& [secret, shown] : cases) EXPECT_EQ(mask_secret(secret), shown) << secret;
}

TEST(Secrets, MergeKeepsMaskedAndTrimsNew) {
  const std::string mask(kMask);
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {mask + "6789", "sk-6789", "sk-6789"},
      {mask, "stored", "stored"},
      {mask + "anything", "stored", "stored"},
      {"  new-key\n", "stored", "new-key"},
      {"\xC2\xA0new\xE3\x80\x80", "stored", "new"},
      {"", "stored", ""},
      {"\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2x", "stored", "\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2x"},
  };
  for (const auto& [incoming, stored, want] : cases) EXPECT_EQ(merge_secret(incoming, stored), want) << incoming;
}

TEST(Secrets, MaskedSettingsMasksElevenSecretsOnly) {
  settings::AppSettings s = settings::default_record();
  s.api_keys = {"openrouter-key", "openai-key-1", "anthropic-key", "gemini-key-1", "xai-key-12",
                "cerebras-key", "mistral-key", "github-key", "higgsfield-key"};
  s.connectors.mail_password = "mail-password";
  s.connectors.calendar_password = "pw";
  s.connectors.mail_user = "user-name-long";
  s.user_name = "Ada Lovelace";
  auto m = masked_settings(s);
  const std::string mask(kMask);
  EXPECT_EQ(m.api_keys.openrouter, mask + "-key");
  EXPECT_EQ(m.api_keys.openai, mask + "ey-1");
  EXPECT_EQ(m.api_keys.higgsfield, mask + "-key");
  EXPECT_EQ(m.connectors.mail_password, mask + "word");
  EXPECT_EQ(m.connectors.calendar_password, mask);
  EXPECT_EQ(m.connectors.mail_user, "user-name-long");
  EXPECT_EQ(m.user_name, "Ada Lovelace");
  auto text = settings::settings_to_json(m);
  for (const char* secret : {"openrouter-key", "openai-key-1", "anthropic-key", "gemini-key-1",
                             "xai-key-12", "cerebras-key", "mistral-key", "github-key",
                             "higgsfield-key", "mail-password", "\"pw\""}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
  auto defaults = masked_settings(settings::default_record());
  EXPECT_EQ(defaults, settings::default_record());  // empty secrets stay empty
}

TEST(SyncedKeys, OnlyTheTableCounts) {
  ASSERT_EQ(synced_keys().size(), 64u);
  auto base = settings::default_record();
  struct Case {
    const char* what;
    std::function<void(settings::AppSettings&)> change;
    bool synced;
  };
  const Case cases[] = {
      {"nothing", [](auto&) {}, false},
      {"workspace_path", [](auto& s) { s.workspace_path = "/w"; }, false},
      {"api key", [](auto& s) { s.api_keys.openai = "k"; }, false},
      {"close_to_tray", [](auto& s) { s.close_to_tray = false; }, false},
      {"language", [](auto& s) { s.language = "de"; }, true},
      {"temperature", [](auto& s) { s.temperature = 0.5f; }, true},
      {"openrouter_order", [](auto& s) { s.openrouter_order = {"x"}; }, true},
      {"next_suggestions", [](auto& s) { s.next_suggestions = false; }, true},
      {"routing_mode", [](auto& s) { s.routing_mode = "free"; }, true},
  };
  for (const auto& c : cases) {
    auto changed = base;
    c.change(changed);
    EXPECT_EQ(synced_changed(base, changed), c.synced) << c.what;
  }
}

}  // namespace
}  // namespace velk::vault
