// The application state: its construction, the start values of its parts, the process-wide
// values, applying settings, the workspace check and the uninstaller's path file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <sstream>

#include "core/apply_settings.hpp"
#include "core/dispatcher.hpp"
#include "core/host_paths.hpp"
#include "core/new_app_state.hpp"
#include "core/process_values.hpp"
#include "core/state_commands.hpp"
#include "i18n/i18n.hpp"
#include "memory/vault.hpp"
#include "ollama/setup.hpp"
#include "settings/settings.hpp"
#include "toolsets/installer.hpp"
#include "util/test_tempdir.hpp"
#include "util/workspace.hpp"
#include "json/json.hpp"
#include "vault/vault.hpp"

namespace velk::core {
namespace {
namespace fs = std::filesystem;
using util::testing::ScopedEnv;
using util::testing::TempDir;

// Binary mode hands over the bytes as stored, so the CRLF and UTF-16 checks see what was written.
// A file that cannot be opened gives an empty string, not an error.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Redirects descriptor 2 itself, not a stream object, so whatever the process writes to standard
// error while `work` runs lands in the file, from other threads too. The text is read into a
// string before the temporary folder goes away with `dir`.
std::string capture_stderr(const std::function<void()>& work) {
  TempDir dir;
  fs::path file = dir.path() / "stderr.txt";
  // dup2 closes the old descriptor 2, so this duplicate is what keeps the real standard error
  // reachable for the restore after `work`.
  int saved = ::dup(2);
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(fd, 2);
  work();
  ::dup2(saved, 2);
  ::close(saved);
  ::close(fd);
  return read(file);
}

// UTF-16 LE bytes (after the byte-order mark) back to code units, for checking the path file.
std::u16string utf16_units(std::string_view bytes) {
  std::u16string out;
  // Starts at 2 to skip the mark; `i + 1 < size` leaves out a lone last byte. The low byte comes
  // first: 3D D8 becomes 0xD83D. The casts to unsigned char keep bytes from 0x80 up from being
  // sign-extended into the high half.
  for (std::size_t i = 2; i + 1 < bytes.size(); i += 2) {
    out.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                        (static_cast<unsigned char>(bytes[i + 1]) << 8)));
  }
  return out;
}

// Sets only the data folder and leaves the other options at their defaults. Callers pass `.velk`
// below the temporary home, the folder that new_app_state also uses under that HOME.
vault::Vault open_vault_in(const fs::path& dir) {
  vault::OpenOptions options;
  options.data_dir = dir;
  return vault::Vault::open(options);
}

// Widens char by char, which is right for ASCII only: a byte from 0x80 up would become a wrong
// unit, so expected texts with other characters need a u"" literal.
std::u16string ascii16(std::string_view text) { return std::u16string(text.begin(), text.end()); }

