/*
 * Runs the move from a real bubblewrap sandbox into a fake machine and checks what arrives, what
 * stays and which runtime is active afterwards. The fixture configures the sandbox in a temporary
 * folder, puts a known note and a cache file into its home and installs the fake through
 * set_vm_machine. The fake unpacks the archive with this computer's tar into a test folder, while
 * its other answers follow switches that a test sets before calling move_to_vm. Runtime, machine
 * and configuration are shared by the whole process, so the fixture sets them back after each
 * test. The tests outside the fixture need no sandbox and look at the tar outcomes and the search
 * for QEMU.
 */
#include "provision/move.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <mutex>

#include "i18n/i18n.hpp"
#include "provision/config.hpp"
#include "provision/progress.hpp"
#include "provision/tar_stream.hpp"
#include "runtime/linux_sandbox.hpp"
#include "runtime/runtime.hpp"
#include "sandbox/status.hpp"
#include "sandbox/texts.hpp"
#include "sandbox_channel/channel.hpp"
#include "util/process.hpp"
#include "util/test_tempdir.hpp"
#include "testkit/skip.hpp"

namespace velk::provision {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A file that cannot be opened reads as empty text, so a comparison with expected content also
// notices a missing file.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Where a fake machine fails.
enum class Fail { none, install, no_image, finish, restore, reinstall };

// The real Linux sandbox in a data folder of its own is the old sandbox; the machine is a fake
// whose /home is a folder of the test and whose image, finishing and scripts answer as told.
class MoveToVm : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!runtime::linux_sandbox::program_found("bwrap")) VELK_SKIP_OR_FAIL() << "bubblewrap is not installed";
    i18n::set_current_language(i18n::Lang::en);
    channel_off_.emplace("VELK_SANDBOX_CHANNEL", "0");
    runtime::linux_sandbox::Options o;
    o.data_dir = dir_.path() / "data";
    o.network = false;
    runtime::linux_sandbox::configure(o);
    fs::create_directories(vm_home_);
    runtime::set_vm_active(false);
    // Makes one file that must travel and one below .cache that must not; the "ok" proves that the
    // sandbox really ran before a test relies on it.
    ASSERT_EQ(run("velk", "mkdir -p ~/workspace ~/.cache && echo keep me > ~/workspace/notes.txt && "
                          "echo cached > ~/.cache/big && echo ok")
                  .stdout_text,
              "ok\n");
    set_vm_machine(fake());
  }
  // Undoes the process-wide state. The fake's functions hold a pointer to this fixture, so the
  // real machine must be back before the fixture is destroyed.
  void TearDown() override {
    runtime::set_vm_active(false);
    set_vm_machine(real_vm_machine());
    set_config(default_config());
    runtime::linux_sandbox::stop();
    runtime::linux_sandbox::configure({});
  }

  // Enters the Linux sandbox directly instead of through the runtime switch, so it reaches the old
  // sandbox whichever runtime is active. A failed start or run gives an empty output, which then
  // fails the caller's comparison.
  util::CommandOutput run(std::string_view user, const std::string& script) {
    auto c = runtime::linux_sandbox::enter_command(user, {"/bin/sh", "-c", script});
    EXPECT_TRUE(c) << (c ? "" : c.error());
    auto out = c ? util::run_with_timeout(*c, std::nullopt, 60s) : std::unexpected(std::string("no command"));
    return out ? *out : util::CommandOutput{};
  }

  // Builds a machine whose functions read the fixture's members when they are called, so a test
  // can change fail_, no_qemu_ or accelerator_ after SetUp without setting the machine again.
  VmMachine fake() {
    VmMachine m;
    m.qemu_present = [this]() -> std::expected<void, std::string> {
      ++calls_.qemu;
      if (no_qemu_) return std::unexpected(std::string("QEMU is not installed"));
      return {};
    };
    m.accelerator_usable = [this] { return accelerator_; };
    m.install_image = [this](const sandbox::SandboxHandle& s,
                             const fs::path&) -> std::expected<ImageOutcome, std::string> {
      ++calls_.install;
      EXPECT_TRUE(runtime::vm_active()) << "the image goes into the machine";
      // Reports a phase as a real installation would, which puts the download into the sequence of
      // keys that watch() collects.
      set_progress(s, sandbox::Phase::downloading, 0.4f);
      if (fail_ == Fail::install) return std::unexpected(std::string("manifest without signature"));
      if (fail_ == Fail::no_image) return ImageOutcome::not_available;
      return ImageOutcome::installed;
    };
    m.finish_build = [this](const sandbox::SandboxHandle& s) -> std::expected<std::string, std::string> {
      set_progress(s, sandbox::Phase::step_desktop, 0.9f);
      if (fail_ == Fail::finish) return std::unexpected(std::string("Setup failed (step “finish”): no disk"));
      // The move looks only at whether finishing failed, so this text must not turn up in its
      // result.
      return std::string("unused");
    };
    // The machine's programs run on this computer with its /home in the test's folder.
    m.command = [this](std::string_view, std::vector<std::string> argv) {
      // Only the value right after "-C" is replaced: tar -C /home -xf - becomes tar -C <vm_home_>
      // -xf -. Stopping one short of the end keeps argv[i + 1] inside the list.
      for (std::size_t i = 0; i + 1 < argv.size(); ++i) {
        if (argv[i] == "-C" && argv[i + 1] == "/home") argv[i + 1] = vm_home_.string();
      }
      util::Command c{argv.front(), {argv.begin() + 1, argv.end()}, {}, {}};
      return c;
    };
    m.run_script = [this](std::string_view user, const std::string& script,
                          std::chrono::milliseconds) -> std::expected<util::CommandOutput, std::string> {
      std::lock_guard lock(mutex_);
      // User and script are kept in one entry, as "root\n" followed by the script, and are stored
      // before the possible failure, so a lost connection still leaves a record.
      scripts_.push_back(std::string(user) + "\n" + script);
      if (fail_ == Fail::reinstall) return std::unexpected(std::string("connection to the machine lost"));
      return util::CommandOutput{"apt: jq\nnpm: left-pad@1.0.0\n", "", 0, false};
    };
    m.poweroff = [this] { ++calls_.poweroff; };
    return m;
  }

  // Collects the status keys of working phases in order. Repeated updates with the same key count
  // once, so several fractions within the download give a single "sandbox_downloading".
  std::vector<std::string>& watch() {
    box_.shared->observer = [this](const sandbox::SandboxProgress& p) {
      if (!sandbox::is_working(p.phase)) return;
      std::lock_guard lock(mutex_);
      const std::string key = sandbox::status_key(p.phase, p.step);
      if (keys_.empty() || keys_.back() != key) keys_.push_back(key);
    };
    return keys_;
  }

  // The old sandbox answers and the user's work is where it was.
  void expect_old_sandbox_intact(const std::string& what) {
    EXPECT_FALSE(runtime::vm_active()) << what;
    EXPECT_FALSE(sandbox::is_working(box_.progress().phase)) << what;
    // One command proves two things: the note still has its text, and the sandbox still runs as
    // the same user number.
    EXPECT_EQ(run("velk", "cat ~/workspace/notes.txt; id -u").stdout_text, "keep me\n31337\n") << what;
  }

  // The same "data" folder that the tests pass to move_to_vm, which is also the data folder of the
  // old sandbox.
  fs::path archive() const { return dir_.path() / "data" / kMoveArchiveName; }

  // Declared before vm_home_, whose initializer already uses its path.
  util::testing::TempDir dir_;
  fs::path vm_home_ = dir_.path() / "vm-home";
  std::optional<util::testing::ScopedEnv> channel_off_;
  sandbox::SandboxHandle box_ = sandbox::new_sandbox_handle();
  bool no_qemu_ = false;
  bool accelerator_ = true;
  Fail fail_ = Fail::none;
  struct {
    int qemu = 0, install = 0, poweroff = 0;
  } calls_;
  // Guards scripts_ and keys_ while the fake and the observer add to them.
  std::mutex mutex_;
  std::vector<std::string> scripts_;
  std::vector<std::string> keys_;
};

