#include "vault/vault.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "settings/settings.hpp"
#include "util/test_failing_writes.hpp"
#include "util/test_tempdir.hpp"

extern char** environ;

namespace velk::vault {
namespace {

namespace fs = std::filesystem;
using settings::AppSettings;
using util::testing::capture_stderr;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void spit(const fs::path& p, const std::string& data) { std::ofstream(p, std::ios::binary) << data; }

class VaultTest : public ::testing::Test {
 protected:
  util::testing::TempDir tmp;
  fs::path data = tmp.path() / "data";
  std::int64_t now = 1'700'000'000'000;
  std::vector<events::DamagedFile> reports;

  OpenOptions options(const std::string& machine = "machine-a") {
    OpenOptions o;
    o.data_dir = data;
    o.protection.key_dir = tmp.path() / "keys";
    o.protection.user_id = "1000";
    o.protection.machine_id = machine;
    o.now_ms = [this] { return now; };
    o.report = [this](const events::DamagedFile& d) { reports.push_back(d); };
    return o;
  }

  // Opens and returns the vault with everything it logged.
  std::pair<Vault, std::string> open_logged(const OpenOptions& o) {
    std::optional<Vault> v;
    std::string log = capture_stderr([&] { v.emplace(Vault::open(o)); });
    return {*v, log};
  }