// 48 hex digits stand for 24 bytes. Comparing addresses as well as text shows that every call
// returns the one stored string and not an equal new one. hex_lower must keep leading zeros: 0x0f
// gives "0f".
TEST(ProcessValues, DesktopTokenIsOneLowerHexTokenPerProcess) {
  const std::uint8_t bytes[] = {0x00, 0x0f, 0xab, 0xff};
  EXPECT_EQ(hex_lower(bytes), "000fabff");
  const std::string& token = desktop_token();
  ASSERT_EQ(token.size(), 48u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
  EXPECT_EQ(&desktop_token(), &token);
  EXPECT_EQ(desktop_token(), token);
}

// HOME is set before the state is built because the heartbeat and session paths are expected below
// it. The declaration order matters at the end too: the state goes first, then HOME is restored,
// then the folder is deleted.
TEST(StateParts, StartValues) {
  TempDir home;
  ScopedEnv env("HOME", home.path().string());
  AppState state(open_vault_in(home.path() / ".velk"));

  // Built from the same port and token functions as the program uses, since the port can be
  // configured and the token belongs to this process.
  EXPECT_EQ(state.desktop.shared->status.viewer_url,
            "http://127.0.0.1:" + std::to_string(desktop::configured_viewer_port()) +
                "/velk.html?token=" + desktop_token());
  EXPECT_EQ(state.desktop.shared->status.state, "stopped");
  EXPECT_EQ(state.desktop.shared->status.width, 1600u);
  EXPECT_EQ(state.desktop.shared->status.height, 900u);
  EXPECT_TRUE(state.desktop.shared->status.mascot);
  EXPECT_GT(state.desktop.shared->started_at.load(), 0);

  // Vector equality compares order as well as content, so a reordered default list fails here.
  EXPECT_EQ(state.export_guard.shared->blocked,
            (std::vector<std::string>{".exe", ".bat", ".cmd", ".ps1", ".vbs", ".sh", ".elf", ".dll", ".so", ".bin",
                                      ".com", ".scr", ".msi", ".sys", ".reg"}));
  EXPECT_FALSE(state.export_guard.shared->auto_approve);
  EXPECT_FALSE(state.agent.is_busy());
  EXPECT_EQ(ollama::progress_snapshot(state.local_models.models).phase, "idle");
  EXPECT_FALSE(state.local_models.models.ready());
  EXPECT_FALSE(state.upkeep.get().running);
  EXPECT_TRUE(state.upkeep.get().vault.empty() && state.upkeep.get().error.empty());
  EXPECT_FALSE(state.upkeep.get().last_run || state.upkeep.get().report);
  EXPECT_EQ(state.heartbeats.path, home.path() / ".velk" / "heartbeats.json");
  EXPECT_EQ(state.code_sessions.dir(), home.path() / ".velk" / "code" / "sessions");
  // Parts built from copies share their values.
  EXPECT_EQ(state.local_models.llm.shared, state.llm.shared);
  // Compares addresses, because two separate client states with equal values would pass a
  // comparison by value. A change made through one part must be seen through the other.
  EXPECT_EQ(&state.local_models.models.client().state(), &state.llm.client.state());
  EXPECT_EQ(state.toolsets.sandbox.shared, state.sandbox.shared);
  EXPECT_EQ(state.toolsets.desktop.shared, state.desktop.shared);
}

// The keep-awake watcher sees what the program sees: a sandbox at work in any of its working
// phases, a busy agent, and the window the shell says the user can see (nothing before the shell
// says so).
TEST(StateParts, KeepAwakeInputsFollowTheProgram) {
  TempDir home;
  ScopedEnv env("HOME", home.path().string());
  AppState state(open_vault_in(home.path() / ".velk"));
  // Taken while `window_shown` is still an empty function, which must read as "not shown" instead
  // of being called: calling an empty std::function throws.
  desktop::AwakeDeps before = awake_deps(state);
  EXPECT_FALSE(before.window_shown());
  bool shown = true;
  state.window_shown = [&shown] { return shown; };
  // Asked for again now that the function is set. The later flip of `shown` needs no third call,
  // so the input must ask the function each time and not remember its first answer.
  desktop::AwakeDeps deps = awake_deps(state);
  EXPECT_TRUE(deps.window_shown());
  shown = false;
  EXPECT_FALSE(deps.window_shown());

  const struct {
    sandbox::Phase phase;
    bool working;
  } phases[] = {{sandbox::Phase::none, false},        {sandbox::Phase::downloading, true}, {sandbox::Phase::verifying, true},
                {sandbox::Phase::backing_up, true},   {sandbox::Phase::importing, true},   {sandbox::Phase::os_step, true},
                {sandbox::Phase::step_desktop, true}, {sandbox::Phase::restoring, true},   {sandbox::Phase::ready, false}};
  // The phase is written in a block of its own, so the mutex is free again before
  // `sandbox_working` looks at it; a std::mutex must not be locked twice by one thread.
  for (const auto& p : phases) {
    {
      std::lock_guard lock(state.sandbox.shared->mutex);
      state.sandbox.shared->progress.phase = p.phase;
    }
    EXPECT_EQ(deps.sandbox_working(), p.working) << static_cast<int>(p.phase);
  }
  EXPECT_FALSE(deps.agent_busy());
  agent::set_status(state.agent, "running");
  EXPECT_TRUE(deps.agent_busy());
}

// The tool-set installer holds one long job for its whole task, so the computer stays awake while
// tool sets are installed.
TEST(StateParts, TheToolSetInstallerKeepsTheComputerAwakeWhileItWorks) {
  TempDir home;
  ScopedEnv env("HOME", home.path().string());
  AppState state(open_vault_in(home.path() / ".velk"));
  std::mutex mutex;
  std::condition_variable changed;
  bool probing = false, answer = false;
  auto& installer = *state.toolsets.installer;
  // With no cached answer the installer has to go on to the probe below, where the test can hold
  // it.
  installer.sandbox.cached_ready = [] { return false; };
  // Parks the job halfway: it reports `probing`, then waits for `answer`. The wait releases the
  // mutex while it sleeps, which lets the test thread take it to read `probing` and set `answer`.
  installer.sandbox.probe_ready = [&] {
    std::unique_lock lock(mutex);
    probing = true;
    changed.notify_all();
    changed.wait(lock, [&] { return answer; });
    return false;
  };
  // The job count is process-wide, so the test compares with the value found here and not with
  // zero.
  const int before = keep_awake_jobs();
  toolsets::start_install(state.toolsets.installer, {"node"});
  {
    std::unique_lock lock(mutex);
    // The predicate is checked before sleeping, so a probe that signalled before this line is not
    // missed. The time limit turns an install that never probes into a failure instead of a hang.
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return probing; }));
  }
  EXPECT_EQ(keep_awake_jobs(), before + 1);
  {
    std::lock_guard lock(mutex);
    answer = true;
  }
  changed.notify_all();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The job's end sends no signal to this test, so the count is polled every 5 ms for up to 30
  // seconds. The check after the loop decides, whether the loop ended by success or by time.
  while (keep_awake_jobs() != before && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(keep_awake_jobs(), before);
}

