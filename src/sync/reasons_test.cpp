#include "sync/reasons.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace velk::sync {
namespace {

// The log's line for a path a run left behind is one German line for every reason a run gives:
// no English reason inside it, and no two reasons that read alike.
TEST(SyncReasons, EverySkipLineIsOneGermanLine) {
  std::set<std::string> german;
  for (std::string_view why : reason::all()) {
    const std::string line = skip_log_line("home", "a/b.txt", why);
    EXPECT_TRUE(line.starts_with("home: a/b.txt übersprungen: ")) << line;
    EXPECT_EQ(line.find(why), std::string::npos) << "the reason stayed English: " << line;
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    EXPECT_TRUE(german.insert(reason_in_german(why)).second) << "two reasons read alike: " << line;
  }
  // A reason given by the system or the cloud comes as it is; so does the rest after the prefix
  // of a cloud entry, which is said in German when it is one of the run's own.
  EXPECT_EQ(skip_log_line("notes", "x.md", "Permission denied"),
            "notes: x.md übersprungen: Permission denied");
  EXPECT_EQ(reason_in_german(std::string(reason::cloud_entry) + std::string(reason::bad_path)),
            "Cloud-Eintrag: " + reason_in_german(reason::bad_path));
  EXPECT_EQ(reason_in_german(std::string(reason::cloud_entry) + "no sha256"),
            "Cloud-Eintrag: no sha256");
  // A write into a version the run had set aside: where it was kept.
  EXPECT_EQ(late_write_log_line("home", "a/b.txt", "a/b.txt (Local)"),
            "home: a/b.txt nach dem Beiseitelegen noch beschrieben, behalten als a/b.txt (Local)");
  EXPECT_EQ(late_write_log_line("home", "a/b.txt", ""), "home: a/b.txt nach dem Beiseitelegen noch beschrieben, behalten");
  // A version that does not read as what it is: this computer's stays, the cloud's is not placed.
  EXPECT_EQ(damaged_log_line("chats", "c1.json", false, "not a chat"),
            "chats: c1.json ist beschädigt (not a chat) und bleibt, wo es ist; nicht gesendet");
  EXPECT_EQ(damaged_log_line("chats", "c2.json", true, "not a chat"),
            "chats: die Fassung der Cloud von c2.json ist beschädigt (not a chat); hier nicht abgelegt");
}

}  // namespace
}  // namespace velk::sync
