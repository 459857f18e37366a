/*
 * Tests the settings push on a vault in a temporary folder and a stub cloud on this computer. The
 * first test checks the removal of secrets on plain JSON; the second sends real pushes and looks
 * at what the stub received. Its steps build on each other: accepted pushes, refusals, addresses
 * that must not be contacted, and last a stopped server.
 */
#include "sync/settings_push.hpp"

#include <gtest/gtest.h>

#include "projects/store.hpp"
#include "testkit/stub_server.hpp"
#include "util/test_tempdir.hpp"

namespace velk::sync {
namespace {

namespace fs = std::filesystem;

// Data and keys lie in separate folders under the test's own root, and the ids are fixed, so the
// vault does not depend on the user or machine running the test.
vault::Vault test_vault(const fs::path& root) {
  vault::OpenOptions o;
  o.data_dir = root / "data";
  o.protection.key_dir = root / "keys";
  o.protection.user_id = "1000";
  o.protection.machine_id = "m";
  return vault::Vault::open(o);
}

// The cases: secrets beside ordinary fields, "connectors" that is not an object, nothing to
// remove, and a top level that is an array. The last must come back unchanged.
TEST(SettingsPush, SecretsTravelOnlyWhenKept) {
  struct Case {
    nlohmann::json in;
    nlohmann::json out;
  } cases[] = {
      {{{"api_keys", {{"openai", "k"}}}, {"connectors", {{"mail_password", "p"}, {"calendar_password", "c"}, {"imap_host", "h"}}}, {"language", "de"}},
       {{"connectors", {{"imap_host", "h"}}}, {"language", "de"}}},
      {{{"api_keys", {}}, {"connectors", "odd"}}, {{"connectors", "odd"}}},
      {{{"language", "en"}}, {{"language", "en"}}},
      {nlohmann::json::array({1, 2}), nlohmann::json::array({1, 2})},
  };
  // A copy, since remove_secrets changes its argument.
  for (auto c : cases) {
    remove_secrets(c.in);
    EXPECT_EQ(c.in, c.out);
  }
}

TEST(SettingsPush, SendsSettingsAndProjectsWithTheEpochAndReadsRefusals) {
  util::testing::TempDir dir;
  vault::Vault vault = test_vault(dir.path());
  // Stores secrets and, in the same "connectors" object, a host name that is no secret, so the
  // test shows that only the secrets go.
  auto stored = vault.update([](settings::AppSettings s) -> std::expected<settings::AppSettings, std::string> {
    s.api_keys.openai = "sk-secret-1234";
    s.connectors.mail_password = "mailpw";
    s.connectors.imap_host = "imap.example.org";
    s.language = "de";
    return s;
  });
  ASSERT_TRUE(stored) << stored.error();

  testkit::StubServer cloud;
  cloud.script("PUT", "/api/sync/profile", testkit::json_reply({{"ok", true}}));
  CloudAccess access{cloud.base_url(), "tok-1", {{"x-velk-app", "desktop"}}, {}};

  // keep switches two things at once: the secrets and the epoch. Epoch 0 must send no epoch
  // header, 42 must send it.
  for (bool keep : {false, true}) {
    SettingsPush push = settings_without_secrets(vault, keep);
    ASSERT_TRUE(push_settings(access, push, keep ? 42 : 0));
    // The stub keeps earlier requests too; the last is the one just sent.
    auto sent = cloud.requests_to("/api/sync/profile").back();
    EXPECT_EQ(sent.header("authorization"), "Bearer tok-1");
    EXPECT_EQ(sent.header("content-type"), "application/json");
    EXPECT_EQ(sent.header("x-velk-app"), "desktop");
    EXPECT_EQ(sent.has_header("x-velk-epoch"), keep);
    if (keep) {
      EXPECT_EQ(sent.header("x-velk-epoch"), "42");
    }
    // Parsed as ordered JSON, since the plain type would sort the keys and hide a wrong order.
    auto body = nlohmann::ordered_json::parse(sent.body);
    std::vector<std::string> keys;
    for (auto it = body.begin(); it != body.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"settings", "projects", "active"}));
    EXPECT_EQ(body["settings"]["language"], "de");
    EXPECT_EQ(body["settings"]["connectors"]["imap_host"], "imap.example.org");
    EXPECT_EQ(body["settings"].contains("api_keys"), keep);
    EXPECT_EQ(body["settings"]["connectors"].contains("mail_password"), keep);
    if (keep) {
      EXPECT_EQ(body["settings"]["api_keys"]["openai"], "sk-secret-1234");
    }
    // The default project is always there; its memory folder is not sent.
    ASSERT_GE(body["projects"].size(), 1u);
    const auto& first = body["projects"][0];
    std::vector<std::string> project_keys;
    for (auto it = first.begin(); it != first.end(); ++it) project_keys.push_back(it.key());
    EXPECT_EQ(project_keys, (std::vector<std::string>{"id", "name", "description", "created", "model", "effort", "private"}));
    EXPECT_EQ(body["active"], projects::store().active().id);
  }

  // What the cloud answers and the error that must come out: the text of a 409 is passed on, an
  // empty 409 reads "cloud_busy", and another status is named with its number.
  struct Refusal {
    int status;
    std::string body;
    std::string error;
  } refusals[] = {{409, "stale_epoch", "stale_epoch"}, {409, "", "cloud_busy"}, {500, "down", "HTTP 500: down"}};
  for (const auto& r : refusals) {
    cloud.script("PUT", "/api/sync/profile", testkit::text_reply(r.body, r.status));
    auto pushed = push_settings(access, settings_without_secrets(vault, false), 3);
    ASSERT_FALSE(pushed);
    EXPECT_EQ(pushed.error(), r.error);
  }
  // An address in the clear to another computer never gets the token.
  const std::size_t asked = cloud.requests_to("/api/sync/profile").size();
  for (const char* base : {"http://cloud.invalid", "http://cloud.invalid:8080", "ftp://cloud.invalid"}) {
    CloudAccess plain{base, "tok-1", {}, {}};
    auto refused = push_settings(plain, settings_without_secrets(vault, false), 3);
    ASSERT_FALSE(refused) << base;
    EXPECT_EQ(refused.error(), std::string("not https: ") + base);
  }
  // The unchanged count shows that the refused pushes did not reach the stub either.
  EXPECT_EQ(cloud.requests_to("/api/sync/profile").size(), asked);
  // Nobody listening: the transport's text.
  cloud.stop();
  // Has to come last, as the steps before need the server. The text differs between systems, so it
  // only must not be empty.
  auto unreachable = push_settings(access, settings_without_secrets(vault, false), 3);
  ASSERT_FALSE(unreachable);
  EXPECT_FALSE(unreachable.error().empty());
}

}  // namespace
}  // namespace velk::sync