// The order is the project's trimmed path, then the trimmed setting, then the default folder under
// Documents. For "/m", "p1" and "   " the blank project path counts as none, so "/m" is chosen.
TEST(MemoryVaultChoice, ProjectFolderWinsExceptForTheDefaultProject) {
  TempDir home;
  ScopedEnv env("HOME", home.path().string());
  fs::path fallback = home.path() / "Documents" / std::string(memory::default_vault_name(i18n::current_language()));
  struct Case {
    std::string setting, project, project_path;
    fs::path expected;
  };
  const Case cases[] = {
      {"", "default", "", fallback},
      {"   ", "default", "", fallback},             // blanks count as empty
      {" /m ", "default", "/p", "/m"},             // the default project's own path is ignored
      {"/m", "p1", "  /p  ", "/p"},                // trimmed project path wins
      {"/m", "p1", "   ", "/m"},
      {"", "p1", "", fallback},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(choose_memory_vault(c.setting, c.project, c.project_path), c.expected)
        << "'" << c.setting << "' " << c.project << " '" << c.project_path << "'";
  }
}

// The program's own start-up, in a home of its own: one test, since the project store and the
// desktop token are process-wide.
TEST(NewAppState, BuildsEveryPartAndAppliesTheStoredSettings) {
  TempDir home;
  ScopedEnv env("HOME", home.path().string());
  {
    // A previous run stored these.
    auto earlier = open_vault_in(home.path() / ".velk");
    // Changes a copy of the record, which reaches the disk only through write_settings. `earlier`
    // is closed at the end of this block, before new_app_state opens the same folder.
    settings::AppSettings s = vault::read_settings(earlier);
    s.language = "fr";
    s.notifications = false;
    s.autonomy = "free";
    ASSERT_TRUE(vault::write_settings(earlier, s).has_value());
  }
  std::unique_ptr<AppState> state = new_app_state();
  ASSERT_TRUE(state);
  // Worked out after the start because the default folder's name follows the language, and the
  // stored "fr" is in force only once the settings have been applied.
  fs::path vault_dir = home.path() / "Documents" / std::string(memory::default_vault_name(i18n::current_language()));
  EXPECT_EQ(state->agent.current_vault_dir(), vault_dir);
  EXPECT_TRUE(fs::is_directory(vault_dir / "00 Kern"));
  {
    // The slot is read under its shared lock, and the block releases the lock before the later
    // calls that apply settings.
    std::shared_lock lock(state->llm.shared->vault_lock);
    ASSERT_TRUE(state->llm.shared->vault_slot.has_value());
    EXPECT_EQ(state->llm.shared->vault_slot->path(), state->vault.path());
  }
  EXPECT_EQ(i18n::current_language(), i18n::Lang::fr);
  EXPECT_FALSE(notifications_enabled());
  // Follows from the stored autonomy "free": apply_settings turns approval on when either
  // `auto_approve_files` or that word says so.
  EXPECT_TRUE(state->export_guard.shared->auto_approve);

  std::u16string paths = utf16_units(read(home.path() / ".velk" / "uninstall-paths.ini"));
  // Only the start of the entry is searched for, since the rest of the path depends on the
  // temporary home.
  EXPECT_NE(paths.find(ascii16("[paths]\r\nmemory=")), std::u16string::npos);
  // The list holds only vaults outside the memory folder; the default project uses the memory
  // folder itself, so none is counted.
  EXPECT_NE(paths.find(ascii16("count=0\r\n")), std::u16string::npos);

  // complete_onboarding stores the flag, applies and answers the masked record.
  Dispatcher dispatcher(*state);
  register_state_commands(dispatcher);
  auto answer = dispatcher.call("complete_onboarding", Payload{});
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ((*answer)["onboarding_completed"], true);
  // The language is still the stored one, which shows that the command changed the existing record
  // and did not start from a default one.
  EXPECT_EQ((*answer)["language"], "fr");
  EXPECT_TRUE(vault::read_settings(state->vault).onboarding_completed);

  // A memory folder that cannot be made keeps the current vault and logs one line.
  settings::AppSettings s = vault::read_settings(state->vault);
  // The temporary stream is closed at the end of the statement, so the file exists before it is
  // used as a parent. No folder can be made below a regular file, which makes init_vault fail.
  std::ofstream(home.path() / "blocker") << "a file, not a folder";
  s.memory_vault_path = (home.path() / "blocker" / "vault").string();
  // The record is applied without being saved; apply_settings works from what it is given.
  // check_memory_vault_path returns on the failure before set_vault_dir, so the agent keeps its
  // folder.
  std::string log = capture_stderr([&] { apply_settings(*state, s); });
  EXPECT_NE(log.find("[VELK][MEMORY] Vault-Pfad ungültig: "), std::string::npos) << log;
  EXPECT_EQ(state->agent.current_vault_dir(), vault_dir);
  // A new memory folder in the settings moves the default project's vault there.
  s.memory_vault_path = "  " + (home.path() / "other vault").string() + " ";
  apply_settings(*state, s);
  EXPECT_EQ(state->agent.current_vault_dir(), home.path() / "other vault");
  EXPECT_TRUE(fs::is_directory(home.path() / "other vault" / "00 Kern"));

  // The chosen local model is stored trimmed and switches the local route on; blanks leave it.
  settings::AppSettings off = vault::read_settings(state->vault);
  // Stored as off first, so that a later "on" can only come from store_local_model.
  off.local_enabled = false;
  ASSERT_TRUE(vault::write_settings(state->vault, off).has_value());
  // Trims to an empty name. The record is still saved and applied, but the switch is touched only
  // for a non-empty name.
  auto blank = store_local_model(*state, "   ");
  ASSERT_TRUE(blank.has_value());
  EXPECT_EQ(blank->local_model, "");
  EXPECT_FALSE(blank->local_enabled);
  auto chosen = store_local_model(*state, " llama3.2:3b ");
  ASSERT_TRUE(chosen.has_value());
  EXPECT_EQ(chosen->local_model, "llama3.2:3b");
  EXPECT_TRUE(chosen->local_enabled);
  // Reads the vault again, because the returned record alone would not prove that the choice was
  // stored.
  EXPECT_EQ(vault::read_settings(state->vault).local_model, "llama3.2:3b");
}