// The way without failures. The fake really unpacks the archive, so the note and the absent cache
// file show what tar packed and not merely which calls were made.
TEST_F(MoveToVm, HomeTravelsAndProgramsAreInstalledAgain) {
  watch();
  int desktop_stops = 0;
  auto r = move_to_vm(box_, dir_.path() / "data", [&] { ++desktop_stops; });
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "Linux Mint 22.3 Xfce is set up.");
  EXPECT_EQ(desktop_stops, 1);
  EXPECT_TRUE(runtime::vm_active()) << "the machine is the runtime now";
  EXPECT_EQ(read(vm_home_ / "velk" / "workspace" / "notes.txt"), "keep me\n");
  EXPECT_FALSE(fs::exists(vm_home_ / "velk" / ".cache" / "big")) << "the cache stays behind";
  EXPECT_FALSE(fs::exists(archive())) << "a restored archive is deleted";
  EXPECT_FALSE(fs::exists(dir_.path() / "data" / (std::string(kMoveArchiveName) + ".part")));
  EXPECT_EQ(calls_.poweroff, 0);
  // The backup reports before the image, and the restore only after the finishing; the last key
  // comes from the phase os_step with the step "packages".
  EXPECT_EQ(keys_, (std::vector<std::string>{"sandbox_backing_up", "sandbox_downloading", "sandbox_step_desktop",
                                             "sandbox_restoring", "sandbox_step_packages"}));
  EXPECT_FALSE(sandbox::is_working(box_.progress().phase));

  // The program list travelled in the home; the machine's root gets the copy that the old
  // sandbox's root recorded, and installs from it as root.
  const std::string list = read(vm_home_ / "velk" / std::string(kProgramListName));
  // Guards the search below: an empty list would encode to an empty text, which is found in any
  // script.
  ASSERT_FALSE(list.empty());
  ASSERT_EQ(scripts_.size(), 1u);
  EXPECT_TRUE(scripts_[0].starts_with("root\n"));
  // The encoded list in root's script equals the one that came with the home, so both copies name
  // the same programs.
  EXPECT_NE(scripts_[0].find(sandbox_channel::encode_base64(list)), std::string::npos);
  EXPECT_NE(scripts_[0].find("skipped (not recorded)"), std::string::npos) << "the re-install script follows";
}