  AppSettings custom() {
    AppSettings s = settings::default_record();
    s.language = "de";
    s.max_steps = 321;
    s.api_keys.openai = "sk-openai-secret";
    s.connectors.mail_password = "mail-secret";
    return s;
  }
};

TEST_F(VaultTest, FirstStartMakesAKeyAndKeepsDefaults) {
  auto [v, log] = open_logged(options());
  EXPECT_EQ(log, "");
  EXPECT_TRUE(fs::exists(data / "vault.key"));
  EXPECT_FALSE(fs::exists(data / "vault.enc"));
  EXPECT_TRUE(v.key_saved());
  EXPECT_EQ(v.read(), settings::default_record());
  EXPECT_EQ(v.damage(), "") << "no settings were stored: the defaults are all there is";

  auto stored = v.write(custom());
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_TRUE(fs::exists(data / "vault.enc"));
  EXPECT_EQ(v.read(), *stored);
  EXPECT_EQ(stored->api_keys.openai, "sk-openai-secret");
  // The file holds no secret in the clear.
  const std::string enc = slurp(data / "vault.enc");
  EXPECT_EQ(enc.find("sk-openai-secret"), std::string::npos);
  EXPECT_EQ(enc.find('\n'), std::string::npos);
  EXPECT_EQ(decrypt(v.key(), enc).value(), settings::settings_to_json(*stored));

  auto [again, log2] = open_logged(options());
  EXPECT_EQ(log2, "");
  EXPECT_EQ(again.read(), *stored);
}

TEST_F(VaultTest, ForeignKeyFallsBackToDefaultsAndKeepsCopies) {
  {
    auto [v, log] = open_logged(options("machine-a"));
    ASSERT_TRUE(v.write(custom()));
  }
  const std::string old_key = slurp(data / "vault.key");
  const std::string old_enc = slurp(data / "vault.enc");
  auto [v, log] = open_logged(options("machine-b"));
  EXPECT_EQ(v.read(), settings::default_record());
  // The two lines as the log writes them, word for word.
  EXPECT_NE(log.find("[VELK] Master key unreadable; generating a new one (old vault will be reset).\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[VELK] Vault could not be decrypted, using defaults (copy: vault.enc.unreadable): "
                     "Authentication failed (wrong key or tampered vault)\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(slurp(data / "vault.key.unreadable"), old_key);
  EXPECT_EQ(slurp(data / "vault.enc.unreadable"), old_enc);
  EXPECT_NE(slurp(data / "vault.key"), old_key);  // the new key is saved
  EXPECT_TRUE(v.key_saved());
  // The window is told of both files, with where each copy is.
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].store, "settings_key");
  EXPECT_EQ(reports[0].file, data / "vault.key");
  EXPECT_EQ(reports[0].copy, data / "vault.key.unreadable");
  EXPECT_EQ(reports[1].store, "settings");
  EXPECT_EQ(reports[1].file, data / "vault.enc");
  EXPECT_EQ(reports[1].copy, data / "vault.enc.unreadable");
  EXPECT_EQ(reports[1].error, "Authentication failed (wrong key or tampered vault)");
  // The defaults stand in for settings that did not read, for the whole run, writes included;
  // the next start reads what was written.
  EXPECT_EQ(v.damage(), "Authentication failed (wrong key or tampered vault)");
  ASSERT_TRUE(v.write(custom()));
  EXPECT_FALSE(v.damage().empty());
  EXPECT_EQ(open_logged(options("machine-b")).first.damage(), "");

  // A second foreign start keeps its own copy of the key beside the first one.
  const std::string second_key = slurp(data / "vault.key");
  reports.clear();
  auto [third, log3] = open_logged(options("machine-c"));
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports[0].copy, data / "vault.key.unreadable.1");
  EXPECT_NE(log3.find("Unlesbarer Hauptschlüssel: Kopie vault.key.unreadable.1"), std::string::npos) << log3;
  EXPECT_EQ(slurp(data / "vault.key.unreadable"), old_key);
  EXPECT_EQ(slurp(data / "vault.key.unreadable.1"), second_key);
}

TEST_F(VaultTest, EveryIncidentKeepsItsOwnCopy) {
  std::vector<std::string> tampered;
  auto [v, log0] = open_logged(options());
  for (int round = 0; round < 3; ++round) {
    AppSettings s = custom();
    s.user_name = "round " + std::to_string(round);
    ASSERT_TRUE(v.write(s));
    std::string enc = slurp(data / "vault.enc");
    enc[30] = enc[30] == 'A' ? 'B' : 'A';
    spit(data / "vault.enc", enc);
    tampered.push_back(enc);
    auto [reopened, log] = open_logged(options());
    EXPECT_EQ(reopened.read(), settings::default_record());
    const std::string copy = round == 0 ? "vault.enc.unreadable" : "vault.enc.unreadable." + std::to_string(round);
    EXPECT_NE(log.find("(copy: " + copy + "): Authentication failed"), std::string::npos) << log;
    v = reopened;
  }
  EXPECT_TRUE(slurp(data / "vault.enc.unreadable") == tampered[0]);
  EXPECT_TRUE(slurp(data / "vault.enc.unreadable.1") == tampered[1]);
  EXPECT_TRUE(slurp(data / "vault.enc.unreadable.2") == tampered[2]);
  EXPECT_FALSE(fs::exists(data / "vault.enc.unreadable.3"));

  // The same unreadable file at the next starts: no new copy, the last one is named.
  for (int start = 0; start < 2; ++start) {
    auto [again, log] = open_logged(options());
    EXPECT_NE(log.find("(copy: vault.enc.unreadable.2): Authentication failed"), std::string::npos) << log;
  }
  EXPECT_FALSE(fs::exists(data / "vault.enc.unreadable.3"));
}

TEST_F(VaultTest, KeyThatCannotBeWrittenIsLoggedAndUsedForThisRun) {
  // A folder where the key file belongs: the new key cannot be renamed over it.
  fs::create_directories(data / "vault.key" / "in-the-way");
  auto [v, log] = open_logged(options());
  EXPECT_FALSE(v.key_saved());
  // Named with its place and what it means, on the standard error the program started with too.
  EXPECT_NE(log.find("[VELK] Master key could not be saved at " + (data / "vault.key").string() + ": "), std::string::npos)
      << log;
  EXPECT_NE(log.find("Settings changes cannot be kept until this is fixed."), std::string::npos) << log;
  EXPECT_TRUE(fs::is_directory(data / "vault.key" / "in-the-way"));
}

TEST_F(VaultTest, UnusableVaultFiles) {
  struct Case {
    const char* what;
    std::function<std::string(const Key&)> contents;
    bool copied;
    std::string log_part;
    std::string error_part;
    bool defaults;
  };
  const std::string text = settings::settings_to_json(custom());
  // Whatever makes the settings start from the defaults keeps the file first: the next save
  // replaces it. Only a file that reads is left without a copy.
  const Case cases[] = {
      {"empty file", [](const Key&) { return std::string(); }, true, "): Vault payload too short", "Vault payload too short", true},
      {"blank lines around", [&](const Key& k) { return "\n\n " + encrypt(k, text) + "\r\n\n"; }, false, "", "", false},
      {"not a settings record", [](const Key& k) { return encrypt(k, "[1]"); }, true,
       "[VELK] vault.enc enthält keine Einstellungen, Standardeinstellungen (Kopie: vault.enc.unreadable)\n",
       "the decrypted text is no settings record", true},
      {"not JSON", [](const Key& k) { return encrypt(k, "hello"); }, true,
       "[VELK] vault.enc enthält keine Einstellungen, Standardeinstellungen (Kopie: vault.enc.unreadable)\n",
       "the decrypted text is no settings record", true},
      {"not UTF-8 text", [](const Key&) { return std::string("\xff\xfe\x00binary", 9); }, true,
       "[VELK] vault.enc ist kein Text, Standardeinstellungen (Kopie: vault.enc.unreadable)\n", "not text", true},
      {"base64 garbage", [](const Key&) { return std::string("@@@@"); }, true, "Base64 decode error: ", "Base64 decode error: ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(data);
    reports.clear();
    auto [first, log0] = open_logged(options());
    const std::string bytes = c.contents(first.key());
    spit(data / "vault.enc", bytes);
    auto [v, log] = open_logged(options());
    EXPECT_EQ(fs::exists(data / "vault.enc.unreadable"), c.copied);
    if (c.copied) {
      EXPECT_EQ(slurp(data / "vault.enc.unreadable"), bytes);
      ASSERT_EQ(reports.size(), 1u);
      EXPECT_EQ(reports[0].store, "settings");
      EXPECT_EQ(reports[0].copy, data / "vault.enc.unreadable");
      EXPECT_EQ(reports[0].error.rfind(c.error_part, 0), 0u) << reports[0].error;
    } else {
      EXPECT_TRUE(reports.empty());
    }
    if (c.log_part.empty()) {
      EXPECT_EQ(log, "");
    } else {
      EXPECT_NE(log.find(c.log_part), std::string::npos) << log;
    }
    if (c.defaults) {
      EXPECT_EQ(v.read(), settings::default_record());
      // The next save writes the defaults over the file: the copy stays as it was.
      ASSERT_TRUE(v.write(custom()));
      EXPECT_EQ(slurp(data / "vault.enc.unreadable"), bytes);
    } else {
      EXPECT_EQ(v.read(), settings::normalize_settings(custom()));
    }
    // Defaults that took a stored file's place say so; the file's own settings do not.
    EXPECT_EQ(v.damage().empty(), !c.defaults) << v.damage();
  }
}

TEST_F(VaultTest, ReadRecordIsNormalised) {
  auto [v, log] = open_logged(options());
  spit(data / "vault.enc", encrypt(v.key(), R"({"max_steps":80,"language":"DE","temperature":9})"));
  auto [again, log2] = open_logged(options());
  AppSettings s = again.read();
  EXPECT_EQ(s.max_steps, 200u);  // no version: every migration ran
  EXPECT_EQ(s.language, "auto");
  EXPECT_EQ(s.temperature, 2.0f);
  EXPECT_EQ(s.settings_version, 5u);
}

TEST_F(VaultTest, WriteMergesSecretsAndNormalises) {
  auto [v, log] = open_logged(options());
  ASSERT_TRUE(v.write(custom()));
  AppSettings shown = masked_settings(v.read());
  shown.api_keys.anthropic = "  sk-ant-new \n";
  shown.connectors.calendar_password = "cal";
  shown.max_tokens = 5;
  auto stored = v.write(shown);
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(stored->api_keys.openai, "sk-openai-secret");  // masked value kept the stored key
  EXPECT_EQ(stored->connectors.mail_password, "mail-secret");
  EXPECT_EQ(stored->api_keys.anthropic, "sk-ant-new");
  EXPECT_EQ(stored->connectors.calendar_password, "cal");
  EXPECT_EQ(stored->max_tokens, 256u);

  AppSettings cleared = v.read();
  cleared.api_keys.openai = "";
  EXPECT_EQ(v.write(cleared)->api_keys.openai, "");
}

TEST_F(VaultTest, AutonomyStamp) {
  auto [v, log] = open_logged(options());
  struct Step {
    const char* autonomy;
    std::int64_t given_at;
    std::int64_t clock;
    std::int64_t want_at;
  };
  const Step steps[] = {
      {"free", 0, 1000, 1000},        // changed, same stamp: stamped now
      {"careful", 5000, 2000, 5000},  // changed with a newer stamp: kept
      {"careful", 7, 3000, 7},        // unchanged: as given
      {"balanced", 7, 4000, 4000},    // changed, older stamp: stamped now
  };
  for (const auto& s : steps) {
    now = s.clock;
    AppSettings next = v.read();
    next.autonomy = s.autonomy;
    next.autonomy_at = s.given_at;
    auto stored = v.write(next);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->autonomy_at, s.want_at) << s.autonomy;
  }
}

TEST_F(VaultTest, ChangeSignalOnlyForSyncedKeys) {
  auto [v, log] = open_logged(options());
  std::stop_source never;
  AppSettings s = v.read();
  s.workspace_path = "/w";
  ASSERT_TRUE(v.write(s));
  EXPECT_FALSE(v.wait_changed(never.get_token(), std::chrono::milliseconds(0)));
  s.language = "de";
  ASSERT_TRUE(v.write(s));
  s.ui_theme = "dark";
  ASSERT_TRUE(v.write(s));
  EXPECT_TRUE(v.wait_changed(never.get_token(), std::chrono::milliseconds(0)));  // two raises, one wake-up
  EXPECT_FALSE(v.wait_changed(never.get_token(), std::chrono::milliseconds(0)));

  std::stop_source stop;
  stop.request_stop();
  EXPECT_FALSE(v.wait_changed(stop.get_token(), std::chrono::hours(1)));
}

TEST_F(VaultTest, FailedWriteChangesNothing) {
  auto [v, log] = open_logged(options());
  ASSERT_TRUE(v.write(custom()));
  std::stop_source never;
  ASSERT_TRUE(v.wait_changed(never.get_token(), std::chrono::milliseconds(0)));
  const std::string before = slurp(data / "vault.enc");
  AppSettings s = v.read();
  s.language = "fr";
  auto r = [&] {
    util::testing::FailingWrites full_disk;
    return v.write(s);
  }();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("Failed to write vault: ", 0), 0u) << r.error();
  EXPECT_EQ(v.read().language, "de");
  EXPECT_TRUE(slurp(data / "vault.enc") == before);
  EXPECT_FALSE(v.wait_changed(never.get_token(), std::chrono::milliseconds(0)));
}

