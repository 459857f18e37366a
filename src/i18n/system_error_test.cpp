/*
 * Checks the path from errno value to key to sentence, first with a fixed table and then across
 * all languages, and finally with real failures provoked on disk. The last test changes two things
 * the process shares: the current language, which it restores, and util's failure wording, which
 * stays registered.
 */
#include "i18n/system_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <unistd.h>

#include "util/atomic_write.hpp"

namespace velk::i18n {
namespace {

TEST(SystemError, EachErrorIsSaidInTheUsersWords) {
  struct Case {
    int err;
    std::string_view key;
    Lang lang;
    std::string_view text;
  };
  // Errors that share a key must share a sentence, as EEXIST and ENOTEMPTY do. The last two rows
  // have no words of their own and so carry strerror's text and the number; 104 and 11 are the
  // Linux values, which ties these rows to that platform.
  const Case cases[] = {
      {EPERM, "sys_no_access", Lang::en, "The system refused access to the file or folder."},
      {EPERM, "sys_no_access", Lang::de, "Das System verweigert den Zugriff auf die Datei oder den Ordner."},
      {EACCES, "sys_no_access", Lang::fr, "Le système a refusé l’accès au fichier ou au dossier."},
      {ENOENT, "sys_not_found", Lang::es, "El archivo o la carpeta no existe (o ya no existe)."},
      {ENOENT, "sys_not_found", Lang::it, "Il file o la cartella non esiste (più)."},
      {ENOSPC, "sys_disk_full", Lang::zh, "磁盘已满。"},
      {EDQUOT, "sys_disk_full", Lang::de, "Auf dem Datenträger ist kein Platz mehr frei."},
      {EROFS, "sys_read_only", Lang::en, "The file system is read-only."},
      {EEXIST, "sys_exists", Lang::en, "A file or folder of that name exists already."},
      {ENOTEMPTY, "sys_exists", Lang::en, "A file or folder of that name exists already."},
      {EISDIR, "sys_is_folder", Lang::fr, "C’est un dossier, pas un fichier."},
      {ENOTDIR, "sys_not_folder", Lang::en, "Part of the path is a file, not a folder."},
      {EBUSY, "sys_busy", Lang::it, "Il file o la cartella è in uso in questo momento."},
      {ENAMETOOLONG, "sys_name_too_long", Lang::es, "El nombre es demasiado largo."},
      {EIO, "sys_io", Lang::en, "The disk could not be read or written (input/output error)."},
      {EMFILE, "sys_too_many_open", Lang::de, "Es sind zu viele Dateien geöffnet."},
      {ECONNREFUSED, "sys_refused", Lang::fr, "La connexion a été refusée."},
      {ETIMEDOUT, "sys_timed_out", Lang::zh, "连接超时。"},
      {EHOSTUNREACH, "sys_unreachable", Lang::it, "L’indirizzo non è raggiungibile."},
      {ENETUNREACH, "sys_unreachable", Lang::es, "No se puede llegar a la dirección."},
      {ECONNRESET, "sys_other", Lang::en, "The system reported an error: Connection reset by peer (104)"},
      {EAGAIN, "sys_other", Lang::de, "Das System meldet einen Fehler: Resource temporarily unavailable (11)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(code(c.lang)) + " " + std::to_string(c.err));
    EXPECT_EQ(system_error_key(c.err), c.key);
    EXPECT_EQ(system_error(c.err, c.lang), c.text);
  }
}

TEST(SystemError, EveryKeyHasAllSixTextsAndNoneIsTheCLibrarysEnglish) {
  // Holds only errors with a sentence of their own. One that maps to sys_other, such as
  // ECONNRESET, would fail the strerror check below, because its text quotes the system's words on
  // purpose.
  for (int err : {EPERM, EACCES, ENOENT, ENOSPC, EROFS, EEXIST, EISDIR, ENOTDIR, EBUSY, ENAMETOOLONG, EIO, EMFILE,
                  ECONNREFUSED, ETIMEDOUT, EHOSTUNREACH}) {
    for (Lang lang : kAllLanguages) {
      std::string said = system_error(err, lang);
      SCOPED_TRACE(std::string(code(lang)) + " " + said);
      EXPECT_FALSE(said.empty());
      EXPECT_EQ(said.find("os error"), std::string::npos);
      EXPECT_EQ(said.find(std::strerror(err)), std::string::npos);
    }
  }
}

TEST(SystemError, AFilesystemErrorCodeIsSaidTheSameWay) {
  // The overload taking an error code reports the missing file through ec instead of throwing.
  std::error_code ec;
  (void)std::filesystem::file_size("/velk-no-such-folder/x", ec);
  ASSERT_TRUE(ec);
  EXPECT_EQ(system_error(ec), system_error(ec.value()));
  // Guards against the overload simply passing on the library's own message, which the comparison
  // above would not explain.
  EXPECT_NE(system_error(ec), ec.message());
}

TEST(SystemError, AFailedAtomicWriteNamesTheFileInTheUsersLanguage) {
  namespace fs = std::filesystem;
  // The process id keeps test runs going on at the same time out of each other's folder.
  const fs::path dir = fs::temp_directory_path() / ("velk-write-failure-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  // The target is itself a folder with a file in it, so a new file cannot be renamed over it and
  // the write fails with EISDIR.
  fs::create_directories(dir / "chat.json");
  std::ofstream(dir / "chat.json" / "inside") << "kept";
  // The parent folder "gone" is not created, which makes the write fail with ENOENT.
  const fs::path missing = dir / "gone" / "notes.md";
  // Has to run before the first write below, since the expected sentences are those of
  // write_failure.
  use_write_failure_words();
  struct Case {
    Lang lang;
    fs::path target;
    std::string said;
  };
  // The reasons name their language explicitly because this table is built before the loop
  // switches the current one.
  const Case cases[] = {
      {Lang::fr, dir / "chat.json", "Impossible d’enregistrer " + (dir / "chat.json").string() + " : " + system_error(EISDIR, Lang::fr)},
      {Lang::de, dir / "chat.json", (dir / "chat.json").string() + " konnte nicht gespeichert werden: Das ist ein Ordner, keine Datei."},
      {Lang::zh, missing, "无法保存 " + missing.string() + "：" + system_error(ENOENT, Lang::zh)},
      {Lang::en, missing, missing.string() + " could not be saved: " + system_error(ENOENT, Lang::en)},
  };
  const Lang before = current_language();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(code(c.lang)) + " " + c.target.string());
    set_current_language(c.lang);
    auto written = util::write_atomic(c.target, "new");
    // error() may only be read when there is no value, so a write that succeeds must end the test
    // here.
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error(), c.said);
    // The temporary file's name stays out of what the user reads.
    EXPECT_EQ(written.error().find(".tmp"), std::string::npos);
  }
  set_current_language(Lang::en);
  // Calls write_failure directly, as a failed sync is hard to provoke on a real disk. rfind with
  // position 0 tries only the start of the text, so this checks the prefix and leaves the reason
  // after it open.
  EXPECT_EQ(write_failure("sync folder", "/d/a.json", EIO).rfind("/d/a.json was saved but may not have reached the disk yet: ", 0), 0u)
      << write_failure("sync folder", "/d/a.json", EIO);
  set_current_language(before);
  // The failed write must leave what stood at the target untouched.
  std::ifstream kept(dir / "chat.json" / "inside");
  std::string inside;
  kept >> inside;
  EXPECT_EQ(inside, "kept");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace velk::i18n