// The process-wide switches outlive a test, so the record sets each checked one explicitly and
// does not count on what an earlier test left.
TEST(ApplySettings, MirrorsSwitchesAndActsOnEachChangeOnce) {
  TempDir home;
  ScopedEnv env("HOME", home.path().string());
  AppState state(open_vault_in(home.path() / ".velk"));
  settings::AppSettings s = settings::default_record();
  s.crash_reports = true;
  s.keep_awake = false;
  s.allow_lan = true;
  s.confine_apps = false;
  // The comparison is exact, so with `auto_approve_files` off approval stays off until the
  // lower-case word is set further down.
  s.autonomy = "Free";  // not the word "free"
  s.auto_approve_files = false;
  s.file_blacklist = {".a"};
  s.desktop_gpu = false;
  s.desktop_stream = "video";
  s.notifications = true;
  apply_settings(state, s);

  EXPECT_TRUE(crash_reports_enabled());
  EXPECT_FALSE(keep_awake_enabled());
  EXPECT_EQ(lan_state(), TriState::on);
  EXPECT_EQ(confinement_state(), TriState::off);
  EXPECT_TRUE(notifications_enabled());
  EXPECT_FALSE(state.export_guard.shared->auto_approve);
  EXPECT_EQ(state.export_guard.shared->blocked, std::vector<std::string>{".a"});
  EXPECT_FALSE(state.desktop.shared->gpu.load());
  EXPECT_EQ(state.desktop.shared->stream_mode, "video");

  // The same record again: every swap reports no change.
  EXPECT_EQ(swap_lan_state(true), TriState::on);
  EXPECT_EQ(swap_confinement_state(false), TriState::off);
  EXPECT_FALSE(swap_keep_awake(false));

  s.autonomy = "free";
  apply_settings(state, s);
  EXPECT_TRUE(state.export_guard.shared->auto_approve);
}

