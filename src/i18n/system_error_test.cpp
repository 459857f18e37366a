#include "i18n/system_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace velk::i18n {
namespace {

TEST(SystemError, EachErrorIsSaidInTheUsersWords) {
  struct Case {
    int err;
    std::string_view key;
    Lang lang;
    std::string_view text;
  };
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
  for (int err : {EPERM, EACCES, ENOENT, ENOSPC, EROFS, EEXIST, EISDIR, ENOTDIR, EBUSY, ENAMETOOLONG, EIO, EMFILE}) {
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
  std::error_code ec;
  (void)std::filesystem::file_size("/velk-no-such-folder/x", ec);
  ASSERT_TRUE(ec);
  EXPECT_EQ(system_error(ec), system_error(ec.value()));
  EXPECT_NE(system_error(ec), ec.message());
}

}  // namespace
}  // namespace velk::i18n