TEST_F(VaultTest, UnsavedKeyFailsTheWriteInsteadOfLosingSettings) {
  OpenOptions o = options();
  spit(tmp.path() / "not-a-folder", "x");
  o.protection.key_dir = tmp.path() / "not-a-folder";  // protection cannot make its key
  auto [v, log] = open_logged(o);
  EXPECT_FALSE(v.key_saved());
  EXPECT_FALSE(fs::exists(data / "vault.key"));
  auto r = v.write(custom());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("Failed to write vault: the master key could not be saved: ", 0), 0u) << r.error();
  EXPECT_FALSE(fs::exists(data / "vault.enc"));
  EXPECT_EQ(v.read(), settings::default_record());

  // Once the key can be saved, the next write succeeds and a new start reads it back.
  fs::remove(tmp.path() / "not-a-folder");
  auto ok = v.write(custom());
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_TRUE(v.key_saved());
  auto [again, log2] = open_logged(o);
  EXPECT_EQ(again.read(), *ok);
}

TEST_F(VaultTest, ConcurrentWritersAndReaders) {
  auto [v, log] = open_logged(options());
  std::vector<std::thread> threads;
  std::atomic<bool> bad_read{false};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        AppSettings s = settings::default_record();
        s.user_name = "writer" + std::to_string(t);
        s.max_steps = static_cast<std::uint32_t>(t * 100 + i);
        ASSERT_TRUE(v.write(s));
        AppSettings r = v.read();
        // A record is always whole: the name and the step count come from the same writer.
        if (r.user_name != "writer" + std::to_string(r.max_steps / 100)) bad_read = true;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(bad_read);
  EXPECT_EQ(decrypt(v.key(), slurp(data / "vault.enc")).value(), settings::settings_to_json(v.read()));
}