// The three steps run in order on one state: a good folder is put in force, a bad one must remove
// it again and not leave "work/ws" standing, and an empty setting clears the override without any
// check.
TEST(ApplySettings, WorkspaceFolderInForceFollowsTheCheck) {
  TempDir home;
  ScopedEnv env("HOME", home.path().string());
  AppState state(open_vault_in(home.path() / ".velk"));
  settings::AppSettings s = settings::default_record();

  s.workspace_path = (home.path() / "work" / "ws").string();
  apply_settings(state, s);
  EXPECT_EQ(util::default_workspace_path(), home.path() / "work" / "ws");

  s.workspace_path = "relative/ws";
  std::string log = capture_stderr([&] { apply_settings(state, s); });
  EXPECT_EQ(util::default_workspace_path(), home.path() / "VELK_Workspace");
  EXPECT_NE(log.find("[VELK][WORKSPACE] "), std::string::npos) << log;
  // The three escaped bytes are the UTF-8 form of an en dash. The match runs to the line break, so
  // nothing may follow this text in the log line.
  EXPECT_NE(log.find(" \xE2\x80\x93 nutze den Standardordner\n"), std::string::npos) << log;

  s.workspace_path = "";
  apply_settings(state, s);
  EXPECT_EQ(util::default_workspace_path(), home.path() / "VELK_Workspace");
}

