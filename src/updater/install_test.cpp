/*
 * Runs the whole install path against a stub HTTP server, with a real tar package, a real
 * signature and small shell scripts standing as the programs. A fixture builds the installed
 * folder (1.2.10) and the signed package (1.2.11), and fills the environment with callbacks that
 * record instead of stopping a desktop or replacing the process. A test first scripts the server's
 * reply and sets the pending offer, then calls the install and inspects what it returned, the
 * recorded events, the manager's status and the folders on disk. The last test calls the download
 * step alone, under a clock it moves itself.
 */
#include "updater/install.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <mutex>

#include "i18n/i18n.hpp"
#include "testkit/stub_server.hpp"
#include "updater/test_signing.hpp"
#include "util/process.hpp"
#include "util/test_tempdir.hpp"

namespace velk::updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A program folder as a release package lays it out: the mark and a program that names its version.
void make_program_folder(const fs::path& folder, const std::string& version) {
  fs::create_directories(folder);
  // Each temporary stream closes at the end of its statement, so the script is complete on disk
  // before anything runs it.
  std::ofstream(folder / kPackageMark) << version;
  std::ofstream(folder / "velk") << "#!/bin/sh\necho " << version << "\n";
  ::chmod((folder / "velk").c_str(), 0755);
}

// Runs the program and returns its output with the newline that `echo` adds, hence the "1.2.10\n"
// in the comparisons. A run that gives no result yields "", which matches no expected version.
std::string version_of(const fs::path& program) {
  auto out = util::run_with_timeout(util::Command{program.string(), {"--version"}, {}, {}}, std::nullopt, 10s);
  return out ? out->stdout_text : "";
}

// The order of the members matters: `dir` comes first because the key is created inside it, and it
// is destroyed last. The callbacks capture `this`, so a fixture has to stay where it was built.
struct Fixture {
  util::testing::TempDir dir;
  testing::SigningKey key{dir.path() / "key"};
  testkit::StubServer server;
  UpdateManager manager;
  Environment env;
  std::mutex m;
  std::vector<UpdateStatus> events;
  std::optional<RestartPlan> restarted;
  int desktop_stops = 0;
  std::string package;    // the bytes of the signed package
  std::string signature;  // its signature file

  Fixture() {
    // The tests compare user texts word for word, so the language is fixed before anything can
    // produce one.
    i18n::set_current_language(i18n::Lang::en);
    make_program_folder(dir.path() / "app", "1.2.10");
    make_program_folder(dir.path() / "build" / "app", "1.2.11");
    const fs::path tar = dir.path() / "velk.tar";
    // Packing "." from within the folder puts the mark and the program at the top of the archive,
    // with no "app" folder around them.
    const std::string cmd = "tar -cf '" + tar.string() + "' -C '" + (dir.path() / "build" / "app").string() + "' .";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    package = testing::slurp(tar);
    // The signature is made from the same tar that was just read into `package`. A test that
    // changes the contents on purpose must sign again, or the signature check refuses the package
    // first.
    signature = key.sign(tar);
    env.public_key = key.public_key();
    env.current_version = "1.2.10";
    env.downloads_dir = dir.path() / "downloads";
    env.program_file = dir.path() / "app" / "velk";
    env.agent_busy = [] { return false; };
    env.stop_desktop = [this] { ++desktop_stops; };
    // Records the plan and reports success, so the install returns to the test, which can look at
    // both folders.
    env.restart = [this](const RestartPlan& plan) -> std::expected<void, std::string> {
      restarted = plan;
      return {};
    };
    env.emit = [this](const UpdateStatus& s) {
      std::lock_guard lock(m);
      events.push_back(s);
    };
  }
  // Scripts one reply and makes it the pending offer. `size` is only what the offer announces; it
  // is independent of the body, so a test can make the two disagree. Left out, no size is
  // announced.
  void offer(std::string body, std::optional<std::uint64_t> size = std::nullopt, int status = 200) {
    testkit::Reply r;
    r.status = status;
    r.content_type = "application/octet-stream";
    r.chunks = {std::move(body)};
    server.script("GET", "/velk.tar", r);
    manager.set_pending(Release{"1.2.11", "", "", server.base_url() + "/velk.tar", signature, size});
  }
  std::vector<std::string> states() {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.state);
    return out;
  }
  // A downloads folder that was never created counts as empty, since some refusals come before it
  // is needed.
  bool no_download_left() { return !fs::exists(env.downloads_dir) || fs::is_empty(env.downloads_dir); }
};