// A failure at any step leaves the old sandbox running with the user's work, and the runtime is
// the old sandbox again.
TEST_F(MoveToVm, EveryFailureLeavesTheOldSandbox) {
  // One failing move and its traces: the error text, whether the archive is still there, and how
  // often the image was asked for and the machine powered off.
  struct Case {
    const char* what;
    bool no_qemu = false;
    bool no_accel = false;
    Fail fail = Fail::none;
    std::string error;
    bool archive_kept = false;
    int installs = 0;
    int poweroffs = 0;
  };
  // The first two rows fail before the switch, hence no installation and no power-off. Afterwards
  // the archive stays for a refused image or failed finishing, but is gone without an image, where
  // the move deletes it, and after a lost re-installation, where the home was already restored.
  const std::vector<Case> cases = {
      {"no QEMU", true, false, Fail::none, "QEMU is not installed"},
      {"no accelerator", false, true, Fail::none, sandbox::message("vm_no_hypervisor")},
      {"no image", false, false, Fail::no_image, sandbox::message("vm_no_image"), false, 1, 1},
      {"image refused", false, false, Fail::install, "manifest without signature", true, 1, 1},
      {"finish failed", false, false, Fail::finish, "Setup failed (step “finish”): no disk", true, 1, 1},
      {"re-install lost", false, false, Fail::reinstall, "connection to the machine lost", false, 1, 1},
  };
  for (const auto& c : cases) {
    no_qemu_ = c.no_qemu;
    accelerator_ = !c.no_accel;
    fail_ = c.fail;
    // Counters and archive are cleared for each row, because a row that keeps its archive would
    // otherwise decide the check of the next one.
    calls_ = {};
    std::error_code ec;
    fs::remove(archive(), ec);
    // An empty function is allowed here; the move then skips stopping a desktop.
    auto r = move_to_vm(box_, dir_.path() / "data", {});
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what;
    EXPECT_EQ(fs::exists(archive()), c.archive_kept) << c.what;
    EXPECT_EQ(calls_.install, c.installs) << c.what;
    EXPECT_EQ(calls_.poweroff, c.poweroffs) << c.what << ": a started machine is powered off";
    expect_old_sandbox_intact(c.what);
  }
}

TEST_F(MoveToVm, FailedRestoreKeepsTheArchive) {
  // The machine's /home is a file: its tar fails with its own message.
  fs::remove_all(vm_home_);
  // fail_ stays at none: the failure comes from the real tar, which cannot change into a plain
  // file. This checks that its message passes through the pipe into the result.
  std::ofstream(vm_home_) << "not a folder";
  auto r = move_to_vm(box_, dir_.path() / "data", {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("tar: ")) << r.error();
  EXPECT_TRUE(fs::exists(archive()));
  // The restore comes after the switch, so the machine counts as started and is powered off once.
  EXPECT_EQ(calls_.poweroff, 1);
  expect_old_sandbox_intact("restore");
}

TEST_F(MoveToVm, BackupOutOfTimeMovesNothing) {
  Config c = config();
  // The limit applies to backup and restore alike, but the backup is the first to use it, so the
  // move ends there, before the switch. TearDown puts the default configuration back.
  c.move_limit = 1ms;
  set_config(c);
  auto r = move_to_vm(box_, dir_.path() / "data", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "timeout");
  EXPECT_FALSE(fs::exists(archive()));
  EXPECT_EQ(calls_.install, 0);
  EXPECT_EQ(calls_.poweroff, 0);
  expect_old_sandbox_intact("timeout");
}

// Three refusals at three depths: by the phase shown, by the work lock, and by the runtime that is
// already the machine.
TEST_F(MoveToVm, RefusedWhileBusyOrAlreadyInTheMachine) {
  int stops = 0;
  auto count = [&] { ++stops; };
  {
    std::lock_guard lock(box_.shared->mutex);
    // Only the shown phase says busy here, the work lock is free, so this refusal comes from the
    // first check alone.
    box_.shared->progress.phase = sandbox::Phase::downloading;
  }
  auto r = move_to_vm(box_, dir_.path() / "data", count);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Setup is already running.");
  EXPECT_EQ(stops, 0) << "a running set-up keeps its desktop";
  {
    std::lock_guard lock(box_.shared->mutex);
    box_.shared->progress.phase = sandbox::Phase::none;
  }

  {
    std::unique_lock held(box_.shared->work);
    r = move_to_vm(box_, dir_.path() / "data", count);
  }
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Setup is already running.");
  // The phase was idle this time, so the desktop was stopped before the lock turned out to be
  // taken.
  EXPECT_EQ(stops, 1);

  runtime::set_vm_active(true);
  r = move_to_vm(box_, dir_.path() / "data", count);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "only the Linux sandbox (bubblewrap) can move into a virtual machine");
  // The runtime is checked before QEMU is looked for, so the fake was not asked in any of the
  // three calls.
  EXPECT_EQ(calls_.qemu, 0);
  EXPECT_TRUE(runtime::vm_active()) << "a refusal changes no runtime";
}

