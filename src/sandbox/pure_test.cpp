// The sandbox's rules that need no sandbox: paths, names, base64, the detection's reading.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "i18n/i18n.hpp"
#include "sandbox/detect.hpp"
#include "sandbox/files.hpp"
#include "sandbox/texts.hpp"

namespace velk::sandbox {
namespace {

// Sets the process-wide language before each test, because these tests compare error messages word
// for word. It is not set back afterwards.
class English : public ::testing::Test {
 protected:
  void SetUp() override { i18n::set_current_language(i18n::Lang::en); }
};

// Relative names land in the workspace, "~" and "$HOME" stand for /home/velk, and surrounding
// blanks, quotes and backticks are dropped. A trailing slash goes too, but a double slash inside
// the path stays.
TEST_F(English, ResolvePath) {
  struct Case {
    const char* in;
    const char* out;
  } ok[] = {{"notes.md", "/home/velk/workspace/notes.md"},
            {"~/Desktop/a.txt", "/home/velk/Desktop/a.txt"},
            {"$HOME/Desktop/a.txt", "/home/velk/Desktop/a.txt"},
            {"/tmp/x/", "/tmp/x"},
            {"`notes.md`", "/home/velk/workspace/notes.md"},
            {" \"'notes.md'\" ", "/home/velk/workspace/notes.md"},
            {"a//b", "/home/velk/workspace/a//b"},
            {"/home/velk/workspace/x", "/home/velk/workspace/x"}};
  for (const auto& c : ok) {
    auto r = resolve_path(c.in);
    // The streamed r.error() is evaluated only when the assertion fails, which is just when r
    // holds an error.
    ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error();
    EXPECT_EQ(*r, c.out) << c.in;
  }
  // Rejected are the bare roots, any "." or ".." segment, and "/home/velkx/a", which shows that
  // the home prefix must end at a segment boundary.
  for (const char* bad : {"~", "$HOME", "/home/velk", "/etc/passwd", "", "a/../b", "./a", "/tmp/", "/tmp", "~/..",
                          "/home/velkx/a", "..", "~/a/./b"}) {
    auto r = resolve_path(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    // The message quotes the input as it was typed, not a resolved form.
    EXPECT_EQ(r.error(), fmt::format("Invalid path '{}'. Use relative paths (they land in /home/velk/workspace), "
                                     "~/… (e.g. ~/Desktop/file.txt) or /tmp/….",
                                     bad));
  }
}

TEST_F(English, FolderRuleAndFileNames) {
  // Blanks around the folder and all its trailing slashes go. Unlike resolve_path, this rule
  // accepts /home/velk itself.
  EXPECT_EQ(check_sandbox_folder("  /home/velk/Desktop//  ").value(), "/home/velk/Desktop");
  EXPECT_EQ(check_sandbox_folder("/home/velk/").value(), "/home/velk");
  EXPECT_EQ(check_sandbox_folder("/home/velk/a//b").value(), "/home/velk/a//b");
  // /tmp is refused here although resolve_path takes files below it, and "home/velk" is not
  // completed from the workspace.
  for (const char* bad : {"/tmp", "   ", "/home/velk/../root", "/home/velk/./x", "/home/velkx", "home/velk", ""}) {
    auto r = check_sandbox_folder(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error(), "Invalid file name.");
  }
  // The slash becomes "_" and the leading dots go, so no part of the name can climb out of a
  // folder.
  EXPECT_EQ(clean_file_name("../x.sh"), "_x.sh");
  // A name of dots alone ends up empty; callers need a substitute, as stage_pending does with
  // "file".
  EXPECT_EQ(clean_file_name("..."), "");
  EXPECT_EQ(clean_file_name(" Bericht (v2)-final.pdf "), "Bericht (v2)-final.pdf");
  EXPECT_EQ(clean_file_name("a/b\\c;d$e"), "a_b_c_d_e");
  EXPECT_EQ(clean_file_name("Übersicht 文件.txt"), "Übersicht 文件.txt");
  EXPECT_EQ(clean_file_name("a\u2028b"), "a_b") << "a separator is no letter";
}

TEST(Base64, StrictDecoding) {
  EXPECT_EQ(decode_base64("").value(), "");
  EXPECT_EQ(decode_base64("aGk=").value(), "hi");
  // The length is given because the first byte is zero and would otherwise end the string at once.
  EXPECT_EQ(decode_base64("AAEC/w==").value(), std::string("\x00\x01\x02\xff", 4));
  // Messages give the symbol as a decimal byte value and its offset from 0: 61 is "=", 32 a blank,
  // 108 "l". In "aGl=" the "l" stands for 37, binary 100101, whose last two bits belong to no byte
  // and must be zero; "k" is 36, binary 100100, and passes. A lone "a" carries six bits, too few
  // for a byte, hence the length error.
  struct Case {
    const char* in;
    const char* error;
  } bad[] = {{"aGk", "Invalid padding"},
             {"aGk==", "Invalid padding"},
             {"a", "Invalid input length: 1"},
             {"aG=k", "Invalid symbol 61, offset 2."},
             {"aG k", "Invalid symbol 32, offset 2."},
             {"aGl=", "Invalid last symbol 108, offset 2."}};
  for (const auto& c : bad) {
    auto r = decode_base64(c.in);
    ASSERT_FALSE(r.has_value()) << c.in;
    EXPECT_EQ(r.error(), c.error) << c.in;
  }
}

TEST(Detection, ParseAndClassify) {
  auto current = parse_os_release(
      "ID=linuxmint\nPRETTY_NAME=\"Linux Mint 22.3\"\nEDITION=\"Xfce\"\nVELK_MARKER_BEGIN\nVELK_IMAGE_REVISION=2\n");
  // The comparison covers all fields of DistroCheck, so the empty name and debian being false are
  // checked as well.
  EXPECT_EQ(classify(current), (DistroCheck{DistroCheck::Kind::current, "", 2}));
  EXPECT_EQ(display_name(current), "Linux Mint 22.3 Xfce");
  EXPECT_EQ(phase_for(classify(current)), Phase::ready);

  // Single quotes, a carriage return at the line end and a plus sign before the number are all
  // accepted.
  auto outdated = parse_os_release("ID='linuxmint'\r\nVELK_MARKER_BEGIN\nVELK_IMAGE_REVISION=+1\n");
  EXPECT_EQ(classify(outdated), (DistroCheck{DistroCheck::Kind::outdated, "", 1}));
  EXPECT_EQ(phase_for(classify(outdated)), Phase::outdated);

  auto named = parse_os_release("ID=linuxmint\nPRETTY_NAME=Linux Mint 22.3 Xfce\nEDITION=Xfce\n");
  EXPECT_EQ(display_name(named), "Linux Mint 22.3 Xfce") << "the edition is not appended twice";
  EXPECT_EQ(classify(named).kind, DistroCheck::Kind::unversioned);

  auto ubuntu = parse_os_release("ID=ubuntu\nPRETTY_NAME=\"Ubuntu 24.04.3 LTS\"\nVELK_MARKER_BEGIN\nVELK_IMAGE_REVISION=3\n");
  // A revision does not rescue a foreign system: the 3 is dropped and the result reports 0.
  EXPECT_EQ(classify(ubuntu), (DistroCheck{DistroCheck::Kind::foreign, "Ubuntu 24.04.3 LTS", 0}));
  // With neither a name nor a marker, the bare Ubuntu ID counts as unversioned, not foreign.
  EXPECT_EQ(classify(parse_os_release("ID=ubuntu\n")).kind, DistroCheck::Kind::unversioned);

  auto bad_revision = parse_os_release("ID=linuxmint\nVELK_MARKER_BEGIN\nVELK_IMAGE_REVISION=abc\nVELK_IMAGE_REVISION=3\n");
  EXPECT_FALSE(bad_revision.revision.has_value()) << "the first line with the key decides";

  // The sandbox on the host's folders marks itself as the program's own.
  auto host = parse_os_release(
      "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\nVELK_MARKER_BEGIN\nVELK_IMAGE_REVISION=2\n"
      "VELK_BASE=host\n");
  // VELK_BASE=host together with a revision makes a Debian ID count as current.
  EXPECT_EQ(classify(host), (DistroCheck{DistroCheck::Kind::current, "", 2}));
  auto foreign_host = parse_os_release("ID=debian\nVELK_MARKER_BEGIN\nVELK_BASE=host\n");
  EXPECT_EQ(classify(foreign_host).kind, DistroCheck::Kind::foreign) << "no revision, no sandbox";
  // Empty text means foreign, not not_installed.
  EXPECT_EQ(classify(parse_os_release("")).kind, DistroCheck::Kind::foreign);

  // The Debian root: current with its marker, finished in place without one; a host-folder Debian
  // without a revision stays foreign (above).
  DistroCheck debian_current{DistroCheck::Kind::current, "", 2};
  // Set by hand because the flag defaults to false and takes part in the comparison.
  debian_current.debian = true;
  EXPECT_EQ(classify(parse_os_release("ID=debian\nVELK_MARKER_BEGIN\nVELK_IMAGE_REVISION=2\nVELK_BASE=debian-bookworm\n")),
            debian_current);
  DistroCheck debian_unfinished{DistroCheck::Kind::unversioned, "", 0};
  debian_unfinished.debian = true;
  EXPECT_EQ(classify(parse_os_release("PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n")), debian_unfinished);
  EXPECT_FALSE(classify(current).debian);
  EXPECT_FALSE(classify(host).debian) << "the host's folders are no Debian root of ours";
}

// text_in gets its language as an argument, so those checks do not depend on the current language.
TEST(Texts, LanguagesAndFallbacks) {
  EXPECT_EQ(text_in(i18n::Lang::de, "not_set_up", {"Debian 12"}),
            "Die VELK-Sandbox (Debian 12) ist nicht eingerichtet. Einstellungen → System → Sandbox einrichten.");
  EXPECT_EQ(text_in(i18n::Lang::fr, "not_set_up", {"Debian 12"}),
            "The VELK sandbox (Debian 12) is not set up. Settings → System → Set up the sandbox.")
      << "German or English only";
  EXPECT_EQ(text_in(i18n::Lang::zh, "upload_failed", {"x"}), "上传失败：x");
  EXPECT_EQ(text_in(i18n::Lang::en, "sandbox_downloading", {"50", "200"}),
            "Downloading the Ubuntu 24.04 base system (50 of 200 MB) …");
  // An unknown key comes back as its own text.
  EXPECT_EQ(text_in(i18n::Lang::en, "no_such_key"), "no_such_key");
  // error_text replaces the "WSL2" in a given message with the engine's name; status_text sends
  // its message through the same function.
  EXPECT_EQ(error_text("sandbox_importing", "Importing the sandbox into WSL2 …"),
            "Importing the sandbox into bubblewrap …")
      << "named after the Linux sandbox";
}

}  // namespace
}  // namespace velk::sandbox