TEST(UpdateInstall, VerifiedPackageReplacesTheFolderAndRestarts) {
  Fixture f;
  ASSERT_FALSE(f.signature.empty());
  f.offer(f.package, f.package.size());
  auto installed = install_update(f.manager, f.env);
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(version_of(f.dir.path() / "app" / "velk"), "1.2.11\n");
  ASSERT_TRUE(f.restarted);
  EXPECT_EQ(f.restarted->program, f.dir.path() / "app" / "velk");
  EXPECT_EQ(version_of(f.restarted->previous / "velk"), "1.2.10\n") << "the old folder waits beside it";
  EXPECT_EQ(f.desktop_stops, 1);
  EXPECT_TRUE(f.no_download_left());
  // The list is compared whole, so a missing, repeated or reordered event fails the test as well.
  EXPECT_EQ(f.states(), (std::vector<std::string>{"downloading", "installing"}));
  EXPECT_EQ(f.events.back().downloaded, f.package.size());
  EXPECT_EQ(f.events.back().total, f.package.size());
  EXPECT_EQ(f.server.requests_to("/velk.tar").at(0).header("Accept"), "application/octet-stream");
  // The old folder is still there after a successful install; it goes only with this separate
  // call, so the checks on it must come before.
  clean_leftovers(f.dir.path() / "app");
  EXPECT_FALSE(fs::exists(f.restarted->previous));
}

TEST(UpdateInstall, RefusedPackagesLeaveTheOldProgram) {
  struct Case {
    const char* what;
    int status;
    bool tamper;
    long size_delta;
    const char* version_inside;
    const char* error_start;
  };
  // `size_delta` is added to the body's true length to get the announced size: +1 announces one
  // byte more than arrives ("too short"), -1 one byte less ("too long"). The last case has a valid
  // signature and size, so only the check of the unpacked program's version can refuse it.
  const Case cases[] = {
      {"tampered", 200, true, 0, "1.2.11", "The update could not be downloaded or verified: "},
      {"too short", 200, false, 1, "1.2.11", "The update could not be downloaded or verified: the package has "},
      {"too long", 200, false, -1, "1.2.11", "The update could not be downloaded or verified: "},
      {"not found", 404, false, 0, "1.2.11",
       "The update could not be downloaded or verified: Download request failed with status: 404"},
      {"other version inside", 200, false, 0, "1.2.12", "The update could not be started: "},
  };
  for (const Case& c : cases) {
    Fixture f;
    // The offer still says 1.2.11 while this package answers 1.2.12. It is signed with the
    // fixture's own key so that it gets past the signature check.
    if (std::string(c.version_inside) != "1.2.11") {
      make_program_folder(f.dir.path() / "other", c.version_inside);
      const fs::path tar = f.dir.path() / "other.tar";
      ASSERT_EQ(std::system(("tar -cf '" + tar.string() + "' -C '" + (f.dir.path() / "other").string() + "' .").c_str()), 0);
      f.package = testing::slurp(tar);
      f.signature = f.key.sign(tar);
    }
    std::string body = f.package;
    // Flipping one bit keeps the length, so the announced size still fits and the signature has to
    // catch the change.
    if (c.tamper) body[body.size() / 2] ^= 1;
    f.offer(body, static_cast<std::uint64_t>(static_cast<long>(body.size()) + c.size_delta), c.status);
    auto installed = install_update(f.manager, f.env);
    ASSERT_FALSE(installed) << c.what;
    EXPECT_TRUE(installed.error().starts_with(c.error_start)) << c.what << ": " << installed.error();
    EXPECT_EQ(f.manager.status().state, "error") << c.what;
    EXPECT_EQ(f.manager.status().error, installed.error()) << c.what;
    EXPECT_EQ(version_of(f.env.program_file), "1.2.10\n") << c.what;
    EXPECT_FALSE(f.restarted) << c.what;
    EXPECT_TRUE(f.no_download_left()) << c.what;
    EXPECT_FALSE(fs::exists(f.dir.path() / ".app.new")) << c.what;
    EXPECT_TRUE(f.manager.pending()) << c.what << ": the offer stays for a retry";
  }
}

