/*
 * Exercises staging against real files in a temporary folder that serves as the workspace. The
 * first tests take the pure helpers alone: the line diff, the JSON form and the path checks. The
 * later ones follow a file from being staged, through the list, to export or rejection, and then
 * look both at the returned record and at what lies on disk. A Staging keeps its entries between
 * calls, so the counts and ids checked within a test depend on the order of the calls before them.
 * Refusal texts are localized, so a language is set before they are compared.
 */
#include "diff_guard/staging.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <iterator>
#include <thread>

#include "i18n/i18n.hpp"
#include "util/test_tempdir.hpp"

namespace velk::diff_guard {
namespace {

// Binary mode lets zero bytes and line endings through unchanged. A file that cannot be opened
// reads as an empty string, so a missing export shows up as a content mismatch and not as an error
// of its own.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(DiffLines, ComparesLineByLine) {
  struct Case {
    std::string old_text, new_text;
    std::vector<DiffLine> expected;
  };
  const Case cases[] = {
      {"a\nb\n", "a\nc\n",
       {{"equal", "a", 1, 1}, {"delete", "b", 2, std::nullopt}, {"insert", "c", std::nullopt, 2}}},
      {"x\r\n", "x\n", {{"equal", "x", 1, 1}}},
      {"", "one\ntwo", {{"insert", "one", std::nullopt, 1}, {"insert", "two", std::nullopt, 2}}},
      {"a\nb\nc\n", "a\nc\n", {{"equal", "a", 1, 1}, {"delete", "b", 2, std::nullopt}, {"equal", "c", 3, 2}}},
  };
  for (const Case& c : cases) EXPECT_EQ(diff_lines(c.old_text, c.new_text), c.expected) << c.old_text;
}

TEST(StagedFileValue, KeepsTheWindowsKeysInOrderWithNulls) {
  StagedFile f;
  f.id = "stage-1";
  f.filename = "a.txt";
  f.diff_lines = diff_lines("a\nb\n", "a\nc\n");
  // Filled so that a visitor that also wrote the raw bytes would add a seventeenth key and fail
  // the comparison below.
  f.raw = "hidden";
  auto v = staged_file_to_value(f);
  std::vector<std::string> keys;
  // Order counts here: a JSON object with sorted keys would begin with "block_reason" instead of
  // "id".
  for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "filename", "relative_path", "extension", "size_bytes", "timestamp",
                                            "is_new", "is_blocked", "block_reason", "is_binary", "preview_snippet",
                                            "old_content", "new_content", "diff_lines", "lines_added",
                                            "lines_removed"}));
  EXPECT_TRUE(v["block_reason"].is_null());
  EXPECT_TRUE(v["diff_lines"][1]["new_line_num"].is_null());
  EXPECT_EQ(v["diff_lines"][2]["new_line_num"], 2);
}

TEST(RelativePath, RefusesWhatWouldLeaveTheWorkspace) {
  i18n::set_current_language(i18n::Lang::en);
  EXPECT_EQ(check_relative_path(""), "The target path must not be empty.");
  EXPECT_NE(check_relative_path("/etc/passwd")->find("absolute path “/etc/passwd”"), std::string::npos);
  EXPECT_NE(check_relative_path("a/../../x")->find("contains “..”"), std::string::npos);
  // The explicit length 7 keeps the characters after the NUL, which a plain literal would lose.
  // 256 is one byte past the limit, and the 300-byte name below "d/" shows that the limit is
  // applied to a part deeper in the path as well.
  for (const std::string bad : {std::string("a\0b.txt", 7), std::string(256, 'x'), "d/" + std::string(300, 'y')})
    EXPECT_TRUE(check_relative_path(bad)) << bad.size();
  for (const char* good : {"a.zip", "dir/sub/file.txt", "CON", "a/nul.txt", "dot.", "x?y", "a /b"})
    EXPECT_FALSE(check_relative_path(good)) << good;
}