TEST(WorkspaceInit, WritesTheReadmeOfTheLanguageOnceAndKeepsAnyExistingOne) {
  TempDir home;
  ScopedEnv env("HOME", home.path().string());
  // The override and the language are process-wide; both are put back in the last lines so that
  // later tests do not inherit this folder or German.
  util::set_workspace_override(home.path() / "ws");
  i18n::set_current_language(i18n::Lang::de);
  auto first = init_workspace_folder();
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->readme, "LIESMICH.txt");
  EXPECT_TRUE(first->created);
  // The README that was just written is not counted among the user's files.
  EXPECT_EQ(first->files, 0u);
  // Position 0 also fixes the order of the fields: `path` has to be written first.
  EXPECT_EQ(json::write_record(*first).find("{\"path\":"), 0u);
  std::filesystem::create_directories(home.path() / "ws" / "sub");
  std::ofstream(home.path() / "ws" / "a.txt") << "x";
  auto second = init_workspace_folder();
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->created);
  // Counts `sub` and `a.txt`: a folder counts as one entry, and the README is again left out.
  EXPECT_EQ(second->files, 2u);

  // A README in another language is kept as it is.
  util::set_workspace_override(home.path() / "es");
  std::filesystem::create_directories(home.path() / "es");
  std::ofstream(home.path() / "es" / "LEEME.txt") << "hola";
  auto spanish = init_workspace_folder();
  ASSERT_TRUE(spanish);
  EXPECT_EQ(spanish->readme, "LEEME.txt");
  EXPECT_FALSE(spanish->created);
  EXPECT_FALSE(std::filesystem::exists(home.path() / "es" / "LIESMICH.txt"));

  // A file where the folder should be: the localised failure.
  util::set_workspace_override(home.path() / "es" / "LEEME.txt");
  auto blocked = init_workspace_folder();
  ASSERT_FALSE(blocked);
  EXPECT_NE(blocked.error().find("Der Arbeitsordner konnte nicht angelegt werden: "), std::string::npos) << blocked.error();
  util::set_workspace_override(std::nullopt);
  i18n::set_current_language(i18n::Lang::en);
}

