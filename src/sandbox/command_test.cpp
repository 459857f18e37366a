// The command road and the file operations against a real sandbox instance.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "helpers/unicode.hpp"
#include "i18n/i18n.hpp"
#include "runtime/linux_sandbox.hpp"
#include "runtime/runtime.hpp"
#include "sandbox/command.hpp"
#include "sandbox/detect.hpp"
#include "sandbox/files.hpp"
#include "sandbox_channel/channel.hpp"
#include "sandbox_channel/test_sandbox.hpp"
#include "shell_read/files.hpp"
#include "util/test_tempdir.hpp"
#include "testkit/skip.hpp"

namespace velk::sandbox {
namespace {
namespace fs = std::filesystem;

// Needs no real sandbox and so stands outside the fixture. The fresh handle holds no stored check,
// so run_command goes through is_ready, and detect_distro returns not_installed before it reaches
// the channel.
TEST(RunCommand, NotSetUpRunsNothing) {
  i18n::set_current_language(i18n::Lang::en);
  util::testing::ScopedEnv marker("VELK_TEST_NO_SANDBOX", "1");
  SandboxHandle sandbox = new_sandbox_handle();
  SandboxOutput out = run_command(sandbox, "echo ran", 10);
  EXPECT_EQ(out.code, 127);
  EXPECT_EQ(out.ms, 0u);
  EXPECT_EQ(out.stdout, "");
  EXPECT_EQ(out.stderr, "The VELK sandbox (Debian 12) is not set up. Settings → System → Set up the sandbox.");
  // The refused command still leaves its detection behind: is_ready stores both the check and the
  // phase it maps to.
  auto p = sandbox.progress();
  ASSERT_TRUE(p.distro_check.has_value());
  EXPECT_EQ(p.distro_check->kind, DistroCheck::Kind::not_installed);
  EXPECT_EQ(p.phase, Phase::not_installed);
  // The file calls go through run_command too and see its code 127. read_bytes puts its own words
  // in front of the text, while read_text_head hands on the trimmed stderr alone.
  auto file = read_bytes(sandbox, "notes.md", 100);
  ASSERT_FALSE(file.has_value());
  EXPECT_TRUE(file.error().starts_with("The file could not be read: The VELK sandbox")) << file.error();
  auto head = read_text_head(sandbox, "notes.md");
  EXPECT_EQ(head.error(), out.stderr) << "read_text_head passes the text on unchanged";
}

// Each test gets its own instance and its own handle, so neither files nor a stored detection
// carry over from one test to the next.
class Sandbox : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!runtime::sandbox_installed()) VELK_SKIP_OR_FAIL() << "no bubblewrap";
    i18n::set_current_language(i18n::Lang::en);
    box_.emplace();
  }
  // The host's view of /home/velk. Through it a test can look at files without using the command
  // road it is testing.
  fs::path home() const { return box_->dir() / "sandbox" / "home" / "velk"; }
  // Optional, so that the instance is made in SetUp after the check for bubblewrap and not while
  // the fixture is constructed.
  std::optional<sandbox_channel::testing::TestSandbox> box_;
  SandboxHandle sandbox_ = new_sandbox_handle();
};

TEST_F(Sandbox, CommandsRunAsVelkInTheWorkspace) {
  // Both streams and the exit code must come back apart from each other. The handle is still fresh
  // here, so this call also fills in the detection checked below.
  SandboxOutput out = run_command(sandbox_, "id -u; pwd; echo $HOME; echo oops >&2; exit 4", 30);
  EXPECT_EQ(out.stdout, "31337\n/home/velk/workspace\n/home/velk\n");
  EXPECT_EQ(out.stderr, "oops\n");
  EXPECT_EQ(out.code, 4);
  auto p = sandbox_.progress();
  ASSERT_TRUE(p.distro_check.has_value());
  EXPECT_TRUE(p.distro_check->ready()) << "the sandbox on the host's folders counts as set up";
  EXPECT_EQ(p.phase, Phase::ready);
  EXPECT_FALSE(p.os_name.empty());

  // Output printed before the time limit is kept. The upper bound of 10 s shows that the call did
  // not wait for the 20 s sleep to end.
  SandboxOutput slow = run_command(sandbox_, "echo start; sleep 20", 1);
  EXPECT_EQ(slow.code, 124);
  EXPECT_EQ(slow.stdout, "start\n");
  EXPECT_GE(slow.ms, 1000u);
  EXPECT_LT(slow.ms, 10000u);

  // The workspace cannot be entered: the command starts in the home.
  run_command(sandbox_, "rm -rf /home/velk/workspace; touch /home/velk/workspace; chmod 0 /home/velk/workspace", 10);
  // With a plain file in the workspace's place the prefix's folder test fails, mkdir -p fails with
  // its message dropped, and the first cd fails, which leaves cd ~.
  SandboxOutput home = run_command(sandbox_, "pwd", 10);
  EXPECT_EQ(home.stdout, "/home/velk\n");
  // Once the file is gone, the mkdir in the next command's prefix can make the folder again.
  run_command(sandbox_, "rm -f /home/velk/workspace", 10);
}

