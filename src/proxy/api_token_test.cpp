/*
 * Runs the token functions against real files in a temporary folder and checks both the answer and
 * what is left on disk. The helpers write, read and stat the token file directly, so the
 * expectations do not rest on the functions under test. Several tests follow one path: put content
 * in place, call read_api_token, then compare the result with the file. The code under test keeps
 * tokens in a process-wide map keyed by path, so tests that change a file after a first read also
 * show that a kept token is dropped. The bearer header test needs no file.
 */
#include "proxy/api_token.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include "util/test_tempdir.hpp"

namespace velk::proxy {
namespace {

namespace fs = std::filesystem;

// Stricter than accepted_token, which also takes upper case: this is the form a newly made token
// has, so it tells a generated token from other content.
bool lower_hex_64(const std::string& t) {
  return t.size() == 64 && t.find_first_not_of("0123456789abcdef") == std::string::npos;
}

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Opening truncates an existing file in place, so its inode and permission bits stay as they were.
void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

unsigned mode_of(const fs::path& p) {
  // Zeroed first, so a failed stat yields mode 0, which cannot pass for 0600.
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

class ApiToken : public ::testing::Test {
 protected:
  util::testing::TempDir tmp;
  fs::path file() const { return tmp.path() / "local-api.token"; }
};

TEST_F(ApiToken, AMissingFileGetsANewTokenReadableByTheUserOnly) {
  auto token = read_api_token(tmp.path());
  ASSERT_TRUE(token) << token.error();
  EXPECT_TRUE(lower_hex_64(*token)) << *token;
  EXPECT_EQ(read(file()), *token);
  EXPECT_EQ(mode_of(file()), 0600u);
  // Read again: the same token, the file untouched.
  EXPECT_EQ(read_api_token(tmp.path()), *token);
  // Two generated tokens must differ; a constant generator would satisfy the format checks above.
  auto other = new_api_token();
  ASSERT_TRUE(other);
  EXPECT_NE(*other, *token);
}

// Each row goes through the length check and the hex check of accepted_token. The "not hex" row is
// 63 digits plus "g", 64 characters in all, so its length passes and the hex check alone refuses
// it.
TEST_F(ApiToken, AcceptsTheTokenAsStoredAndReplacesADamagedFile) {
  const std::string digits = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  std::string upper = digits;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* name;
    std::string content;
    std::optional<std::string> accepted;  // none: replaced
  } cases[] = {
      {"exact", digits, digits},
      {"with a line end", digits + "\n", digits},
      {"surrounded by blanks", "  " + digits + "\r\n ", digits},
      {"upper case", upper, upper},
      {"63 digits", digits.substr(1), std::nullopt},
      {"65 digits", digits + "a", std::nullopt},
      {"not hex", digits.substr(1) + "g", std::nullopt},
      {"empty", "", std::nullopt},
      {"binary", std::string("\0\xff", 2) + digits.substr(2), std::nullopt},
  };
  for (const auto& c : cases) {
    write(file(), c.content);
    // Widens the mode to 0744, so the 0600 expected after a replacement cannot be left over from
    // the previous row.
    fs::permissions(file(), fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read,
                    fs::perm_options::replace);
    auto token = read_api_token(tmp.path());
    ASSERT_TRUE(token) << c.name;
    if (c.accepted) {
      EXPECT_EQ(*token, *c.accepted) << c.name;
      // Compared with the raw content, not the token: a line end or blanks around an accepted
      // token must survive the read.
      EXPECT_EQ(read(file()), c.content) << c.name << ": an accepted file is left as it is";
    } else {
      EXPECT_TRUE(lower_hex_64(*token)) << c.name;
      EXPECT_EQ(read(file()), *token) << c.name;
      EXPECT_EQ(mode_of(file()), 0600u) << c.name << ": the new file is the user's alone";
    }
  }
}

TEST_F(ApiToken, RenewReplacesTheTokenAndAnUnwritableFolderIsAnError) {
  auto first = read_api_token(tmp.path());
  auto renewed = renew_api_token(tmp.path());
  ASSERT_TRUE(first && renewed);
  EXPECT_NE(*first, *renewed);
  EXPECT_EQ(read(file()), *renewed);
  // The first token may still be in the map here; the renewed file's different stamp makes this
  // read go back to the disk.
  EXPECT_EQ(read_api_token(tmp.path()), *renewed);

  // A "folder" that is a file cannot hold the token, whoever runs the test.
  write(tmp.path() / "plain", "x");
  // The token path becomes "plain/local-api.token", whose parent is no directory, so reading finds
  // nothing and writing the replacement fails.
  auto failed = read_api_token(tmp.path() / "plain");
  ASSERT_FALSE(failed);
  EXPECT_FALSE(failed.error().empty());
  EXPECT_FALSE(renew_api_token(tmp.path() / "plain"));
}

// Rewrites the file in its inode. Two writes within one tick of the file system's clock can carry
// the same times (a hand edit is never that quick), so it writes again until the times moved.
void rewrite_in_place(const fs::path& p, const std::string& text) {
  struct stat before {};
  ASSERT_EQ(::stat(p.c_str(), &before), 0);
  // Up to 2000 tries with a sleep of 1 ms or more after each, so a clock that never moves fails
  // the test after some seconds instead of hanging it.
  for (int i = 0; i < 2000; ++i) {
    write(p, text);
    struct stat after {};
    ASSERT_EQ(::stat(p.c_str(), &after), 0);
    // The same inode shows that this really is the in-place case and not a replacement.
    ASSERT_EQ(after.st_ino, before.st_ino);
    if (after.st_ctim.tv_sec != before.st_ctim.tv_sec || after.st_ctim.tv_nsec != before.st_ctim.tv_nsec) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  FAIL() << "the file's change time never moved";
}

// The token is kept between requests while its file stays as it is; any change is seen at once.
TEST_F(ApiToken, EveryChangeOfTheFileTakesEffectWithTheNextRead) {
  // All three are valid tokens of equal length, so the file size cannot give a change away; the
  // in-place row depends on the times alone.
  const std::string a(64, 'a'), b(64, 'b'), c(64, 'c');
  struct Case {
    const char* name;
    std::function<void()> change;
    std::optional<std::string> expected;  // none: a new token replaced the file
  } cases[] = {
      {"rewritten in place, same length", [&] { rewrite_in_place(file(), b); }, b},
      {"replaced by a rename", [&] {
         write(tmp.path() / "next", c);
         fs::rename(tmp.path() / "next", file());
       }, c},
      {"renewed", [&] { ASSERT_TRUE(renew_api_token(tmp.path())); }, std::nullopt},
      {"removed", [&] { fs::remove(file()); }, std::nullopt},
      {"damaged", [&] { write(file(), "x"); }, std::nullopt},
  };
  for (const auto& k : cases) {
    write(file(), a);
    ASSERT_EQ(read_api_token(tmp.path()), a) << k.name;
    // The first read stored the token with its stamp, and this one finds the stamp unchanged and
    // is answered from the map. The change below therefore meets a kept token.
    ASSERT_EQ(read_api_token(tmp.path()), a) << k.name << ": read again unchanged";
    k.change();
    auto token = read_api_token(tmp.path());
    ASSERT_TRUE(token) << k.name;
    if (k.expected) {
      EXPECT_EQ(*token, *k.expected) << k.name;
    } else {
      EXPECT_TRUE(lower_hex_64(*token)) << k.name;
      // The old token is itself 64 lower-case hex digits, so the format check alone would let a
      // stale answer through.
      EXPECT_NE(*token, a) << k.name;
    }
    EXPECT_EQ(accepted_token(read(file())), *token) << k.name << ": what the file holds";
  }
}

TEST_F(ApiToken, RequestsThatFindADamagedFileTogetherAllGetTheOneNewToken) {
  write(file(), "damaged");
  std::vector<std::string> seen(8);
  std::vector<std::thread> threads;
  // The vector has its full size before the threads start and each thread writes its own element,
  // so the results need no lock. A failed read becomes an empty string.
  for (std::size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back([&, i] { seen[i] = read_api_token(tmp.path()).value_or(""); });
  for (auto& t : threads) t.join();
  std::set<std::string> distinct(seen.begin(), seen.end());
  ASSERT_EQ(distinct.size(), 1u);
  // Had every read failed, the set would hold one empty string and pass the count; the comparison
  // with the file catches that.
  EXPECT_EQ(*distinct.begin(), read(file()));
}

// The server's trust test: a bearer that is not the stored token counts as no token.
TEST_F(ApiToken, OnlyTheStoredTokenIsPresented) {
  // The temporary string lives until the end of the full expression, so the view stays valid
  // during the call.
  EXPECT_FALSE(presents_api_token(std::string_view("Bearer " + std::string(64, 'a')), tmp.path()));
  EXPECT_FALSE(fs::exists(file())) << "the trust test writes no token";
  const auto token = read_api_token(tmp.path());
  ASSERT_TRUE(token);
  const std::string right = "Bearer " + *token, wrong = "Bearer " + std::string(64, 'a');
  EXPECT_TRUE(presents_api_token(std::string_view(right), tmp.path()));
  EXPECT_FALSE(presents_api_token(std::string_view(wrong), tmp.path()));
  EXPECT_FALSE(presents_api_token(std::nullopt, tmp.path()));
}

TEST(BearerToken, OnlyTheExactBearerFormCarriesTheToken) {
  // The upper-case start matters for the "lower-cased token" row: "abcdef" in place of "ABCDEF"
  // keeps the length at 64, so the byte comparison has to refuse it.
  const std::string token = "ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef0123456789";
  struct Case {
    const char* name;
    std::optional<std::string> header;
    bool matches;
  } cases[] = {
      {"bearer", "Bearer " + token, true},
      {"blanks around the token", "Bearer    " + token + "  \t", true},
      {"lower-case scheme", "bearer " + token, false},
      {"basic", "Basic " + token, false},
      {"bare token", token, false},
      {"no header", std::nullopt, false},
      {"empty", "", false},
      {"lower-cased token", "Bearer " + std::string("abcdef") + token.substr(6), false},
      {"a prefix of the token", "Bearer " + token.substr(0, 63), false},
      {"the token and more", "Bearer " + token + "0", false},
      {"a control byte", "Bearer " + token + "\x01", false},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> header;
    // The view points into the row's own string, which outlives the call.
    if (c.header) header = *c.header;
    EXPECT_EQ(bearer_matches(header, token), c.matches) << c.name;
  }
  // Both sides would be empty and of equal length here, so the early return for an empty expected
  // token decides.
  EXPECT_FALSE(bearer_matches(std::string_view("Bearer "), "")) << "an empty expected token never matches";
  EXPECT_EQ(presented_token(std::string_view("Bearer  abc ")), "abc");
}

}  // namespace
}  // namespace velk::proxy
