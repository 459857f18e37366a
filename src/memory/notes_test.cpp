/*
 * Checks loading, ranking and remembering of notes against real files in a temporary vault. The
 * fixture makes the section folders and the tests write notes into them; what is compared
 * afterwards is the handle's index, the ranking taken from it or the files' text. The remember
 * tests don't load the index first, because remember_note has to do that itself. NotesSeen runs on
 * the same fixture, once with folder watching and once without, and holds each load against a new
 * handle on a copy of the vault. It changes the shared note_reading() settings and has to put them
 * back.
 */
#include "memory/notes.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <fcntl.h>

#include <algorithm>
#include <functional>
#include <thread>

#include "memory/files.hpp"
#include "memory/note.hpp"
#include "memory/vault.hpp"
#include "util/test_tempdir.hpp"

namespace velk::memory {
namespace {
namespace fs = std::filesystem;
using util::testing::TempDir;

// Members are initialised in the order they are declared, so `tmp` must stay above `memory`, which
// takes its path. The section folders are made only in SetUp, after the handle exists.
struct NotesTest : ::testing::Test {
  TempDir tmp;
  // Numbers the copies made by `fresh`, so each lies under a path not used before and nothing kept
  // from an earlier copy can answer for it.
  int copies = 0;
  Memory memory{tmp.path()};
  void SetUp() override {
    for (auto s : kSections) fs::create_directories(tmp.path() / s);
  }
  // `id` is the path relative to the vault, section folder included. A failed ASSERT leaves only
  // this function; the calling test goes on.
  void put(const std::string& id, const std::string& text) { ASSERT_TRUE(write_file(tmp.path() / id, text)); }
  // `extra` lands between the type and the time, so each of its lines must bring its own newline.
  static std::string note(const std::string& type, const std::string& updated, const std::string& title,
                          const std::string& body = "", const std::string& extra = "") {
    return "---\ntype: " + type + "\n" + extra + "aktualisiert: \"" + updated + "\"\n---\n# " + title + "\n\n" + body +
           "\n";
  }
  std::vector<std::string> ids() const {
    std::vector<std::string> out;
    for (const auto& n : memory.notes()) out.push_back(n.id);
    return out;
  }
  // A file that can't be read gives a text no note has, so a comparison fails visibly instead of
  // throwing.
  std::string read(const std::string& id) const { return read_file(tmp.path() / id).value_or("<missing>"); }
};

// Nine files are written and five indexed. Left out are the ".MD" and ".txt" files, the note in a
// subfolder and the one that is not UTF-8.
TEST_F(NotesTest, IndexOrderAndFields) {
  put("30 Notizen/a.md", note("notiz", "2025-03-07 10:00", "A"));
  put("30 Notizen/b.md", note("notiz", "2025-03-07T09:00:00+00:00", "B"));  // "T" sorts above " "
  put("10 Lektionen/c.md", note("lektion", "2025-03-07 10:00", "C", "", "status: offen\nherkunft: web\n"));
  // The empty entry between the commas is dropped and the quotes around y are taken off, leaving
  // x, y, z. The kind keeps its capital letter.
  put("30 Notizen/d.md", note("Notiz", "2020-01-01", "D", "", "tags: [x, \"y\", , z]\n"));
  put("30 Notizen/plain.md", "no front matter, no heading\n");
  // Without front matter the note's time comes from its file. Twenty years back puts it behind
  // d.md's 2020-01-01 and so last.
  fs::last_write_time(tmp.path() / "30 Notizen/plain.md", fs::file_time_type::clock::now() - std::chrono::hours(24 * 365 * 20));
  put("30 Notizen/caps.MD", note("notiz", "2030", "caps"));
  put("30 Notizen/other.txt", note("notiz", "2030", "other"));
  fs::create_directories(tmp.path() / "20 Aufgaben/Archiv");
  put("20 Aufgaben/Archiv/old.md", note("aufgabe", "2030", "archived"));
  // The byte FF can't occur in UTF-8; the load skips this file and still indexes the others.
  put("30 Notizen/bad.md", std::string("---\ntype: notiz\n---\n# \xFF\n"));
  list_notes(memory);
  auto notes = memory.notes();
  // An ASSERT, because the lines below index up to notes[4].
  ASSERT_EQ(ids().size(), 5u);
  EXPECT_EQ(notes[0].id, "30 Notizen/b.md");
  EXPECT_EQ(notes[1].id, "10 Lektionen/c.md");  // equal time: section order
  EXPECT_EQ(notes[2].id, "30 Notizen/a.md");
  EXPECT_EQ(notes[3].id, "30 Notizen/d.md");
  EXPECT_EQ(notes[4].id, "30 Notizen/plain.md");
  EXPECT_EQ(notes[1].status, "offen");
  EXPECT_TRUE(notes[1].web);
  auto d = std::find_if(notes.begin(), notes.end(), [](auto& n) { return n.id == "30 Notizen/d.md"; });
  EXPECT_EQ(d->kind, "Notiz");
  EXPECT_EQ(d->tags, (std::vector<std::string>{"x", "y", "z"}));
  auto plain = std::find_if(notes.begin(), notes.end(), [](auto& n) { return n.id == "30 Notizen/plain.md"; });
  EXPECT_EQ(plain->kind, "notiz");
  EXPECT_EQ(plain->title, "plain");
  EXPECT_TRUE(plain->updated.ends_with("+00:00")) << plain->updated;
  // These are a, b and plain, which gets its kind by default. The kind is compared with its case,
  // so d.md's "Notiz" doesn't count.
  EXPECT_TRUE(notes_of_kind(memory, "notiz").size() == 3);
}

TEST_F(NotesTest, RankingRules) {
  put("05 Handgriffe/py.md", note("handgriff", "1", "Skripte", "Schritte", "tags: [velk/handgriff, python]\n"));
  put("30 Notizen/short.md", note("notiz", "1", "alpha beta", "gamma delta"));
  put("30 Notizen/long.md",
      note("notiz", "2", "alpha beta", "one two three four five six seven eight nine ten eleven twelve thirteen fourteen"));
  put("30 Notizen/Case.md", note("Notiz", "3", "alpha beta"));
  list_notes(memory);
  // In py.md the word stands only in the tags (and the file's name), not in its title or body.
  auto py = rank_notes(memory, "python", recall_kinds(), 5);
  ASSERT_EQ(py.size(), 1u);
  EXPECT_EQ(py[0].id, "05 Handgriffe/py.md");
  // One word found out of four is too little for a hit.
  EXPECT_TRUE(rank_notes(memory, "python zebra yak walrus", recall_kinds(), 5).empty());
  auto ab = rank_notes(memory, "alpha beta", {"notiz"}, 5);
  ASSERT_EQ(ab.size(), 2u);  // the note of kind "Notiz" is not a notiz
  // long.md is the newer one and precedes short.md in the index, so this order can only come from
  // the score.
  EXPECT_EQ(ab[0].id, "30 Notizen/short.md");
  EXPECT_EQ(rank_notes(memory, "alpha beta", {"notiz"}, 1).size(), 1u);
  EXPECT_TRUE(rank_notes(memory, "alpha beta", {"notiz"}, 0).empty());
  // A query that finds nothing gives an empty list, not the newest notes.
  EXPECT_TRUE(rank_notes(memory, "die und ab xy", {"notiz"}, 5).empty());
}

TEST_F(NotesTest, RememberTitled) {
  auto made = remember_note(memory, "Server Zugang ::: ssh auf port 2222");
  ASSERT_TRUE(made);
  EXPECT_EQ(made->id, "30 Notizen/Server Zugang.md");
  EXPECT_FALSE(made->extended);
  // Same title twice before any reload: the second call loads the index itself and extends.
  auto again = remember_note(memory, "server zugang ::: user ist admin");
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->extended);
  EXPECT_EQ(again->id, made->id);
  std::string text = read(made->id);
  EXPECT_NE(text.find("ssh auf port 2222"), std::string::npos);
  EXPECT_NE(text.find("\n## "), std::string::npos);
  EXPECT_NE(text.find("user ist admin"), std::string::npos);
  auto fm = parse_front_matter(text);
  // Extending sets the update time. A note just made from plain text has none, as
  // RememberPlainAndWeb shows.
  EXPECT_EQ(fm.fields.count("aktualisiert"), 1u);

