/*
 * Checks how the local model server's program is found, started and stopped, using real child
 * processes. A test puts a program named ollama, either a shell script or a copy of the small test
 * server, into the temporary home, points the client at an unused port with configure, and then
 * calls start_server or ensure_ready. Whether something answers at that address is asked with
 * version. The fixture's stub server plays the server that was already running and that stopping
 * must not touch.
 */
#include "ollama/server.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>

#include "ollama/api.hpp"
#include "ollama/setup.hpp"
#include "ollama/test_support.hpp"

namespace velk::ollama {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::LocalFixture;

class LocalServer : public LocalFixture {
 protected:
  // A base URL on a free port where nothing answers yet.
  std::string quiet_base() { return "http://127.0.0.1:" + std::to_string(testing::free_port()); }

  // The test server program, installed as <dir>/ollama.
  fs::path install_test_server(const fs::path& dir) {
    fs::create_directories(dir);
    fs::copy_file(VELK_OLLAMA_TEST_SERVER, dir / "ollama", fs::copy_options::overwrite_existing);
    return dir / "ollama";
  }
};

TEST_F(LocalServer, TheProgramIsFoundInItsPlacesInOrderAndOnlyOnAbsolutePaths) {
  Places p;
  p.home = tmp.path() / "home";
  // The folder lies in the current working directory, so the entry "relbin" would really lead to a
  // program if relative entries were followed; without it the test would prove nothing.
  const fs::path rel_dir = fs::current_path() / "relbin";
  std::error_code ec;
  fs::remove_all(rel_dir, ec);
  write_program(rel_dir, "exit 0");
  fs::create_directories(tmp.path() / "dir-named" / "ollama");  // a folder of that name
  auto on_path = write_program(tmp.path() / "pathbin", "exit 0");
  auto system = write_program(tmp.path() / "system", "exit 0");
  p.system_dirs = {tmp.path() / "system"};
  // Empty and relative entries are skipped; the folder named ollama is no program.
  p.path_list = std::string(":relbin:") + (tmp.path() / "dir-named").string() + ":" + (tmp.path() / "pathbin").string();
  // The list splits into "", "relbin", dir-named and pathbin, and the last one wins. The system
  // folder holds a program too, so this also shows that PATH comes before the system folders.
  EXPECT_EQ(find_exe(p), on_path);

  auto own = write_program(tmp.path() / "home" / ".local" / "bin", "exit 0");
  EXPECT_EQ(find_exe(p), own) << "the user's own install comes first";

  p.path_list = "relbin";
  fs::remove(own);
  EXPECT_EQ(find_exe(p), system);
  // relbin/ollama still exists here and is removed only after the check, so the empty result comes
  // from skipping the entry and not from a missing file.
  p.system_dirs.clear();
  EXPECT_FALSE(find_exe(p)) << "a relative PATH entry never names the program";
  fs::remove_all(rel_dir, ec);
  p.prefix = tmp.path() / "prefix";
  auto in_prefix = write_program(tmp.path() / "prefix" / "bin", "exit 0");
  EXPECT_EQ(find_exe(p), in_prefix);
  EXPECT_EQ(install_prefix(p), tmp.path() / "prefix");
}

TEST_F(LocalServer, TheHostValueIsTheAddressWithoutSchemeAndTrailingSlashes) {
  EXPECT_EQ(host_value("http://localhost:11434"), "localhost:11434");
  EXPECT_EQ(host_value("http://localhost:11434/"), "localhost:11434");
  EXPECT_EQ(host_value("localhost:11434"), "localhost:11434");
  EXPECT_EQ(host_value("https://127.0.0.1:8443///"), "127.0.0.1:8443");
}

// SetUp points the client at the stub, and the temporary home holds no program, so success can
// come only from the stub's answer.
TEST_F(LocalServer, AnAnsweringServerNeedsNothingElse) {
  EXPECT_TRUE(start_server(*local));
  EXPECT_TRUE(ensure_ready(*local));
  EXPECT_TRUE(events_seen().empty()) << "no phase, no event";
  EXPECT_FALSE(started_server_pid(*local));
}

TEST_F(LocalServer, StartingRunsTheFoundProgramAtTheConfiguredAddressAndStopsOnlyIt) {
  std::string base = quiet_base();
  configure(base, "", true);
  // The fixture's options hold an empty PATH, no system folders and an empty home, so an Ollama
  // installed on the test machine does not change this result.
  EXPECT_EQ(start_server(*local).error(), "Ollama is not installed.");

  Options o = local->options();
  install_test_server(*o.places.home / ".local" / "bin");
  auto started = start_server(*local);
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(phases_seen(), (std::vector<std::string>{"start"}));
  EXPECT_EQ(events_seen().back()["message"], "Starting Ollama …");
  auto pid = started_server_pid(*local);
  ASSERT_TRUE(pid);
  EXPECT_TRUE(version(base, 1s));

  // Another server at another address is not ours: stopping leaves it alone.
  EXPECT_TRUE(version(server.base_url(), 1s));
  EXPECT_TRUE(stop_started_server(*local));
  EXPECT_FALSE(started_server_pid(*local));
  EXPECT_FALSE(version(base, 300ms)) << "ours has ended";
  EXPECT_TRUE(version(server.base_url(), 1s)) << "the other one still answers";
  // The first stop returned true because there was a process to end; the return value tells
  // whether one was started from here, not whether the address is quiet.
  EXPECT_FALSE(stop_started_server(*local)) << "nothing left to stop";
}

TEST_F(LocalServer, AServerThatIgnoresTheRequestToEndIsKilledAfterTheGrace) {
  std::string base = quiet_base();
  configure(base, "", true);
  Options o = local->options();
  o.timing.stop_grace = 200ms;
  // options() was copied into o, so the shorter grace takes effect only once it is stored back.
  local->set_options(o);
  auto real = install_test_server(tmp.path() / "real");
  // exec replaces the shell with the test server, so the signals reach the server itself and not a
  // shell whose child would live on. "$@" hands over the "serve" argument, without which the test
  // server returns 2.
  write_program(*o.places.home / ".local" / "bin", "TEST_SERVER_IGNORE_TERM=1 exec '" + real.string() + "' \"$@\"");
  ASSERT_TRUE(start_server(*local));
  auto pid = started_server_pid(*local);
  ASSERT_TRUE(pid);
  auto before = std::chrono::steady_clock::now();
  EXPECT_TRUE(stop_started_server(*local));
  // Ending sooner than the 200 ms grace would mean that the server was killed without having been
  // given its time.
  EXPECT_GE(std::chrono::steady_clock::now() - before, 200ms);
  EXPECT_FALSE(version(base, 300ms));
}

TEST_F(LocalServer, AProgramThatCannotStartOrNeverAnswersIsReported) {
  std::string base = quiet_base();
  configure(base, "", true);
  Options o = local->options();
  // Not executable.
  auto program = write_program(*o.places.home / ".local" / "bin", "exit 0");
  fs::permissions(program, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
  // The message is the one for a failed start, not "Ollama is not installed.", so a file without
  // execute permission is still found and fails only when it is run.
  auto denied = start_server(*local);
  ASSERT_FALSE(denied);
  EXPECT_TRUE(denied.error().starts_with("Ollama could not be started: ")) << denied.error();

  // Starts, but never listens: reported once the process has ended.
  write_program(*o.places.home / ".local" / "bin", "exit 3");
  auto silent = start_server(*local);
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error(), "Ollama was started but does not respond at " + base + ".");

  // Keeps running without ever answering: the attempts run out.
  o.timing.start_attempts = 3;
  // Three attempts in place of the 40 from fast_timing keep the wait short, since this program
  // lives for 30 s and its exit cannot end the waiting.
  local->set_options(o);
  write_program(*o.places.home / ".local" / "bin", "exec sleep 30");
  auto waiting = start_server(*local);
  ASSERT_FALSE(waiting);
  EXPECT_EQ(waiting.error(), "Ollama was started but does not respond at " + base + ".");
  // A start that reports failure still leaves its process on record, so a later stop can end it.
  EXPECT_TRUE(stop_started_server(*local)) << "the sleeper was ours and is ended";
}

TEST_F(LocalServer, WithoutAProgramAndWithoutAPinnedReleaseNothingIsInstalled) {
  // The quiet address matters: with the stub's address ensure_ready would succeed before it came
  // to look for a program.
  configure(quiet_base(), "", true);
  Options o = local->options();
  o.release.reset();
  local->set_options(o);
  auto ready = ensure_ready(*local);
  ASSERT_FALSE(ready);
  // Either no release is pinned in this build, or the download from the unreachable site fails.
  EXPECT_TRUE(ready.error().starts_with("This program knows no verified Ollama release") ||
              ready.error().starts_with("Download failed"))
      << ready.error();
}

}  // namespace
}  // namespace velk::ollama