// Runs in a child process started by the test below; reports what a fresh start reads.
TEST(VaultChild, ReportsSettingsOfAFreshStart) {
  const char* out = std::getenv("VELK_VAULT_CHILD_OUT");
  if (!out) GTEST_SKIP() << "only run as the child of ReopensInANewProcess";
  Vault v = open_vault();
  std::ofstream(out, std::ios::binary) << settings::settings_to_json(v.read());
}

TEST(VaultProcess, ReopensInANewProcess) {
  util::testing::TempDir home;
  util::testing::ScopedEnv env_home("HOME", home.path().string());
  util::testing::ScopedEnv env_config("XDG_CONFIG_HOME", (home.path() / "config").string());
  AppSettings s = settings::default_record();
  s.user_name = "Grace";
  s.api_keys.openrouter = "sk-or-secret";
  s.hotkeys = {{"send", "Ctrl+Enter"}};
  std::string want;
  {
    Vault v = open_vault();
    EXPECT_EQ(v.path(), home.path() / ".velk" / "vault.enc");
    auto stored = v.write(s);
    ASSERT_TRUE(stored) << stored.error();
    want = settings::settings_to_json(*stored);
  }
  const fs::path out = home.path() / "child.json";
  util::testing::ScopedEnv env_out("VELK_VAULT_CHILD_OUT", out.string());
  std::string self = fs::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=VaultChild.ReportsSettingsOfAFreshStart";
  char* argv[] = {self.data(), filter.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, environ), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(slurp(out), want);
  EXPECT_NE(want.find("sk-or-secret"), std::string::npos);
}

}  // namespace
}  // namespace velk::vault