// An agent's line names bash on its first line and runs in a bash the runner started ahead: as
// `bash -c` would run it, in the workspace, with nothing on its input; a plain script beside it
// still gets the POSIX shell.
TEST_F(Sandbox, ALineRunsAsBashRunsItAndAPlainScriptStaysPosix) {
  // One line with its expected stdout and exit code; niced is handed to bash_invocation, and the
  // case that sets it expects nice to print 10.
  struct Case {
    std::string line;
    bool niced;
    std::string out;
    int code;
  };
  // The codes follow the shell's habits: 127 for a program not found, 2 for a syntax error, and
  // 143 as 128 plus signal 15 for a shell ended by TERM. The cases with cat would hang until the
  // time limit if the line's input were not empty.
  const Case cases[] = {
      {"[[ a == a ]] && echo yes; echo $0; pwd", false, "yes\nvelk-line\n/home/velk/workspace\n", 0},
      {"cat; echo \"[$(cat)]\"; read -r x || echo none", false, "[]\nnone\n", 0},
      {"echo \"it's\" 'a \"b\"'; exit 7", false, "it's a \"b\"\n", 7},
      {"echo $(( 6 * 7 )); (", false, "", 2},  // bash refuses the whole line, as `bash -c` does
      {"echo $0; nice", true, "velk-line\n10\n", 0},
      // A line of one program becomes that program; what it sees and answers stays a line's.
      {"cat", false, "", 0},
      {"/bin/false", false, "", 1},
      {"ls -d /home/velk/workspace ;", false, "/home/velk/workspace\n", 0},
      {"echo -e 'a\\tb'", false, "a\tb\n", 0},  // builtins stay builtins
      {"printf '%s\\n' $0", false, "velk-line\n", 0},
      {"sh -c 'kill -TERM $$'", false, "", 143},
      {"velk-no-such-program x", false, "", 127},
      {"./velk-no-such-script.sh", false, "", 127},
      {"/bin/velk-no-such-program", false, "", 127},
  };
  for (int round = 0; round < 2; ++round) {  // the second round meets the shells started ahead
    for (const auto& c : cases) {
      SCOPED_TRACE(c.line);
      SandboxOutput out = run_command(sandbox_, shell_read::bash_invocation(c.line, c.niced), 30);
      EXPECT_EQ(out.stdout, c.out) << out.stderr;
      EXPECT_EQ(out.code, c.code);
    }
    // No bash line in front here, so the script stays with the plain shell, where BASH_VERSION is
    // unset and the default word is printed.
    SandboxOutput plain = run_command(sandbox_, "echo ${BASH_VERSION:-posix}", 30);
    EXPECT_EQ(plain.stdout, "posix\n");
  }
}