TEST(Staging, ListsNewestFirstExportsAndRejects) {
  util::testing::TempDir dir;
  Staging staging;
  i18n::set_current_language(i18n::Lang::en);
  EXPECT_TRUE(staging.list().empty());
  // Auto-approval is off, so staged files stay in the list until the test decides about them.
  StageOptions options{dir.path(), {".exe"}, false};
  StagedFile first = *stage_files(staging, "one.zip", std::string("PK\0\1", 4), options);
  // The list is ordered by timestamp and equal stamps keep their order. Without a pause two files
  // could share a stamp, and the older one would then stand first.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  StagedFile second = *stage_files(staging, "two.zip", std::string("PK\0\2", 4), options);
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // The upper-case ending still matches the entry ".exe". Staging a blocked file succeeds and
  // lists it; the block takes effect at export.
  StagedFile blocked = *stage_files(staging, "tool.EXE", "MZ", options);
  auto listed = staging.list();
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0].id, blocked.id);
  EXPECT_EQ(listed[2].id, first.id);
  EXPECT_TRUE(first.is_new && first.is_binary && !first.is_blocked);
  EXPECT_EQ(first.id.rfind("stage-", 0), 0u);

  auto refused = staging.export_staged(blocked.id, dir.path());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "Security block: “tool.EXE” is a blocked file type and will not be copied to this computer.");
  EXPECT_EQ(staging.list().size(), 3u);

  std::promise<bool> decision;
  // The future has to be taken before the promise is moved into add(), since a moved-from promise
  // has no shared state left to hand one out.
  auto answer = decision.get_future();
  StagedFile waiting;
  waiting.id = "stage-w";
  waiting.filename = "w.txt";
  waiting.relative_path = "sub/w.txt";
  waiting.new_content = "hello";
  waiting.timestamp = "0";
  staging.add(waiting, std::move(decision));
  auto exported = staging.export_staged("stage-w", dir.path());
  ASSERT_TRUE(exported) << exported.error();
  // The test never creates "sub", so the export has to make the missing folders of the target path
  // itself.
  EXPECT_EQ(slurp(dir.path() / "sub" / "w.txt"), "hello");
  // get() waits for an answer, so an export that left the promise unanswered but alive would hang
  // here and not fail.
  EXPECT_TRUE(answer.get());
  EXPECT_NE(exported->message.find("“w.txt” was reviewed and copied to"), std::string::npos);
  auto again = staging.export_staged("stage-w", dir.path());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "The file stage-w is no longer waiting for approval.");

  EXPECT_TRUE(staging.reject(second.id));
  EXPECT_FALSE(staging.reject(second.id));
  // Left are the first zip and the blocked tool: three staged, "w.txt" added and exported, the
  // second zip rejected.
  EXPECT_EQ(staging.list().size(), 2u);
}

