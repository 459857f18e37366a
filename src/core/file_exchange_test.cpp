/*
 * Checks the two gates of file exchange: which sandbox paths are accepted and in what form, and
 * whether the setting lets the exchange happen. Refusals are compared with the exact text the user
 * reads, so each test picks the interface language before that text is made. The language is
 * shared by the whole process, so both tests set it back to English at the end.
 */
#include "core/file_exchange.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/app_state.hpp"
#include "i18n/i18n.hpp"
#include "util/test_tempdir.hpp"
#include "vault/vault.hpp"

namespace velk::core {
namespace {

TEST(FileExchange, SandboxPathsStayInTheHome) {
  i18n::set_current_language(i18n::Lang::en);
  struct Case {
    std::string in;
    std::optional<std::string> out;
  };
  // The inner "//" in "/home/velk//a" stays, since only trailing slashes are cut. "/home/velkx"
  // begins with the home's text but is a sibling, so a plain prefix test would wrongly accept it.
  const Case cases[] = {
      {"/home/velk/", "/home/velk"},
      {"/home/velk", "/home/velk"},
      {"  /home/velk/work/a.txt \t", "/home/velk/work/a.txt"},
      {"/home/velk//a", "/home/velk//a"},
      {"/home/velk/dir///", "/home/velk/dir"},
      {"/home/velk/../x", std::nullopt},
      {"/home/velk/./x", std::nullopt},
      {"/home/velk/a/..", std::nullopt},
      {"/home/velkx", std::nullopt},
      {"/home/other", std::nullopt},
      {"work/a.txt", std::nullopt},
      {"", std::nullopt},
      {"/", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = check_file_name(c.in);
    if (c.out) {
      ASSERT_TRUE(got) << c.in;
      EXPECT_EQ(*got, *c.out) << c.in;
    } else {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error(), "Invalid file name.") << c.in;
    }
  }
  i18n::set_current_language(i18n::Lang::zh);
  EXPECT_EQ(check_file_name("x").error(), "文件名无效。");
  i18n::set_current_language(i18n::Lang::en);
}

TEST(FileExchange, FollowsTheSetting) {
  util::testing::TempDir home;
  vault::OpenOptions options;
  options.data_dir = home.path() / ".velk";
  AppState state(vault::Vault::open(options));
  // A newly opened vault has the exchange switched on.
  EXPECT_TRUE(ensure_file_exchange(state));
  auto s = vault::read_settings(state.vault);
  s.desktop_file_exchange = false;
  ASSERT_TRUE(vault::write_settings(state.vault, s));
  i18n::set_current_language(i18n::Lang::de);
  auto refused = ensure_file_exchange(state);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Der Dateiaustausch mit dem Live-Desktop ist in den Einstellungen ausgeschaltet.");
  i18n::set_current_language(i18n::Lang::en);
}

}  // namespace
}  // namespace velk::core