// A line of one program found on disk is that program in the shell's own process, as `bash -c`
// runs it: no fork of bash in between. Not found, bash's own message says so.
TEST_F(Sandbox, ALineOfOneProgramRunsWithoutAForkOfBash) {
  // The single quotes leave $PPID to the inner sh, which prints the name of its own parent. Had
  // bash forked to start sh, that name would be bash.
  for (int round = 0; round < 2; ++round) {
    SandboxOutput out = run_command(sandbox_, shell_read::bash_invocation("sh -c 'cat /proc/$PPID/comm'"), 30);
    EXPECT_EQ(out.code, 0) << out.stderr;
    // Without this check an empty output would pass the comparison below and prove nothing.
    EXPECT_FALSE(out.stdout.empty());
    EXPECT_NE(out.stdout, "bash\n");
    SandboxOutput missing = run_command(sandbox_, shell_read::bash_invocation("velk-no-such-program"), 30);
    EXPECT_EQ(missing.code, 127);
    EXPECT_NE(missing.stderr.find("velk-no-such-program: command not found"), std::string::npos) << missing.stderr;
  }
}

TEST_F(Sandbox, FilesRoundTrip) {
  // Every byte value once and then 300 zero bytes, 556 in all: zeros, line ends and bytes that are
  // not UTF-8 must survive the way through a shell script, which is why the file calls carry
  // content as base64.
  std::string binary;
  for (int i = 0; i < 256; ++i) binary.push_back(static_cast<char>(i));
  binary += std::string(300, '\0');
  // The slash in the name becomes an underscore, giving \".._bin ary.dat\", and then the leading
  // dots go. What is left is a single name that cannot climb out of the folder. The folder's
  // trailing slash is dropped as well.
  auto up = upload_file(sandbox_, "/home/velk/Desktop/", "../bin ary.dat", binary);
  ASSERT_TRUE(up.has_value()) << up.error();
  EXPECT_EQ(*up, "/home/velk/Desktop/_bin ary.dat");
  auto back = read_bytes(sandbox_, "~/Desktop/_bin ary.dat", 10'000);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, binary);

  auto written = write_file(sandbox_, "notes/today.md", "line one\nline 'two'\n");
  ASSERT_TRUE(written.has_value()) << written.error();
  EXPECT_EQ(*written, "/home/velk/workspace/notes/today.md");
  // Read from the host's side, so that an error shared by write_file and the read calls could not
  // hide itself.
  std::ifstream host(home() / "workspace" / "notes" / "today.md");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(host), {}), "line one\nline 'two'\n");
  // The spaces and quote marks around the path are taken off before it is resolved.
  EXPECT_EQ(read_text_head(sandbox_, " 'notes/today.md' ").value(), "line one\nline 'two'\n");

  auto missing = read_bytes(sandbox_, "nothing.txt", 100);
  EXPECT_TRUE(missing.error().starts_with("The file nothing.txt does not exist.")) << missing.error();
  // The script tests for a regular file, so a folder gets the same answer as a missing name.
  auto folder = read_bytes(sandbox_, "notes", 100);
  EXPECT_TRUE(folder.error().starts_with("The file notes does not exist.")) << folder.error();
  // 3145728 bytes are 3 MB. The script prints the size instead of the data, and the shift by 20
  // bits gives the 3 and the 2 in the message.
  run_command(sandbox_, "head -c 3145728 /dev/zero > big.bin", 30);
  auto big = read_bytes(sandbox_, "big.bin", 2 * 1048576);
  EXPECT_EQ(big.error(), "big.bin is too large to hand over (3 MB, at most 2 MB). Compress it (e.g. zip) or split it.");

  // /tmp is open to reads and writes by path, but uploads must stay below the home. The name
  // \"...\" is refused for another reason: nothing remains of it once the leading dots are gone.
  auto refused = upload_file(sandbox_, "/tmp", "x", "y");
  EXPECT_EQ(refused.error(), "Invalid file name.");
  EXPECT_EQ(upload_file(sandbox_, "/home/velk", "...", "y").error(), "Invalid file name.");
}

