/*
 * Runs the generated mailbox lines in a real bash against temporary folders and compares the files
 * they leave with the bytes that went in. Payloads are base64-encoded here, decoded by the line
 * under test and read back from disk, so quoting, decoding and the final rename are exercised
 * together. The exact text of the line and the folder names are also compared directly.
 */
#include "team/mailbox.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <fstream>

#include "util/process.hpp"
#include "util/test_tempdir.hpp"

namespace velk::team {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string b64(std::string_view bytes) {
  // Base64 turns each group of 3 bytes, the last one padded, into 4 characters, and
  // EVP_EncodeBlock adds a terminating NUL: 4 bytes need 4 * 2 + 1 = 9. The resize to the returned
  // count, here 8, drops that NUL.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Runs the line in a real bash inside `cwd`; the exit code.
int run_bash(const std::string& line, const fs::path& cwd) {
  util::Command cmd{"bash", {"-c", line}, {}, cwd};
  auto out = util::run_with_timeout(cmd, std::nullopt, 10s);
  EXPECT_TRUE(out.has_value());
  return out ? out->code : -1;
}

// directory_iterator promises no order, so the paths are sorted by name before a test relies on
// their positions.
std::vector<fs::path> messages(const fs::path& folder) {
  std::vector<fs::path> out;
  for (auto& e : fs::directory_iterator(folder)) out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(MailboxLine, Template) {
  EXPECT_EQ(mailbox_write_script("/tmp/mb", "helper-1", "aGk="),
            "mkdir -p '/tmp/mb/helper-1' && m=$(date +%s%N) && printf %s 'aGk=' | base64 -d > '/tmp/mb/helper-1'/$m.part && "
            "mv '/tmp/mb/helper-1'/$m.part '/tmp/mb/helper-1'/$m.msg");
  EXPECT_EQ(shell_quote("it's"), "'it'\\''s'");
}

TEST(MailboxLine, DeliversExactBytesThroughBash) {
  util::testing::TempDir tmp;
  // Newlines and quotes, UTF-8 beside text a shell would expand, and an empty payload, which must
  // still give a file. The texts differ in byte length, so each gets its own root and the count of
  // one file holds.
  const std::string payloads[] = {"line one\nline \"two\"\n", "Grüße, 你好 $HOME `id`", ""};
  for (const auto& text : payloads) {
    fs::path root = tmp.path() / ("root" + std::to_string(text.size()));
    ASSERT_EQ(run_bash(mailbox_write_script(root.string(), "coordinator", b64(text)), tmp.path()), 0);
    auto files = messages(root / "coordinator");
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(read(files[0]), text);
    std::string name = files[0].filename().string();
    EXPECT_TRUE(name.ends_with(".msg"));
    EXPECT_EQ(name.size(), 19u + 4u);  // ten digits of seconds, nine of nanoseconds
  }
}

TEST(MailboxLine, OddNamesStayNamesAndRunNothing) {
  util::testing::TempDir tmp;
  // Unquoted, these names would run a command or break up the line; the root carries a space and
  // $HOME for the same reason.
  const std::string members[] = {"x'; touch pwned; '", "a b", "$(touch pwned2)", "semi;colon"};
  for (const auto& member : members) {
    std::string root = (tmp.path() / "mb $HOME").string();
    ASSERT_EQ(run_bash(mailbox_write_script(root, member, b64("m")), tmp.path()), 0) << member;
    auto files = messages(fs::path(root) / member);
    ASSERT_EQ(files.size(), 1u) << member;
    EXPECT_EQ(read(files[0]), "m");
  }
  // bash worked in the temporary folder, so a touch that ran would have left its file here.
  EXPECT_FALSE(fs::exists(tmp.path() / "pwned"));
  EXPECT_FALSE(fs::exists(tmp.path() / "pwned2"));
}

TEST(MailboxLine, NamesStayInsideTheRoot) {
  const std::pair<std::string, std::string> cases[] = {
      {"helper-2", "helper-2"}, {"../../etc", ".._.._etc"}, {"..", "_.."}, {".", "_."}, {"", "_"}, {"a/b", "a_b"}};
  for (const auto& [in, out] : cases) EXPECT_EQ(mailbox_name(in), out) << in;
  util::testing::TempDir tmp;
  std::string root = (tmp.path() / "mb").string();
  ASSERT_EQ(run_bash(mailbox_write_script(root, "../escaped", b64("x")), tmp.path()), 0);
  // With its slash kept, "../escaped" would have resolved to this sibling of the mailbox root.
  EXPECT_FALSE(fs::exists(tmp.path() / "escaped"));
  EXPECT_EQ(messages(fs::path(root) / ".._escaped").size(), 1u);
}

TEST(MailboxLine, TwoMessagesSortInWritingOrder) {
  util::testing::TempDir tmp;
  std::string root = (tmp.path() / "mb").string();
  ASSERT_EQ(run_bash(mailbox_write_script(root, "h", b64("first")) + "; " +
                         mailbox_write_script(root, "h", b64("second")),
                     tmp.path()),
            0);
  auto files = messages(fs::path(root) / "h");
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(read(files[0]), "first");
  EXPECT_EQ(read(files[1]), "second");
}

TEST(MailboxLine, FolderThatCannotBeMadeWritesNothing) {
  util::testing::TempDir tmp;
  // A plain file already holds the folder's name, so mkdir -p fails and the && chain stops before
  // the payload is written.
  std::ofstream(tmp.path() / "h") << "a plain file";
  EXPECT_NE(run_bash(mailbox_write_script(tmp.path().string(), "h", b64("x")), tmp.path()), 0);
  EXPECT_EQ(read(tmp.path() / "h"), "a plain file");
  std::size_t entries = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(tmp.path())) ++entries;
  EXPECT_EQ(entries, 1u);
}

}  // namespace
}  // namespace velk::team