TEST(WorkspaceCheck, RefusesProtectedFoldersAndAcceptsFoldersInsideThem) {
  TempDir home;
  ScopedEnv env("HOME", home.path().string());
  std::map<std::string, std::string> vars = {{"HOME", home.path().string()},
                                             {"SystemRoot", (home.path() / "win").string()}};
  // Answers from the map instead of the real environment, so `SystemRoot` can make `win` a
  // protected folder on whatever system runs the test. A name that is not in the map counts as
  // unset.
  platform::EnvLookup lookup = [&](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
  const std::string h = home.path().string();
  struct Case {
    std::string input;
    std::optional<std::string> folder;  // none: refused
    std::string error_part;
  };
  // Protection of the system and data folders covers what lies inside them, while Documents is
  // refused only as itself: "/Documents/" fails and "/Documents/Work" passes. "win2" only begins
  // with the same letters as "win", so folders must be compared by whole names.
  const Case cases[] = {
      {"relative/ws", std::nullopt, "full folder path"},
      {"/", std::nullopt, "cannot be the workspace itself"},
      {h, std::nullopt, "cannot be the workspace itself"},
      {h + "/Documents/", std::nullopt, "cannot be the workspace itself"},
      {h + "/desktop", std::nullopt, "cannot be the workspace itself"},  // letter case does not count
      {h + "/.velk/ws", std::nullopt, "cannot be the workspace itself"},  // inside the data folder
      {h + "/win/Temp", std::nullopt, "cannot be the workspace itself"},
      {h + "/Documents/Work", h + "/Documents/Work", ""},
      {"  \"" + h + "/win2\"  ", h + "/win2", ""},  // quotes and blanks removed; not inside win
  };
  for (const auto& c : cases) {
    auto result = check_workspace_folder(c.input, lookup);
    if (c.folder) {
      ASSERT_TRUE(result.has_value()) << c.input << ": " << result.error();
      EXPECT_EQ(result->string(), *c.folder);
      EXPECT_TRUE(fs::is_directory(*c.folder));
      // Accepting a folder also creates it and tries writing in it; the trial file must be gone
      // afterwards.
      EXPECT_FALSE(fs::exists(fs::path(*c.folder) / ".velk-write-test"));
    } else {
      ASSERT_FALSE(result.has_value()) << c.input;
      EXPECT_NE(result.error().find(c.error_part), std::string::npos) << c.input << ": " << result.error();
    }
  }
  // A file where the folder should be cannot become the workspace.
  std::ofstream(home.path() / "afile") << "x";
  // The path itself is allowed, so this reaches the creation step and fails with a different
  // message from the refused folders above.
  auto blocked = check_workspace_folder((home.path() / "afile" / "ws").string(), lookup);
  ASSERT_FALSE(blocked.has_value());
  EXPECT_NE(blocked.error().find("could not be created"), std::string::npos) << blocked.error();
}

// Of the four vaults, "/m/root/" and "/m//root" are the memory folder in other spellings and are
// left out. "/d/A" is listed twice because repeated entries are not merged, which gives count=2
// with numbering from 1.
TEST(UninstallPaths, ListsExtraVaultsInUtf16WithCrLf) {
  std::string bytes = format_uninstall_paths("/m/root", "/home/u/VELK_Workspace",
                                             {"/m/root/", "/d/A", "/m//root", "/d/A"});
  ASSERT_GE(bytes.size(), 2u);
  // FF FE is the byte-order mark for little-endian UTF-16; utf16_units skips it, so it is checked
  // separately here.
  EXPECT_EQ(bytes.substr(0, 2), "\xFF\xFE");
  EXPECT_EQ(utf16_units(bytes), ascii16("; Von VELK geschrieben - Pfade fuer den Deinstaller\r\n"
                                        "[paths]\r\nmemory=/m/root\r\nworkspace=/home/u/VELK_Workspace\r\n"
                                        "[projects]\r\ncount=2\r\nvault1=/d/A\r\nvault2=/d/A\r\n"));
  // Characters beyond U+FFFF as surrogate pairs; bytes that are no UTF-8 as U+FFFD.
  std::u16string odd = utf16_units(format_uninstall_paths("/m/\xF0\x9F\x98\x80", "/w/\xFF", {}));
  // F0 9F 98 80 is U+1F600. Less 0x10000 that leaves 0xF600, whose upper ten bits 0x3D give D83D
  // and lower ten bits 0x200 give DE00.
  EXPECT_NE(odd.find(u"memory=/m/\xD83D\xDE00\r\n"), std::u16string::npos);
  EXPECT_NE(odd.find(u"workspace=/w/\xFFFD\r\n"), std::u16string::npos);
}

// Repeated and trailing separators do not count, and a backslash separates like a slash, but
// letter case does count. "/a/bc" differs from "/a/b" because whole components are compared.
// check_memory_vault_path relies on this to leave the agent's folder alone when only the spelling
// differs.
TEST(UninstallPaths, PathsCompareByComponents) {
  struct Case {
    std::string a, b;
    bool same;
  };
  const Case cases[] = {{"/a/b", "/a/b/", true},   {"/a//b", "/a/b", true}, {"C:\\A\\B", "C:/A/B", true},
                        {"/a/B", "/a/b", false},   {"/a/b", "/a/bc", false}};
  for (const auto& c : cases) EXPECT_EQ(same_path(c.a, c.b), c.same) << c.a << " " << c.b;
}

}  // namespace
}  // namespace velk::core