  // A lesson of that title is not extended; an existing file with another heading is not replaced.
  put("10 Lektionen/x.md", note("lektion", "1", "Drucker"));
  // Notes are matched by their heading, not their file name: this one is called Drucker but headed
  // otherwise, so it can't be extended. Its name is taken all the same, which makes the new file
  // "Drucker 2.md".
  put("30 Notizen/Drucker.md", note("notiz", "1", "Anders betitelt"));
  auto printer = remember_note(memory, "Drucker ::: steht im Flur");
  ASSERT_TRUE(printer);
  EXPECT_EQ(printer->id, "30 Notizen/Drucker 2.md");
  EXPECT_EQ(read("30 Notizen/Drucker.md"), note("notiz", "1", "Anders betitelt"));

  // A title with only blanks behind the separator counts as no text, and nothing is stored.
  EXPECT_EQ(remember_note(memory, "Titel :::   ").error(), "empty");
  // Nothing of "***" can be used in a file name, so the name falls back to "Notiz".
  auto untitled = remember_note(memory, "*** ::: text");
  ASSERT_TRUE(untitled);
  EXPECT_EQ(untitled->id, "30 Notizen/Notiz.md");
}

TEST_F(NotesTest, RememberPlainAndWeb) {
  // One time for both calls makes their names collide for certain; two readings of the clock could
  // fall into different seconds.
  auto t = std::chrono::system_clock::now();
  auto a = remember_note(memory, "\nzweite Zeile", t);
  ASSERT_TRUE(a);
  // The first line is empty, so the name ends in the fallback "Notiz"; the blank before it shows
  // that something precedes it.
  EXPECT_TRUE(a->id.ends_with(" Notiz.md")) << a->id;
  auto fm = parse_front_matter(read(a->id));
  EXPECT_EQ(fm.fields.count("aktualisiert"), 0u);
  // The same second and title again: a second note, the first one untouched.
  auto b = remember_note(memory, "\nanderer Text", t);
  ASSERT_TRUE(b);
  EXPECT_NE(a->id, b->id);
  EXPECT_NE(read(a->id).find("zweite Zeile"), std::string::npos);

  // From here on, what this handle writes or extends carries the web mark.
  memory.set_web();
  auto web = remember_note(memory, "Quelle ::: von einer Seite");
  ASSERT_TRUE(web);
  std::string text = read(web->id);
  // If the mark were absent, find would give npos, the largest value, and the check would fail as
  // well.
  EXPECT_LT(text.find("herkunft: web\n"), text.find("erstellt:"));
  put("30 Notizen/Alt.md", note("notiz", "1", "Alt"));
  auto ext = remember_note(memory, "Alt ::: neu");
  ASSERT_TRUE(ext && ext->extended);
  // The note had no origin before; one addition by a web handle marks the whole note.
  EXPECT_EQ(parse_front_matter(read(ext->id)).fields["herkunft"], "web");
}

// A private project's task marks what it writes and what it adds to a note; an ordinary task's index
// leaves the marked notes out (they never reach its prompt or recall), a handle of no task (the
// window's, the upkeep's) sees them all.
TEST_F(NotesTest, APrivateTasksNotesAreMarkedAndHiddenFromOrdinaryTasks) {
  put("30 Notizen/Offen.md", note("notiz", "1", "Offen", "ordinary"));
  Memory secret = memory;
  secret.set_task_privacy(true);
  auto made = remember_note(secret, "Plan ::: the code is 7731");
  ASSERT_TRUE(made);
  // Offen.md was an ordinary note. The addition marks it as a whole, which is why the ordinary
  // task below sees no note at all.
  auto extended = remember_note(secret, "Offen ::: and 7731 again");
  ASSERT_TRUE(extended && extended->extended);
  for (const auto& id : {made->id, extended->id})
    EXPECT_EQ(parse_front_matter(read(id)).fields["privat"], "ja") << id;

  struct Case {
    const char* what;
    // nullopt leaves set_task_privacy uncalled, which is a different state from calling it with
    // false.
    std::optional<bool> private_task;
    std::vector<std::string> seen;
  } cases[] = {
      {"no task", std::nullopt, {"30 Notizen/Offen.md", "30 Notizen/Plan.md"}},
      {"ordinary task", false, {}},
      {"private task", true, {"30 Notizen/Offen.md", "30 Notizen/Plan.md"}},
  };
  for (const Case& c : cases) {
    Memory handle(tmp.path());
    if (c.private_task) handle.set_task_privacy(*c.private_task);
    list_notes(handle);
    std::vector<std::string> seen;
    for (const auto& n : handle.notes()) seen.push_back(n.id);
    // The index order depends on the notes' times; only which notes are seen matters here.
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, c.seen) << c.what;
    // The query's 7731 stands in both notes, so an empty ranking can only come from the index
    // having left them out.
    EXPECT_EQ(rank_notes(handle, "code 7731", recall_kinds(), 5).empty(), c.seen.empty()) << c.what;
  }
}