TEST(UpdateInstall, RefusedBeforeAnythingChanges) {
  {
    Fixture f;
    f.offer(f.package);
    // The busy check has to come before every side effect: no desktop stop, no status change, no
    // event and no request.
    f.env.agent_busy = [] { return true; };
    auto busy = install_update(f.manager, f.env);
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error(), "VELK cannot be updated while a task is running. Wait until it has finished or stop it.");
    EXPECT_EQ(f.desktop_stops, 0);
    EXPECT_EQ(f.manager.status().state, "idle");
    EXPECT_TRUE(f.events.empty());
    EXPECT_EQ(f.server.request_count(), 0u);
  }
  {
    Fixture f;
    // No offer was set, so the install gets past the busy check, stops the desktop and ends there
    // without an event.
    auto none = install_update(f.manager, f.env);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "There is no update to install. Please check for updates again.");
    EXPECT_EQ(f.desktop_stops, 1) << "the desktop is stopped first";
    EXPECT_TRUE(f.events.empty());
  }
  {
    // A copy that was not installed from a release package (no mark) is never replaced.
    Fixture f;
    fs::remove(f.dir.path() / "app" / kPackageMark);
    f.offer(f.package, f.package.size());
    auto refused = install_update(f.manager, f.env);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("not installed from a release package"), std::string::npos) << refused.error();
    EXPECT_EQ(version_of(f.env.program_file), "1.2.10\n");
  }
  {
    // A failed restart puts the old folder back.
    Fixture f;
    f.offer(f.package, f.package.size());
    // This failure comes after the swap, so the old folder has to be renamed back; `.app.old`
    // being gone shows that it was moved and not copied.
    f.env.restart = [](const RestartPlan&) -> std::expected<void, std::string> { return std::unexpected("no exec"); };
    auto failed = install_update(f.manager, f.env);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "The update could not be started: no exec");
    EXPECT_EQ(version_of(f.env.program_file), "1.2.10\n");
    EXPECT_FALSE(fs::exists(f.dir.path() / ".app.old"));
  }
}

TEST(UpdateInstall, ProgressAtMostEveryPeriodAndTotalWithoutLength) {
  Fixture f;
  // Ten pieces; the clock moves 40 ms at every look, so an event is due at every third piece read.
  testkit::Reply r;
  r.content_type = "application/octet-stream";
  r.chunk_delay = 10ms;
  // Rounds up so that there are never more than ten pieces: 10240 bytes give pieces of 1024, and
  // 10245 give 1025 with a shorter last one. Very small packages could give fewer, which the
  // assertion below rules out.
  const std::size_t piece = (f.package.size() + 9) / 10;
  for (std::size_t at = 0; at < f.package.size(); at += piece) r.chunks.push_back(f.package.substr(at, piece));
  ASSERT_EQ(r.chunks.size(), 10u);
  f.server.script("GET", "/velk.tar", r);
  auto t = std::chrono::steady_clock::time_point();
  int looks = 0;
  // Advances before it answers, so the first look reads 40 ms. `looks` counts the calls, from
  // which the number of reads is derived later.
  f.env.monotonic = [&] {
    ++looks;
    return t += 40ms;
  };
  std::vector<std::chrono::steady_clock::time_point> sent_at;
  f.env.emit = [&](const UpdateStatus& s) {
    // Reads `t` directly, because a call to the clock would move it and change the rhythm under
    // test.
    sent_at.push_back(t);
    f.events.push_back(s);
  };
  f.env.restart = {};
  Release offer{"1.2.11", "", "", f.server.base_url() + "/velk.tar", f.signature, std::nullopt};
  auto file = download_package(f.manager, f.env, offer, {});
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ(testing::slurp(*file), f.package);
  // The network may join pieces; whatever arrived, one event per 100 ms of the clock, no more.
  const int reads = looks - 1;
  ASSERT_GE(reads, 1);
  // The first look is the starting time, 40 ms. Reads then see 80, 120 and 160 ms, and 160 is the
  // first at least 100 ms later; the next event falls at 280. Ten reads therefore give three
  // events.
  EXPECT_EQ(f.events.size(), static_cast<std::size_t>(reads / 3));
  for (std::size_t i = 0; i < sent_at.size(); ++i) {
    const auto previous = i == 0 ? std::chrono::steady_clock::time_point() + 40ms : sent_at[i - 1];
    EXPECT_GE(sent_at[i] - previous, 100ms);
  }
  for (const auto& e : f.events) EXPECT_EQ(e.total, 0u) << "chunked: no length announced";
  for (std::size_t i = 1; i < f.events.size(); ++i) EXPECT_LT(f.events[i - 1].downloaded, f.events[i].downloaded);
  // The status must hold the full count even when the last pieces came too soon for an event of
  // their own.
  EXPECT_EQ(f.manager.status().downloaded, f.package.size());
}

}  // namespace
}  // namespace velk::updater