TEST_F(Sandbox, WritesReplaceTheFileWholeAndKeepItsMode) {
  ASSERT_TRUE(write_file(sandbox_, "keep/script.sh", "old\n"));
  run_command(sandbox_, "chmod 751 keep/script.sh; ln -s script.sh keep/link.sh; mkdir keep/dir", 10);
  ASSERT_TRUE(write_file(sandbox_, "keep/script.sh", "new\n"));
  // realpath follows the link before the write, so the rename replaces script.sh, and link.sh
  // stays a link to it.
  ASSERT_TRUE(write_file(sandbox_, "keep/link.sh", "through the link\n"));
  ASSERT_TRUE(write_file(sandbox_, "keep/fresh.txt", "x"));
  // The last 0 counts leftover temporary files. grep -c ends with code 1 when it counts none,
  // hence the closing true. The mode 644 of the fresh file is 0666 less a umask of 022.
  SandboxOutput out = run_command(sandbox_,
                                  "cd keep && stat -c '%a %F' script.sh link.sh fresh.txt && cat script.sh && "
                                  "ls -A | grep -c velk-write; true",
                                  10);
  EXPECT_EQ(out.stdout, "751 regular file\n777 symbolic link\n644 regular file\nthrough the link\n0\n") << out.stderr;
  // mv onto a folder would move the temporary file into it and report success, so the script
  // checks for a folder first.
  auto onto_folder = write_file(sandbox_, "keep/dir", "x");
  ASSERT_FALSE(onto_folder);
  EXPECT_NE(onto_folder.error().find("is a folder"), std::string::npos) << onto_folder.error();
}

// After a write whose shell was killed: its hidden temporary file is gone from the user's folder
// at once, and a failure says why (never the bare "<what> failed: ").
void expect_killed_write_cleared(const fs::path& folder, const std::expected<std::string, std::string>& result,
                                 std::string_view failed) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec))
    EXPECT_FALSE(e.path().filename().string().starts_with(".velk-write-")) << e.path() << " was left behind";
  // The write may have finished before the kill, so a success is accepted; the words of the error
  // are checked just when there is one.
  if (!result) {
    EXPECT_TRUE(result.error().starts_with(failed)) << result.error();
    EXPECT_GT(helpers::trim(std::string_view(result.error()).substr(failed.size())).size(), 0u) << result.error();
  }
}

TEST_F(Sandbox, AKilledWriteLeavesTheOldFileWhole) {
  const std::string old_text = "the old content, whole\n";
  ASSERT_TRUE(write_file(sandbox_, "kill/data.txt", old_text));
  const fs::path folder = home() / "workspace" / "kill";
  // Large enough that the write is still under way when the sandbox's processes are killed.
  std::string big(48u << 20, 'n');
  // Filled by the writer thread and read after the join, which makes the access ordered without a
  // lock.
  std::optional<std::expected<std::string, std::string>> result;
  std::thread writer([&] { result = write_file(sandbox_, "kill/data.txt", big); });
  bool started = false;
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(3);
  // Watches from the host's side for a temporary file that already holds bytes, so the kill lands
  // inside the write and not before it.
  while (!started && std::chrono::steady_clock::now() < until) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) {
      if (e.path().filename().string().starts_with(".velk-write-") && fs::file_size(e.path(), ec) > 0) started = true;
    }
    if (!started) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The runner and every script it runs end with the instance.
  runtime::linux_sandbox::stop();
  // The join comes before the assertions: a failed ASSERT returns from the test, and destroying a
  // thread that is still joinable ends the whole program.
  writer.join();
  ASSERT_TRUE(started) << "the write never began";
  ASSERT_TRUE(result.has_value());
  std::ifstream host(folder / "data.txt", std::ios::binary);
  const std::string now(std::istreambuf_iterator<char>(host), {});
  // Killed while the new bytes were still being written: the old text (on a machine so slow that
  // the rename came first, the new text, whole); never a part of either.
  EXPECT_TRUE(now == old_text || now == big) << now.size() << " bytes";
  // write_file clears its temporary file before it returns, so after the join the folder can be
  // checked without waiting.
  expect_killed_write_cleared(folder, *result, "Writing failed: ");
}

