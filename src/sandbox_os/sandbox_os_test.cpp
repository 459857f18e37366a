/*
 * Checks the text of the shell scripts that prepare, overlay and finish the sandbox's system, and
 * the parser that turns step and package status lines into progress. The scripts are built and
 * compared as strings; none of them is run, and some also pass through the shell's parser. The
 * progress test feeds one state object line by line, so each expected value there depends on the
 * lines before it. Exact paths, quoting and line ends are part of what is compared, so a change to
 * a generated line needs the matching change here.
 */
#include "sandbox_os/sandbox_os.hpp"

#include <gtest/gtest.h>

#include "sandbox_channel/channel.hpp"
#include "sandbox_os/assets.hpp"
#include "util/process.hpp"

namespace velk::sandbox_os {
namespace {
using namespace std::chrono_literals;

// The shell's own syntax check of a script.
std::string syntax_errors(const std::string& script) {
  // The script goes in on standard input, and -n makes the shell parse it without running a
  // command.
  auto out = util::run_with_timeout(util::Command{"/bin/sh", {"-n"}, {}, {}}, script, 30s);
  if (!out) return out.error();
  // The exit code is appended so that a refusal with nothing on stderr still gives a non-empty
  // result, which the callers compare with "".
  return out->code == 0 ? "" : out->stderr_text + "(exit " + std::to_string(out->code) + ")";
}

TEST(Prepare, HeaderAndKeyring) {
  // The three bytes are binary and not valid text, so they reach the script only as base64: 99 01
  // 0d becomes the line mQEN.
  const std::string s = prepare_script("Europe/Berlin", std::string("\x99\x01\x0d", 3));
  EXPECT_TRUE(s.starts_with("VELK_USER=velk\nVELK_UID=31337\nVELK_TZ='Europe/Berlin'\n"
                            "export VELK_USER VELK_UID VELK_TZ\n# VELK:"))
      << s.substr(0, 200);
  EXPECT_EQ(s.find("__MINT_KEYRING_B64__"), std::string::npos);
  EXPECT_NE(s.find("\n" + sandbox_channel::encode_base64(std::string("\x99\x01\x0d", 3)) + "\n"), std::string::npos);
  // The syntax check runs on the script with its placeholders already filled, so it covers the
  // inserted text as well.
  EXPECT_EQ(syntax_errors(s), "");
  for (std::string_view step : {"prepare", "repos", "upgrade", "packages", "configure", "cleanup"}) {
    EXPECT_NE(s.find("\nstep " + std::string(step) + "\n"), std::string::npos) << step;
  }
  // A carriage return would become part of the last word of its line in a shell.
  EXPECT_EQ(s.find('\r'), std::string::npos);
}

// On an existing home the preparation's folders come as the sandbox user, and noVNC is unpacked in
// a fresh folder of root's, never at a fixed name in /tmp.
TEST(Prepare, HomeFoldersAsTheUserAndNoFixedNameInTmp) {
  const std::string s = prepare_script("Europe/Berlin", "k");
  EXPECT_NE(s.find(std::string(as_user_function())), std::string::npos);
  // A shell function exists only once its definition has been read, so it has to stand before the
  // first step.
  EXPECT_LT(s.find("velk_as_user() {"), s.find("\nstep prepare\n"));
  EXPECT_NE(s.find("\nvelk_as_user /bin/mkdir -p \"/home/$VELK_USER/workspace\" \"/home/$VELK_USER/Desktop\"\n"),
            std::string::npos);
  EXPECT_EQ(s.find("install -d -o"), std::string::npos);
  EXPECT_EQ(s.find("/tmp/velk-novnc"), std::string::npos);
  EXPECT_NE(s.find("\nN=$(mktemp -d)\ncd \"$N\"\n"), std::string::npos);
  EXPECT_EQ(s.find("__VELK_AS_USER__"), std::string::npos);
}

TEST(Prepare, TimeZonesThatAreNotPlainAreDropped) {
  EXPECT_EQ(usable_time_zone("America/Argentina/Buenos_Aires"), "America/Argentina/Buenos_Aires");
  EXPECT_EQ(usable_time_zone("Etc/GMT+5"), "Etc/GMT+5");
  // Each name holds at least one character outside ASCII letters, digits, slash, underscore, plus
  // and minus, or is empty. The bytes of the umlaut fall outside those ranges too. The whole name
  // is dropped, not just the odd character, and the script then carries an empty VELK_TZ.
  for (std::string_view bad : {"", "Europe/Ber lin", "x'y", "a;b", "Zürich", "$(id)"}) {
    EXPECT_EQ(usable_time_zone(bad), "") << bad;
    EXPECT_NE(prepare_script(bad, "k").find("\nVELK_TZ=''\n"), std::string::npos) << bad;
  }
}

TEST(Progress, TheLineProtocol) {
  OsStepState st;
  // A status line counts only inside a step: before the first marker it is refused, although
  // step_name already answers "prepare".
  EXPECT_FALSE(parse_progress_line(st, "pmstatus:dpkg:50:Installing x")) << "no step yet";
  EXPECT_EQ(step_name(st), "prepare");
  EXPECT_FALSE(parse_progress_line(st, "VELK-STEP nonsense"));
  EXPECT_FALSE(parse_progress_line(st, "Reading package lists..."));

  // Set by hand below the start of the packages step, so the next marker has to lift it to 0.25.
  st.fraction = 0.2f;
  ASSERT_TRUE(parse_progress_line(st, "VELK-STEP packages"));
  EXPECT_FLOAT_EQ(st.fraction, 0.25f);
  EXPECT_EQ(step_name(st), "packages");
  ASSERT_TRUE(parse_progress_line(st, "VELK-STEP repos"));
  EXPECT_FLOAT_EQ(st.fraction, 0.25f) << "a later marker of an earlier step does not lower it";
  // Back to packages, because the percentages that follow are scaled to the range of the current
  // step, here 0.25 to 0.93.
  ASSERT_TRUE(parse_progress_line(st, "VELK-STEP packages"));

  ASSERT_TRUE(parse_progress_line(st, "pmstatus:xfwm4:50:  Installing xfwm4 (amd64)  "));
  // Half of the pmstatus range lies at 0.743, above the middle of the step (0.59), so the
  // percentage is not spread evenly over the whole step.
  EXPECT_NEAR(st.fraction, 0.743f, 1e-4f);
  EXPECT_EQ(st.detail, "Installing xfwm4 (amd64)");
  ASSERT_TRUE(parse_progress_line(st, "pmstatus:x:10:Earlier"));
  EXPECT_NEAR(st.fraction, 0.743f, 1e-4f) << "never backwards";
  EXPECT_EQ(st.detail, "Earlier");
  // Only the first three colons separate fields; the rest belong to the detail text. 250 percent
  // is accepted and ends at 0.93.
  ASSERT_TRUE(parse_progress_line(st, "dlstatus:1:250:Done: with: colons"));
  EXPECT_FLOAT_EQ(st.fraction, 0.93f) << "the share is clamped to the step's end";
  EXPECT_EQ(st.detail, "Done: with: colons");
  // Refused are a percentage that is no number, an unknown prefix and a line without the fourth
  // field.
  EXPECT_FALSE(parse_progress_line(st, "dlstatus:1:many:x"));
  EXPECT_FALSE(parse_progress_line(st, "dlstatusx:1:5:x"));
  EXPECT_FALSE(parse_progress_line(st, "dlstatus:1:5"));
  // "nan" does pass as a number; the fraction has to stay where it was while the detail still
  // changes.
  ASSERT_TRUE(parse_progress_line(st, "pmstatus:1:nan:odd"));
  EXPECT_FLOAT_EQ(st.fraction, 0.93f);
  EXPECT_EQ(st.detail, "odd");
}

TEST(Overlay, FilesInOrderAndTheMarkerLast) {
  const auto files = overlay_files("#!/bin/sh\r\nchromium\r\n", "#!/bin/sh\nconfine\n");
  // The positions used below (0 panel, 2 xfwm4, 8 workspace entry, 9 chromium, 11 confine) follow
  // the list in overlay_files, so inserting a file there shifts them.
  ASSERT_EQ(files.size(), 12u);
  EXPECT_EQ(files[0].path, "/etc/xdg/xfce4/xfconf/xfce-perchannel-xml/xfce4-panel.xml");
  EXPECT_EQ(files[9].path, "/usr/local/bin/chromium");
  EXPECT_EQ(files[9].mode, 0755u);
  EXPECT_EQ(files[9].content, "#!/bin/sh\nchromium\n") << "CR LF becomes LF";
  EXPECT_EQ(files[11].path, "/usr/local/lib/velk/confine");
  // An asset name that is not found gives empty content, which this loop would catch.
  for (const auto& f : files) EXPECT_FALSE(f.content.empty()) << f.path;
  EXPECT_NE(files[0].content.find("value=\"p=8;x=0;y=0\""), std::string::npos);
  EXPECT_NE(files[2].content.find("name=\"use_compositing\" type=\"bool\" value=\"false\""), std::string::npos);
  EXPECT_NE(files[8].content.find("Name[de]=VELK-Arbeitsordner\n"), std::string::npos);
  EXPECT_NE(files[8].content.find("Name[es]=Carpeta de trabajo de VELK\n"), std::string::npos);

  const std::string s = overlay_script("#!/bin/sh\nchromium\n", "#!/bin/sh\nconfine\n");
  EXPECT_TRUE(s.starts_with("set -e\nmkdir -p \"$(dirname '/etc/xdg/xfce4/xfconf/xfce-perchannel-xml/xfce4-panel.xml')\" && echo "));
  EXPECT_NE(s.find("| base64 -d > '/usr/local/bin/chromium' && chmod 755 '/usr/local/bin/chromium'\n"), std::string::npos);
  EXPECT_NE(s.find("rm -rf /home/velk/.config/xfce4/xfconf /home/velk/.config/xfce4/panel /home/velk/.cache/sessions\n"),
            std::string::npos);
  // The doubled backslashes leave \n in the script for the shell's printf to turn into line ends.
  EXPECT_TRUE(s.ends_with("printf 'VELK_IMAGE=linuxmint-22.3-xfce\\nVELK_IMAGE_REVISION=2\\n"
                          "VELK_BASE=ubuntu-base-24.04.5-base-amd64.tar.gz\\n' > /etc/velk-release\n"));
  EXPECT_NE(s.find("printf '#!/bin/sh\\nexit 101\\n' > /usr/sbin/policy-rc.d && chmod 755 /usr/sbin/policy-rc.d\n"),
            std::string::npos);
  EXPECT_EQ(syntax_errors(s), "");
  // The mark changes the release line alone; the rest of the script does not depend on it.
  const std::string debian = overlay_script("#!/bin/sh\nchromium\n", "#!/bin/sh\nconfine\n", kDebianMark);
  EXPECT_TRUE(debian.ends_with("printf 'VELK_IMAGE=debian-12-xfce\\nVELK_IMAGE_REVISION=2\\nVELK_BASE=debian-bookworm\\n' > "
                               "/etc/velk-release\n"));
}

TEST(Finish, ScriptLines) {
  // The whole script is compared, so order counts as well: time zone, machine id, D-Bus link, then
  // the user's folders.
  EXPECT_EQ(finish_script("Europe/Berlin"),
            "set -e\n"
            "if [ -e /usr/share/zoneinfo/'Europe/Berlin' ]; then ln -sf /usr/share/zoneinfo/'Europe/Berlin' "
            "/etc/localtime; echo 'Europe/Berlin' > /etc/timezone; fi\n"
            "[ -s /etc/machine-id ] || dbus-uuidgen > /etc/machine-id\n"
            "mkdir -p /var/lib/dbus && ln -sf /etc/machine-id /var/lib/dbus/machine-id\n" +
                as_user_line("mkdir -p /home/velk/workspace /home/velk/Desktop\n"));
  // The space makes the name unusable, so the complete time zone line is left out while the rest
  // remains.
  const std::string refused = finish_script("bad zone");
  EXPECT_EQ(refused.find("zoneinfo"), std::string::npos);
  EXPECT_NE(refused.find("velk_as_user /bin/sh -c 'mkdir -p /home/velk/workspace"), std::string::npos);
  EXPECT_EQ(refused.find("install -d -o"), std::string::npos) << "root never gives the home's names to the user";
}

}  // namespace
}  // namespace velk::sandbox_os
