/*
 * Builds damage notices in memory and compares the sentences that damage_notice_text makes of
 * them, in several languages. The paths are plain strings that the text code only splits or
 * quotes, so the files they name need not exist. The tests switch the current language in i18n,
 * which outlives a single test, and the fixture puts it back to English afterwards. The project
 * test also depends on the project store, because the sentence names a project that is looked up
 * there.
 */
#include "core/damage_notices.hpp"

#include <gtest/gtest.h>

#include "i18n/i18n.hpp"

namespace velk::core {
namespace {

// Leaves restored at its default. damage_notice_text looks at that flag first and returns early
// when it is set, so the table below needs the default to be false.
events::Notice notice(std::string store, std::string file, std::string copy) {
  events::Notice n;
  n.id = "1";
  n.store = std::move(store);
  n.file = std::move(file);
  n.copy = std::move(copy);
  return n;
}

class DamageNoticeText : public ::testing::Test {
 protected:
  // Runs after a failed assertion too, so a failing row cannot leave its language to the next
  // test.
  void TearDown() override { i18n::set_current_language(i18n::Lang::en); }
};

// Covers the three endings: a copy at another path, an empty copy path (heartbeats), and a copy
// path equal to the file (paid_spend), which says that the file stayed where it was.
TEST_F(DamageNoticeText, SaysWhatCouldNotBeReadAndWhereTheCopyIsInTheUsersLanguage) {
  struct Case {
    events::Notice n;
    i18n::Lang lang;
    std::string text;
  };
  // The store picks the first sentence. rate_usage has no branch of its own and gets the general
  // text with the file name filled in. For settings no value is filled in, so "vault.enc" stands
  // in the translated text itself and does not follow the path in the row. The zh row expects its
  // two sentences without a space between them.
  const Case cases[] = {
      {notice("settings", "/h/.velk/vault.enc", "/h/.velk/vault.enc.unreadable"), i18n::Lang::en,
       "The settings could not be read (vault.enc). VELK started with its default settings. A copy of the file is "
       "kept at /h/.velk/vault.enc.unreadable."},
      {notice("settings", "/h/.velk/vault.enc", "/h/.velk/vault.enc.unreadable"), i18n::Lang::de,
       "Die Einstellungen konnten nicht gelesen werden (vault.enc). VELK hat mit den Standardeinstellungen begonnen. "
       "Eine Kopie der Datei liegt unter /h/.velk/vault.enc.unreadable."},
      {notice("chat", "/h/.velk/chats/c-1.json", "/h/.velk/damaged/chats/c-1.json"), i18n::Lang::en,
       "A chat could not be read and is missing from the list (c-1.json). A copy of the file is kept at "
       "/h/.velk/damaged/chats/c-1.json."},
      {notice("chat", "/h/.velk/chats/c-1.json", "/h/.velk/damaged/chats/c-1.json"), i18n::Lang::de,
       "Ein Chat konnte nicht gelesen werden und fehlt in der Liste (c-1.json). Eine Kopie der Datei liegt unter "
       "/h/.velk/damaged/chats/c-1.json."},
      {notice("code_session", "/s/ab.json", "/s/ab.json.damaged"), i18n::Lang::fr,
       "Une session de code n’a pas pu être lue et manque dans la liste (ab.json). Une copie du fichier est "
       "conservée dans /s/ab.json.damaged."},
      {notice("heartbeats", "/h/heartbeats.json", ""), i18n::Lang::en,
       "The heartbeat list could not be read (heartbeats.json); the heartbeats in it are not scheduled. No copy of "
       "the file could be made."},
      {notice("paid_spend", "/h/paid_spend.json", "/h/paid_spend.json"), i18n::Lang::de,
       "Die Aufzeichnung der bezahlten Ausgaben konnte nicht gelesen werden (paid_spend.json); die Ausgaben dieses "
       "Monats zählen wieder ab 0. Die Datei blieb unverändert unter /h/paid_spend.json."},
      {notice("rate_usage", "/h/rate_usage.json", "/h/rate_usage.json.damaged-5"), i18n::Lang::en,
       "The file rate_usage.json could not be read; VELK goes on without what it held. A copy of the file is kept "
       "at /h/rate_usage.json.damaged-5."},
      {notice("trusted_folders", "/h/code/trusted.json", "/h/code/trusted.json.damaged"), i18n::Lang::en,
       "The list of trusted code folders could not be read (trusted.json); VELK asks again before it trusts a "
       "folder. A copy of the file is kept at /h/code/trusted.json.damaged."},
      {notice("cloud_link", "/h/.velk/cloud.json", "/h/.velk/cloud.json.damaged"), i18n::Lang::en,
       "This computer's link to VELK Cloud could not be read (cloud.json): this computer is signed out of VELK Cloud "
       "until you sign in again. A copy of the file is kept at /h/.velk/cloud.json.damaged."},
      {notice("cloud_link", "/h/.velk/cloud.json", "/h/.velk/cloud.json.damaged"), i18n::Lang::fr,
       "Le lien de cet ordinateur avec VELK Cloud n’a pas pu être lu (cloud.json) : cet ordinateur est déconnecté de "
       "VELK Cloud jusqu’à ce que vous vous reconnectiez. Une copie du fichier est conservée dans "
       "/h/.velk/cloud.json.damaged."},
      {notice("mesh_receipts", "/h/mesh-receipts.json", "/h/mesh-receipts.json.damaged-5"), i18n::Lang::zh,
       "无法读取 Poolnet 收据（mesh-receipts.json）；VELK 将在没有它们的情况下继续。文件的副本保存在 "
       "/h/mesh-receipts.json.damaged-5。"},
  };
  for (const Case& c : cases) {
    // Must come before the call below: the words are looked up when the text is built, not when
    // the notice is made.
    i18n::set_current_language(c.lang);
    // The rows share this one check, so the message names the store and language of the row that
    // failed.
    EXPECT_EQ(damage_notice_text(c.n), c.text) << c.n.store << " in " << i18n::code(c.lang);
  }
}

// A notice whose file got its good copy back from the cloud says so, whatever the store.
TEST_F(DamageNoticeText, SaysTheFileWasRestoredOnceItsGoodCopyIsBack) {
  // Takes the notice by value and hands back the changed copy.
  auto restored = [](events::Notice n) {
    n.restored = true;
    return n;
  };
  // Both notices carry a copy path, yet the expected sentences name no copy: a restored notice
  // returns before the store or the copy is looked at. Only the last part of the path is shown, so
  // /h/.velk/chats/c1.json gives c1.json.
  const auto chat = restored(notice("chat", "/h/.velk/chats/c1.json", "/h/.velk/damaged/chats/c1.json"));
  const auto beats = restored(notice("heartbeats", "/h/heartbeats.json", "/h/heartbeats.json.damaged"));
  i18n::set_current_language(i18n::Lang::en);
  EXPECT_EQ(damage_notice_text(chat), "c1.json was restored from the cloud.");
  EXPECT_EQ(damage_notice_text(beats), "heartbeats.json was restored from the cloud.");
  // The same notice object now gives a German sentence, as it stores no text of its own.
  i18n::set_current_language(i18n::Lang::de);
  EXPECT_EQ(damage_notice_text(chat), "c1.json wurde aus der Cloud wiederhergestellt.");
  i18n::set_current_language(i18n::Lang::zh);
  EXPECT_EQ(damage_notice_text(beats), "heartbeats.json 已从云端恢复。");
}

// The project's name comes from the store, or is the default id when the store has no such
// project. The test therefore checks the words before and after the name and leaves the name open.
TEST_F(DamageNoticeText, NamesTheProjectThatIsLeft) {
  i18n::set_current_language(i18n::Lang::en);
  const std::string text = damage_notice_text(notice("projects", "/h/projects.json", "/h/projects.json.unreadable"));
  // rfind with position 0 can match only at the very start, which makes this a prefix check.
  EXPECT_EQ(text.rfind("The project list could not be read (projects.json); only the project “", 0), 0u) << text;
  EXPECT_NE(text.find("” is left. A copy of the file is kept at /h/projects.json.unreadable."), std::string::npos)
      << text;
}

}  // namespace
}  // namespace velk::core