// Eight threads share one handle and one title. One of them has to make the note and the other
// seven extend it: two that both read the old text would lose an entry, and two that both found no
// note would make "Liste 2.md".
TEST_F(NotesTest, ConcurrentRemembersLoseNothing) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] { (void)remember_note(memory, "Liste ::: eintrag" + std::to_string(i)); });
  for (auto& t : threads) t.join();
  std::string text = read("30 Notizen/Liste.md");
  for (int i = 0; i < 8; ++i) EXPECT_NE(text.find("eintrag" + std::to_string(i)), std::string::npos) << i;
  EXPECT_FALSE(fs::exists(tmp.path() / "30 Notizen/Liste 2.md"));
}

// A note read once is taken from what was read while its file stays as it was; every change
// shows at the next load, also one that keeps the file's size and time, and one made right after
// a read. The oracle: the same vault under another path, every file read afresh.
struct NotesSeen : NotesTest, ::testing::WithParamInterface<bool> {};

TEST_P(NotesSeen, ALoadSeesEveryChangeSinceTheLast) {
  // A copy of the settings, taken before they change.
  const auto saved = note_reading();
  note_reading().quiet = std::chrono::milliseconds(100);
  note_reading().watch = GetParam();
  // The destructor also runs when an ASSERT ends the test early, so later tests get the usual
  // quiet time and watching back.
  struct Restore {
    NoteReading saved;
    ~Restore() { note_reading() = saved; }
  } restore{saved};
  // One string per note in index order, so comparing two lists also compares the order.
  auto notes_of = [](Memory& m) {
    list_notes(m);
    std::vector<std::string> out;
    for (const auto& n : m.notes()) out.push_back(n.id + "|" + n.title + "|" + n.updated + "|" + n.body);
    return out;
  };
  // The copy lies beside the vault, not in it, or it would be copied into itself. A copy need not
  // keep the files' times, so the notes used here state their own `aktualisiert`; otherwise both
  // sides could differ without a fault in the load.
  auto fresh = [&] {
    const fs::path copy = tmp.path().parent_path() / (tmp.path().filename().string() + "-copy" + std::to_string(++copies));
    fs::remove_all(copy);
    fs::copy(tmp.path(), copy, fs::copy_options::recursive);
    Memory other{copy};
    auto out = notes_of(other);
    fs::remove_all(copy);
    return out;
  };
  // Waits until the file has been still for longer than the quiet time.
  auto still = [&](const std::string& id) {
    // Goes by the change time, not the modification time, which same_size_and_time puts back. With
    // a quiet time of 100 ms it waits until 120 ms after the change.
    struct stat st {};
    ASSERT_EQ(::stat((tmp.path() / id).c_str(), &st), 0);
    const auto changed = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(st.st_ctim.tv_sec) + std::chrono::nanoseconds(st.st_ctim.tv_nsec)));
    while (std::chrono::system_clock::now() < changed + note_reading().quiet + std::chrono::milliseconds(20))
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  };
  // Rewrites the file in place with a text of the same size and puts its old modification time back.
  auto same_size_and_time = [&](const std::string& id, const std::string& text) {
    const fs::path file = tmp.path() / id;
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // Guards the case itself: texts of different length would let the size give the change away.
    ASSERT_EQ(static_cast<std::size_t>(st.st_size), text.size());
    ASSERT_TRUE(write_file(file, text));
    // utimensat takes the access time first, then the modification time. The call itself moves the
    // file's change time, which a program can't set, so that remains as the sign of the rewrite.
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  };
  for (int i = 0; i < 5; ++i) put("20 Aufgaben/t" + std::to_string(i) + ".md", note("aufgabe", "2025-01-0" + std::to_string(i + 1), "T" + std::to_string(i)));
  put("30 Notizen/n.md", note("notiz", "2025-02-01", "N", "body one"));
  // Only files that have been still long enough are taken as read at later loads. Without this
  // wait the first change below would meet notes that are read afresh anyway.
  for (int i = 0; i < 5; ++i) still("20 Aufgaben/t" + std::to_string(i) + ".md");
  still("30 Notizen/n.md");
  EXPECT_EQ(notes_of(memory), fresh());

  struct Case {
    const char* what;
    std::function<void()> change;
  };
  // The cases run in order on one vault and build on each other: a7 and z8 tie with the t9 added
  // before them.
  const std::vector<Case> cases = {
      {"a changed note", [&] { put("30 Notizen/n.md", note("notiz", "2025-02-02", "N", "body two, longer")); }},
      {"the same size and time", [&] { same_size_and_time("20 Aufgaben/t1.md", note("aufgabe", "2025-01-02", "X1")); }},
      {"a removed note", [&] { fs::remove(tmp.path() / "20 Aufgaben/t2.md"); }},
      {"a new note", [&] { put("20 Aufgaben/t9.md", note("aufgabe", "2025-01-09", "T9")); }},
      {"a note replaced by rename", [&] {
         // The name ends in ".part", so it is no note until the rename. Old and new text have the
         // same size and time line; only the title goes from T3 to R3.
         put("20 Aufgaben/t3.md.part", note("aufgabe", "2025-01-04", "R3"));
         fs::rename(tmp.path() / "20 Aufgaben/t3.md.part", tmp.path() / "20 Aufgaben/t3.md");
       }},
      {"a note made unreadable", [&] { put("20 Aufgaben/t4.md", std::string("---\ntype: aufgabe\n---\n# \xFF\n")); }},
      // Notes of equal times come in the listing's order.
      {"new notes as old as another", [&] {
         put("20 Aufgaben/a7.md", note("aufgabe", "2025-01-09", "A7"));
         put("20 Aufgaben/z8.md", note("aufgabe", "2025-01-09", "Z8"));
       }},
  };
  for (const Case& c : cases) {
    c.change();
    // This load comes right after the change. The one below comes when every file has been still
    // for the quiet time, so both sides of that limit are covered for each change.
    EXPECT_EQ(notes_of(memory), fresh()) << c.what;
    for (const auto& entry : fs::recursive_directory_iterator(tmp.path()))
      if (entry.is_regular_file()) still(fs::relative(entry.path(), tmp.path()).string());
    EXPECT_EQ(notes_of(memory), fresh()) << c.what << ", looked at again";
  }
  // Changed right after a load, in the same moment, keeping its size and time.
  put("20 Aufgaben/t0.md", note("aufgabe", "2025-01-01", "Y0"));
  EXPECT_EQ(notes_of(memory), fresh());
  same_size_and_time("20 Aufgaben/t0.md", note("aufgabe", "2025-01-01", "Z0"));
  EXPECT_EQ(notes_of(memory), fresh());
  // t0 has the oldest time and so stands last. This check needs no copy of the vault to notice a
  // stale title.
  EXPECT_NE(memory.notes().back().title, "Y0");
  // Nothing changed: the same index again, shared, not made anew.
  list_notes(memory);
  // The address of the first note serves as the index's identity. It is only compared, never read
  // through, as it need not stay valid outside the call.
  const MemoryNote* first = memory.with_notes([](const std::vector<MemoryNote>& n) { return &n.front(); });
  list_notes(memory);
  EXPECT_EQ(memory.with_notes([](const std::vector<MemoryNote>& n) { return &n.front(); }), first);
}
// Bool() gives false and true, so every change must be noticed both by looking at the files and
// with the system's reports in use.
INSTANTIATE_TEST_SUITE_P(WatchedOrLooked, NotesSeen, ::testing::Bool());

TEST(RememberAnswer, Texts) {
  // The note by its name, not by the vault's (German) section folder.
  EXPECT_EQ(remember_answer(Remembered{"30 Notizen/a.md", false}, false), "Stored in memory: a");
  EXPECT_EQ(remember_answer(Remembered{"30 Notizen/Shopping list.md", true}, false),
            "Extended the existing knowledge note: Shopping list");
  EXPECT_EQ(remember_answer(Remembered{"x", true}, true), "Bestehende Wissensnotiz ergänzt: x");
  // Only one ".md" is taken off the end, so "….md.md" keeps the other.
  EXPECT_EQ(note_name("30 Notizen/2024-05-01 101500 .md.md"), "2024-05-01 101500 .md");
  // Here taking off the ending would leave an empty name, so it stays.
  EXPECT_EQ(note_name(".md"), ".md");
  EXPECT_EQ(remember_answer(std::unexpected(std::string("empty")), false), "Saving failed: empty");
}

}  // namespace
}  // namespace velk::memory