// A tar that writes an archive: code 1 (a file changed while it was read) keeps the archive, any
// other failure is tar's own message, the time limit or the start error.
TEST(MoveMachine, TarCreationOutcomes) {
  using Run = std::expected<PipedResult, std::string>;
  // An outcome of tar and the failure text expected for it; no text means that the archive may be
  // used.
  struct Case {
    const char* what;
    Run run;
    std::optional<std::string> failure;
  };
  // The fatal row shows that blanks around tar's message are cut while its inner line break stays.
  // In the row with code 1 and the time limit, the limit wins: an archive cut off midway must not
  // pass as one with a changed file.
  const std::vector<Case> cases = {
      {"whole", PipedResult{0, false, ""}, std::nullopt},
      {"a file changed", PipedResult{1, false, "tar: velk/log: file changed as we read it\n"}, std::nullopt},
      {"fatal", PipedResult{2, false, "  tar: velk: Cannot open: Permission denied\ntar: Error is not recoverable\n"},
       "tar: velk: Cannot open: Permission denied\ntar: Error is not recoverable"},
      {"out of time", PipedResult{124, true, ""}, "timeout"},
      {"out of time with code 1", PipedResult{1, true, ""}, "timeout"},
      {"no start", std::unexpected(std::string("bwrap: not found")), "bwrap: not found"},
  };
  for (const auto& c : cases) EXPECT_EQ(creation_failure_of(c.run), c.failure) << c.what;
  // Reading back, code 1 is a failure like any other.
  EXPECT_EQ(failure_of(Run(PipedResult{1, false, "tar: broken\n"})), "tar: broken");
}

// Where this computer has no QEMU the move says what to install; QEMU counts only with its disk
// tool beside it.
TEST(MoveMachine, QemuPresentOnlyWithItsDiskTool) {
  util::testing::TempDir dir;
  fs::create_directories(dir.path() / "empty");
  fs::create_directories(dir.path() / "both");
  fs::create_directories(dir.path() / "alone");
  // The folder "alone" gets QEMU without qemu-img and "both" gets the pair. They are made
  // executable so that they can count as programs.
  for (const fs::path& f : {dir.path() / "both" / "qemu-system-x86_64", dir.path() / "both" / "qemu-img",
                            dir.path() / "alone" / "qemu-system-x86_64"}) {
    std::ofstream(f) << "#!/bin/sh\n";
    fs::permissions(f, fs::perms::owner_all);
  }
  i18n::set_current_language(i18n::Lang::en);
  // HOME and PATH lead into the test's folder, so a QEMU found through them on this computer
  // cannot change the outcome.
  util::testing::ScopedEnv home("HOME", dir.path().string());
  util::testing::ScopedEnv path("PATH", (dir.path() / "empty").string());
  struct Case {
    const char* what;
    std::string qemu;
    bool present;
  };
  for (const auto& c : {Case{"none anywhere", "", false}, Case{"QEMU without qemu-img", (dir.path() / "alone" / "qemu-system-x86_64").string(), false},
                        Case{"both", (dir.path() / "both" / "qemu-system-x86_64").string(), true}}) {
    // Set anew for each row and put back at the end of the round, so no row sees the path of the
    // one before.
    util::testing::ScopedEnv qemu("VELK_QEMU", c.qemu);
    // Asks a freshly built real machine instead of vm_machine(), so a machine set by another test
    // plays no part.
    auto present = real_vm_machine().qemu_present();
    EXPECT_EQ(present.has_value(), c.present) << c.what;
    if (!present) {
      EXPECT_EQ(present.error(), sandbox::message("vm_no_hypervisor")) << c.what;
    }
  }
}

}  // namespace
}  // namespace velk::provision