TEST_F(Sandbox, AKilledUploadLeavesTheOldFileWhole) {
  const std::string old_bytes = "the old upload, whole\n";
  ASSERT_TRUE(upload_file(sandbox_, "/home/velk/Desktop", "data.bin", old_bytes));
  const fs::path folder = home() / "Desktop";
  std::string big(48u << 20, 'u');
  std::optional<std::expected<std::string, std::string>> result;
  std::thread uploader([&] { result = upload_file(sandbox_, "/home/velk/Desktop", "data.bin", big); });
  // The upload has begun once new bytes reach the folder, beside the file or in it.
  bool started = false;
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(3);
  while (!started && std::chrono::steady_clock::now() < until) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) {
      const std::string name = e.path().filename().string();
      const auto size = fs::file_size(e.path(), ec);
      // The file can be renamed away between the listing and this call. file_size then returns the
      // largest value, which would count as a begun upload.
      if (ec) continue;
      // Comparing sizes is enough to tell the two contents apart: the old one has 22 bytes, the
      // new one 50331648.
      if ((name.starts_with(".velk-write-") && size > 0) || (name == "data.bin" && size != old_bytes.size())) started = true;
    }
    if (!started) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  runtime::linux_sandbox::stop();
  uploader.join();
  ASSERT_TRUE(started) << "the upload never began";
  ASSERT_TRUE(result.has_value());
  std::ifstream host(folder / "data.bin", std::ios::binary);
  const std::string now(std::istreambuf_iterator<char>(host), {});
  EXPECT_TRUE(now == old_bytes || now == big) << now.size() << " bytes";
  expect_killed_write_cleared(folder, *result, "Upload failed: ");
}

TEST_F(Sandbox, AnUploadReplacesTheFileWholeAndKeepsItsMode) {
  ASSERT_TRUE(upload_file(sandbox_, "/home/velk/Desktop", "run.sh", "old\n"));
  run_command(sandbox_, "chmod 750 ~/Desktop/run.sh; mkdir -p ~/Desktop/dir.bin", 10);
  ASSERT_TRUE(upload_file(sandbox_, "/home/velk/Desktop", "run.sh", "new\n"));
  ASSERT_TRUE(upload_file(sandbox_, "/home/velk/Desktop", "fresh.txt", "x"));
  SandboxOutput out = run_command(sandbox_,
                                  "cd ~/Desktop && stat -c '%a' run.sh fresh.txt && cat run.sh && "
                                  "ls -A | grep -c velk-write; true",
                                  10);
  EXPECT_EQ(out.stdout, "750\n644\nnew\n0\n") << out.stderr;
  // As with write_file, the folder test in the shared script lines ends the upload before any
  // temporary file is made.
  EXPECT_FALSE(upload_file(sandbox_, "/home/velk/Desktop", "dir.bin", "x")) << "a folder is not replaced";
}

TEST_F(Sandbox, LinksOutOfTheFoldersAreRefused) {
  run_command(sandbox_, "ln -s /etc etclink; ln -s /usr/local/lib/velk ~/runnerdir; ln -s /tmp tmplink", 10);
  // All three spellings, relative, with ~ and absolute, pass the check of the text in
  // resolve_path. They fail only inside the sandbox, where realpath shows a place outside the home
  // and /tmp.
  for (const char* path : {"etclink/passwd", "~/runnerdir/runner", "/home/velk/workspace/etclink/hostname"}) {
    auto r = read_bytes(sandbox_, path, 100000);
    ASSERT_FALSE(r.has_value()) << path;
    EXPECT_TRUE(r.error().starts_with("Invalid path '")) << path << ": " << r.error();
    EXPECT_TRUE(read_text_head(sandbox_, path).error().starts_with("Invalid path '")) << path;
  }
  // The script stops at the OUTSIDE marker before its mkdir, so a refused write leaves no folder
  // behind either.
  EXPECT_TRUE(write_file(sandbox_, "etclink/evil", "x").error().starts_with("Invalid path '"));
  // This path is refused by resolve_path already, so no command runs for it.
  EXPECT_TRUE(read_text_head(sandbox_, "/etc/hostname").error().starts_with("Invalid path '"))
      << "absolute paths are checked too";
  auto via_tmp = write_file(sandbox_, "tmplink/ok.txt", "fine");
  EXPECT_TRUE(via_tmp.has_value()) << "a link into /tmp stays inside the allowed folders";
  run_command(sandbox_, "ln -s /etc ~/Desktop2", 10);
  // The name Desktop2 passes the check of the text, but its real place is /etc. upload_file
  // answers a folder outside the home with the same message as a bad name.
  EXPECT_EQ(upload_file(sandbox_, "/home/velk/Desktop2", "x.txt", "y").error(), "Invalid file name.");
}

}  // namespace
}  // namespace velk::sandbox