// The agent writes a file and then shares it: the user is asked once, about the newest content,
// and the one decision answers every task that waits on that place.
TEST(Staging, AFileStagedAgainForTheSamePlaceIsListedOnce) {
  util::testing::TempDir dir;
  i18n::set_current_language(i18n::Lang::en);
  Staging staging;
  StageOptions options{dir.path(), {}, false};
  std::promise<bool> first_answer, second_answer;
  auto first_decided = first_answer.get_future();
  auto second_decided = second_answer.get_future();
  // build_staged only makes the record. It is used here because stage_text has no parameter for a
  // promise, while add() takes one.
  StagedFile first = *build_staged("notes/report.md", "# Draft\n", options);
  staging.add(first, std::move(first_answer));
  StagedFile other = *stage_text(staging, "notes/other.md", "other\n", options);
  StagedFile second = *build_staged("notes/report.md", "# Report\n", options);
  staging.add(second, std::move(second_answer));

  auto listed = staging.list();
  // Three records went in, but the second report has the relative path of the first and took its
  // place.
  ASSERT_EQ(listed.size(), 2u);
  std::vector<std::string> ids;
  for (const auto& f : listed) ids.push_back(f.id);
  // Membership is checked, not position: these files are staged without a pause, so their
  // timestamps may be equal.
  EXPECT_NE(std::find(ids.begin(), ids.end(), second.id), ids.end());
  EXPECT_NE(std::find(ids.begin(), ids.end(), other.id), ids.end());
  EXPECT_EQ(std::find(ids.begin(), ids.end(), first.id), ids.end());

  // The replaced id is no longer waiting; the newest one exports its own content.
  EXPECT_FALSE(staging.export_staged(first.id, dir.path()));
  ASSERT_TRUE(staging.export_staged(second.id, dir.path()));
  EXPECT_EQ(slurp(dir.path() / "notes" / "report.md"), "# Report\n");
  // A zero wait asks whether the answer is there without blocking. The first promise was handed
  // over with a record that has since been replaced, yet it must get the same true as the second.
  ASSERT_EQ(first_decided.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  ASSERT_EQ(second_decided.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_TRUE(first_decided.get());
  EXPECT_TRUE(second_decided.get());
  ASSERT_EQ(staging.list().size(), 1u);
  EXPECT_EQ(staging.list()[0].id, other.id);
}

TEST(Staging, TraversalIsRefusedAndNothingWritten) {
  util::testing::TempDir dir;
  Staging staging;
  i18n::set_current_language(i18n::Lang::en);
  StagedFile f;
  f.id = "stage-t";
  f.relative_path = "../escape.txt";
  f.new_content = "x";
  // The record goes in by hand, past the path check that stage_text makes, so the refusal has to
  // come from export_staged itself.
  staging.add(f);
  // With "ws" as the workspace, "../escape.txt" would land directly in the temporary folder, which
  // is where the existence check below looks.
  auto r = staging.export_staged("stage-t", dir.path() / "ws");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("contains “..”"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "escape.txt"));
  EXPECT_EQ(staging.list().size(), 1u);
}

TEST(RelativePath, SanitizedOrRefusedByTheFirstBadPart) {
  i18n::set_current_language(i18n::Lang::en);
  // Backslashes, "." parts, doubled and trailing separators and outer blanks all reduce to one
  // form. Blanks inside the path are kept, as "name /x" further down shows.
  for (const char* good : {"docs/report.txt", "docs\\report.txt", "./docs//report.txt/", "  docs/report.txt "})
    EXPECT_EQ(sanitize_relative_path(good), "docs/report.txt") << good;
  struct Case {
    const char* path;
    const char* starts;
  };
  // "./." has no part left once the dots are dropped, so it counts as empty. "a/../b" would stay
  // inside the workspace but is refused all the same: ".." is not resolved.
  const Case refused[] = {
      {"", "The target path must not be empty."},
      {"./.", "The target path must not be empty."},
      {"/etc/passwd", "Security block: the absolute path “/etc/passwd”"},
      {"//host/share/x", "Security block: the absolute path"},
      {"../x", "Security block: the path “../x” contains “..”"},
      {"a/../b", "Security block: the path “a/../b” contains"},
      {"../CON", "Security block: the path “../CON” contains"},
  };
  for (const Case& c : refused) {
    auto r = sanitize_relative_path(c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().rfind(c.starts, 0), 0u) << c.path << " → " << r.error();
  }
  // What no Linux file name can be is refused with its reason, in the user's language.
  const std::string nul("notes/a\0b.txt", 13);
  // Exactly the longest name allowed, which passes further down. One more "x" makes 256 bytes and
  // is refused, alone or below "d/".
  const std::string longest(255, 'n');
  struct Reason {
    i18n::Lang lang;
    std::string path;
    std::string error;
  };
  const Reason reasons[] = {
      {i18n::Lang::en, nul,
       "Security block: “" + nul + "” is not a valid file name on this computer: it contains a NUL character, which no "
       "Linux file name can hold."},
      {i18n::Lang::de, nul,
       "Sicherheitssperre: „" + nul + "“ ist auf diesem Computer kein gültiger Dateiname: er enthält ein NUL-Zeichen, "
       "das kein Linux-Dateiname enthalten kann."},
      {i18n::Lang::en, "d/" + longest + "x",
       "Security block: “d/" + longest + "x” is not a valid file name on this computer: a name in it is longer than "
       "255 bytes, the most the target folder holds."},
      {i18n::Lang::fr, longest + "x",
       "Blocage de sécurité : « " + longest + "x » n’est pas un nom de fichier valide sur cet ordinateur : un nom "
       "qu’il contient dépasse 255 octets, le maximum que le dossier cible accepte."},
  };
  for (const Reason& r : reasons) {
    i18n::set_current_language(r.lang);
    EXPECT_EQ(sanitize_relative_path(r.path), std::unexpected(r.error)) << r.path.size();
  }
  // The loop above ends in French, and the setting outlasts it.
  i18n::set_current_language(i18n::Lang::en);
  // Every other name Linux holds is kept as it is: the Windows rules have no say here.
  for (const char* name : {"notes 12:30.txt", "draft.", "aux.c", "CON", "a:b.txt", "C:x", "what?.txt", "name /x",
                           "a\tb", "x\xc2\x85y", "com1.log", "CON/x", ".env"})
    EXPECT_EQ(sanitize_relative_path(name), name) << name;
  EXPECT_EQ(sanitize_relative_path(longest), longest);
  // On Linux "C:" is an ordinary folder name, so this path is relative and passes unchanged.
  EXPECT_EQ(sanitize_relative_path("C:/Windows/x"), "C:/Windows/x");
}

TEST(Staging, TextsDiffsBlacklistAndBinaries) {
  util::testing::TempDir dir;
  i18n::set_current_language(i18n::Lang::en);
  Staging staging;
  StageOptions options{dir.path(), {".exe", "passwords.txt"}, false};
  auto plan = stage_text(staging, "notes/plan.md", "a\nb\n", options);
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_TRUE(plan->is_new);
  EXPECT_EQ(plan->extension, ".md");
  EXPECT_EQ(plan->lines_added, 2u);
  EXPECT_EQ(plan->lines_removed, 0u);
  EXPECT_EQ(plan->preview_snippet, "a\nb");
  // Six characters of "stage-" and eight more, so the id does not hold a full 36-character UUID.
  EXPECT_EQ(plan->id.size(), 14u);

  // The unnamed stream is destroyed at the end of this statement, which writes the text out and
  // closes the file before staging reads it as the old version.
  std::ofstream(dir.path() / "old.txt") << "a\nb\n";
  auto over = stage_text(staging, "old.txt", "a\nc\n", options);
  ASSERT_TRUE(over);
  EXPECT_FALSE(over->is_new);
  EXPECT_EQ(over->old_content, "a\nb\n");
  EXPECT_EQ(over->diff_lines, (std::vector<DiffLine>{{"equal", "a", 1, 1}, {"delete", "b", 2, std::nullopt},
                                                     {"insert", "c", std::nullopt, 2}}));
  EXPECT_TRUE(stage_text(staging, "old-passwords.txt", "x", options)->is_blocked) << "an entry without a dot is an ending";
  EXPECT_FALSE(stage_text(staging, "passwords.txt.bak", "x", options)->is_blocked);
  EXPECT_FALSE(stage_text(staging, "../x", "x", options)) << "a bad path is refused at staging";
  // The content is plain text, but the ".pdf" name gets a placeholder with the byte count in place
  // of a preview.
  auto pdf = stage_text(staging, "slides.pdf", "12345", options);
  EXPECT_EQ(pdf->preview_snippet, "[Binary/Document payload for slides.pdf (.pdf) - 5 bytes]");

  // 2 MiB is 2 * 1024 * 1024 = 2,097,152 bytes, and that size still counts as text. The "huge.txt"
  // case below is one byte longer and becomes binary.
  const std::string limit(2'097'152, 'x');
  EXPECT_FALSE(stage_files(staging, "big.txt", limit, options)->is_binary);
  struct Bytes {
    const char* name;
    std::string bytes;
  };
  // One case for each way to be binary: a zero byte, bytes that are not valid UTF-8, and too great
  // a length.
  for (const Bytes& b : {Bytes{"zero.dat", std::string("a\0b", 3)}, Bytes{"bad.txt", "\xff\xfe"},
                         Bytes{"huge.txt", limit + "y"}}) {
    auto staged = stage_files(staging, b.name, b.bytes, options);
    ASSERT_TRUE(staged) << b.name;
    EXPECT_TRUE(staged->is_binary) << b.name;
    EXPECT_EQ(staged->size_bytes, b.bytes.size());
    EXPECT_TRUE(staged->preview_snippet.empty() && staged->diff_lines.empty() && staged->new_content.empty());
  }
  // list() returns copies, so the iterator and its id stay valid while the export removes the
  // entry from the staging.
  auto zero = staging.list();
  auto it = std::find_if(zero.begin(), zero.end(), [](const StagedFile& f) { return f.filename == "zero.dat"; });
  ASSERT_NE(it, zero.end());
  ASSERT_TRUE(staging.export_staged(it->id, dir.path()));
  EXPECT_EQ(slurp(dir.path() / "zero.dat"), std::string("a\0b", 3));
}

TEST(Staging, AutoApprovalLeavesEveryRunnableTypeToTheUser) {
  util::testing::TempDir dir;
  Staging staging;
  // The blacklist is empty, so whatever is held back below is held by its file type alone, not by
  // a setting.
  StageOptions options{dir.path(), {}, true};
  ASSERT_TRUE(stage_text(staging, "report.txt", "done\n", options));
  EXPECT_EQ(slurp(dir.path() / "report.txt"), "done\n");
  EXPECT_TRUE(staging.list().empty()) << "exported during staging";
  const char* runnable[] = {"run.sh", "Setup.EXE", "link.lnk", "app.hta", "tool.js", "job.wsf", "lib.jar",
                            "panel.cpl", "site.url", "start.desktop", "x.ps1", "y.py", "z.appimage"};
  for (const char* name : runnable) {
    ASSERT_TRUE(stage_text(staging, name, "x", options)) << name;
    EXPECT_FALSE(std::filesystem::exists(dir.path() / name)) << name;
  }
  // "report.txt" has already left the list, so what remains is exactly the runnable names.
  EXPECT_EQ(staging.list().size(), std::size(runnable));
}

TEST(Staging, ALinkInTheWorkspaceCannotCarryTheWriteOut) {
  util::testing::TempDir dir;
  i18n::set_current_language(i18n::Lang::en);
  std::filesystem::create_directories(dir.path() / "ws");
  std::filesystem::create_directories(dir.path() / "outside");
  // The target comes first and the link second: "ws/docs" leads to "outside". "docs/evil.txt"
  // contains no "..", so a check of the path's text alone would let it pass.
  std::filesystem::create_directory_symlink(dir.path() / "outside", dir.path() / "ws" / "docs");
  Staging staging;
  StageOptions options{dir.path() / "ws", {}, true};
  auto staged = stage_text(staging, "docs/evil.txt", "x", options);
  // Auto-approval tries the export during staging. Its failure does not make the staging fail: the
  // record comes back and keeps waiting, and the explicit export below then gives the reason.
  ASSERT_TRUE(staged);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "outside" / "evil.txt"));
  auto r = staging.export_staged(staged->id, dir.path() / "ws");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Security block: the target path is outside the VELK workspace.");
  EXPECT_EQ(staging.list().size(), 1u) << "a failed export keeps the file";

  // A link standing where the file goes shows no content of the file it points at.
  std::ofstream(dir.path() / "outside" / "secret.txt") << "key=1\n";
  std::filesystem::create_symlink(dir.path() / "outside" / "secret.txt", dir.path() / "ws" / "plan.txt");
  auto over_link = stage_text(staging, "plan.txt", "new\n", options);
  ASSERT_TRUE(over_link) << over_link.error();
  // Following the link would have put "key=1" into the old content and counted one removed line.
  EXPECT_EQ(over_link->old_content, "");
  EXPECT_EQ(over_link->lines_removed, 0u);
}

}  // namespace
}  // namespace velk::diff_guard
