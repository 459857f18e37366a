/*
 * Runs the list and install scripts in a test sandbox and checks the files they leave, then checks
 * fixed parts of the script text without a sandbox. The sandbox tests prepare a home through the
 * run helper, call the public function and read the result back the same way. The cloud list is
 * made of entries the filters must refuse plus two good starters, so the install test needs no
 * package download.
 */
#include "sync/programs.hpp"

#include <gtest/gtest.h>

#include "sandbox_channel/channel.hpp"
#include "sandbox_channel/test_sandbox.hpp"

namespace velk::sync {
namespace {

class ProgramsInSandbox : public ::testing::Test {
 protected:
  sandbox_channel::testing::TestSandbox sandbox_;
  // A channel failure is reported with EXPECT, since ASSERT cannot be used in a function that
  // returns a value; the caller then goes on with an empty output. The command's exit code is not
  // checked here, so a test that cares has to look at it.
  util::CommandOutput run(std::string_view user, const std::string& script) {
    auto out = sandbox_channel::run(user, script, std::chrono::seconds(120));
    EXPECT_TRUE(out) << (out ? "" : out.error());
    return out ? *out : util::CommandOutput{};
  }
  std::string b64(std::string_view text) { return sandbox_channel::encode_base64(text); }
};

TEST_F(ProgramsInSandbox, TheListNamesPackagesAndStartersOfThisSandbox) {
  // Three starters for three outcomes: a regular one whose Exec needs env, A=1 and the quotes
  // stripped to reach sh, a placeholder, and a link to the first.
  run("velk",
      "mkdir -p /home/velk/Desktop\n"
      "printf '[Desktop Entry]\\nName=Shell\\nExec=env A=1 \"sh\" -c true\\n' > /home/velk/Desktop/shell.desktop\n"
      "printf '[Desktop Entry]\\nExec=gone\\nX-VELK-Missing=true\\n' > /home/velk/Desktop/placeholder.desktop\n"
      "ln -s /home/velk/Desktop/shell.desktop /home/velk/Desktop/linked.desktop\n");
  list_local_programs();
  // The directory listing is appended to the list so that the search for a leftover temporary name
  // covers the home as well.
  const auto list = run("velk", "cat /home/velk/.velk-packages; ls -a /home/velk").stdout_text;
  EXPECT_TRUE(list.starts_with("# Programme für das andere Gerät. VELK gleicht sie selbst ab.\napt: ")) << list;
  for (const char* part : {"\nnpm: ", "\npip: ", "\nhere: "}) EXPECT_NE(list.find(part), std::string::npos) << part;
  const std::string shell = "[Desktop Entry]\nName=Shell\nExec=env A=1 \"sh\" -c true\n";
  const auto launcher = list.find("launcher: Desktop/shell.desktop\t");
  ASSERT_NE(launcher, std::string::npos) << list;
  const auto line = list.substr(launcher, list.find('\n', launcher) - launcher);
  // Path, owning package (none where dpkg does not know the program), the whole file.
  EXPECT_TRUE(line.ends_with("\t" + b64(shell))) << line;
  // Two tabs make the three fields starter_installer asks for, even if the package field is empty.
  EXPECT_EQ(std::count(line.begin(), line.end(), '\t'), 2) << line;
  EXPECT_EQ(list.find("placeholder.desktop"), std::string::npos) << "placeholders do not travel";
  EXPECT_EQ(list.find("linked.desktop"), std::string::npos) << "links do not travel";
  EXPECT_EQ(list.find(".velk-packages.tmp"), std::string::npos) << "temporaries are gone";
}

TEST_F(ProgramsInSandbox, TheOtherDevicesStartersArriveAndMissingOnesExplainThemselves) {
  const std::string shell = "[Desktop Entry]\nName=Shell\nExec=sh -c true\n";
  // The name and icon hold characters that clean removes, and the command does not exist, so this
  // entry must become a placeholder.
  const std::string tool = "[Desktop Entry]\nName=My Tool <b>\nIcon=tool;rm\nExec=\"mytool-not-here\" %f\n";
  // Each name breaks a filter: -evil, .hidden, ../up, .x and -r by their first character, bad/name
  // by its slash, the $( ) text by its characters, and @a/b/c by having three parts.
  std::string cloud = "# other device\napt: -evil .hidden bad/name $(touch${IFS}/tmp/x) \nnpm: ../up .x @a/b/c\npip: -r\nhere: \n";
  cloud += "launcher: Desktop/shell.desktop\t\t" + b64(shell) + "\n";
  cloud += "launcher: .local/share/applications/tool.desktop\tmytool\t" + b64(tool) + "\n";
  // Refused for the ".." in its path; the next one has four slashes where three are allowed, and
  // the last fails strict base64 decoding.
  cloud += "launcher: Desktop/../escape.desktop\t\t" + b64(shell) + "\n";
  cloud += "launcher: Desktop/a/b/c/deep.desktop\t\t" + b64(shell) + "\n";
  cloud += "launcher: Desktop/nobase.desktop\t\tnot base64!\n";
  // The list travels as base64 so that its quotes, tabs and $( ) reach the file without the shell
  // touching them.
  run("velk", "mkdir -p /home/velk/.config && printf 'text/html=other.desktop;sh-real.desktop;\\n' > /home/velk/.config/mimeapps.list\n"
              "printf '%s' '" + b64(cloud) + "' | base64 -d > /home/velk/.velk-packages-cloud");
  install_cloud_programs();

  // A file that does not exist reads as an empty string, which is how the refused starters are
  // checked below.
  const auto home = [&](const std::string& path) { return run("velk", "cat '/home/velk/" + path + "' 2>/dev/null").stdout_text; };
  EXPECT_EQ(home("Desktop/shell.desktop"), shell) << "a present program's starter comes as it is";
  EXPECT_EQ(home(".local/share/applications/tool.desktop"),
            "[Desktop Entry]\nType=Application\nName=My Tool b\nIcon=toolrm\n"
            "Exec=/home/velk/.local/bin/velk-missing \"My Tool b\" mytool\nTerminal=false\nX-VELK-Missing=true\n");
  EXPECT_EQ(home("escape.desktop"), "");
  EXPECT_EQ(home("Desktop/a/b/c/deep.desktop"), "");
  EXPECT_EQ(home("Desktop/nobase.desktop"), "");
  // Neither desktop file named in the line is installed, so no value is left to keep.
  EXPECT_EQ(home(".config/mimeapps.list"), "") << "no default left: the line goes";
  // The placeholder's notice, in the user's language, without a display.
  const auto notice = run("velk", "LANG=de_DE.UTF-8 python3 /home/velk/.local/bin/velk-missing 'My Tool' - 2>&1");
  EXPECT_NE(notice.stdout_text.find("My Tool: My Tool gibt es nur auf deinem anderen Gerät"), std::string::npos)
      << notice.stdout_text;
  // An unknown language falls back to English, and a package other than "-" selects the text that
  // names it.
  const auto english = run("velk", "LANG=xx python3 /home/velk/.local/bin/velk-missing Tool pkg 2>&1");
  EXPECT_NE(english.stdout_text.find("(package pkg)"), std::string::npos) << english.stdout_text;

  // Unsafe names never reach apt, npm or pip: nothing is left to install and the list is done.
  const auto done = run("root", "cat /var/lib/velk/.velk-packages-cloud.done; sha256sum /home/velk/.velk-packages-cloud").stdout_text;
  // Guards the substr calls below: a SHA-256 sum is 64 hex digits. The first line is the stored
  // sum and the second is computed from the list in the home, so they agree only if root worked on
  // the same bytes and recorded no failure.
  ASSERT_GE(done.size(), 64u) << done;
  EXPECT_EQ(done.substr(0, 64), done.substr(done.find('\n') + 1, 64));
  // The same list again installs nothing and changes nothing.
  const auto again = run("root", package_script());
  EXPECT_EQ(again.code, 0);
  // The stored sum matches, so the script leaves before it prints anything.
  EXPECT_EQ(again.stdout_text, "");
}

// Compares script text and needs no sandbox, so rewording one of these commands in the script
// means changing it here too.
TEST(ProgramScripts, OnlySafeNamesReachThePackageTools) {
  const auto script = package_script();
  EXPECT_NE(script.find("grep -E '^[A-Za-z0-9+_:=~][A-Za-z0-9+._:=~-]*$'"), std::string::npos);
  EXPECT_NE(script.find("npm install -g --ignore-scripts"), std::string::npos);
  EXPECT_NE(script.find("flock -o -w 1800 /var/lib/velk/apt.lock"), std::string::npos);
  EXPECT_TRUE(starter_command().starts_with("python3 -I - /home/velk/.velk-packages-cloud <<'VELK_LAUNCHERS'\n"));
  // The newline before the closing word matters, as the heredoc would not end without it.
  EXPECT_TRUE(starter_command().ends_with("\nVELK_LAUNCHERS\n"));
  EXPECT_EQ(starter_installer().find("xfce-exe-checksum"), std::string::npos) << "starters from elsewhere are not pre-trusted";
}

}  // namespace
}  // namespace velk::sync
