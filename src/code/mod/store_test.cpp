/*
 * Runs the code session store through its public calls against real session files in a temporary
 * folder, then checks what it holds in memory, what lies on disk and which events went out. Most
 * tests write files first, build a store over the folder and let the first call load them, since
 * building the store reads nothing. Files are compared as soon as a call returns, so the tests
 * rely on changes being saved by then. The last tests need no fixture: they check the session
 * summary and the event payloads directly.
 */
#include "code/mod/store.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <set>
#include <thread>

#include "code/mod/test_support.hpp"
#include "i18n/i18n.hpp"
#include "util/test_tempdir.hpp"

namespace velk::code {
namespace {
namespace fs = std::filesystem;
using testing::EventLog;

// Binary mode keeps line ends as they are, so damaged files can be compared byte for byte. A file
// that cannot be opened gives an empty string, not an error.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Makes the folder first, because building a store does not. The stream is a temporary, closed at
// the end of its statement, so the text is in the file before the next call; an existing file is
// replaced.
void put_file(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A small session text without messages or stats. Nothing is escaped, so ids and folders passed
// here must hold no quotes or backslashes.
std::string file_for(std::string_view id, std::string_view folder = "f", std::int64_t updated = 2) {
  return "{\"id\":\"" + std::string(id) + "\",\"folder\":\"" + std::string(folder) +
         "\",\"title\":\"t\",\"created\":1,\"updated\":" + std::to_string(updated) + ",\"mode\":\"ask\"}";
}

// The id decides what push_msg does with the result: a known one replaces, a new one appends.
Msg message(std::string id, std::string text) {
  Msg m;
  m.id = std::move(id);
  m.kind = "user";
  m.text = std::move(text);
  return m;
}

class StoreTest : public ::testing::Test {
 protected:
  // The language is held outside the fixture, so a test that changes it would otherwise pass it on
  // to the next one in the same process.
  void SetUp() override { i18n::set_current_language(i18n::Lang::en); }
  fs::path dir() const { return tmp_.path() / "code" / "sessions"; }
  util::testing::TempDir tmp_;
};

TEST_F(StoreTest, NewSessionsCoerceTheModeAndAreSaved) {
  EventLog events;
  CodeStore store(dir());
  struct Case {
    std::string_view asked, stored;
  };
  // "Plan" differs from the accepted "plan" only in its capital, so it is stored as "ask": the
  // comparison is exact.
  for (Case c : {Case{"Plan", "ask"}, Case{"", "ask"}, Case{"edits", "edits"}, Case{"auto", "auto"}}) {
    CodeSession s = store.create("demo", c.asked, "m");
    EXPECT_EQ(s.mode, c.stored) << c.asked;
    ASSERT_EQ(s.id.size(), 12u);
    EXPECT_EQ(s.id.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(s.created, s.updated);
    std::string text = slurp(dir() / (s.id + ".json"));
    // rfind from position 0 matches only at the start, so this fixes the compact form and puts id
    // and folder first.
    EXPECT_EQ(text.rfind("{\"id\":\"" + s.id + "\",\"folder\":\"demo\",", 0), 0u);
    // A missing undo state is left out of the file, while an empty parent is still written.
    EXPECT_EQ(text.find("undone"), std::string::npos);
    EXPECT_NE(text.find("\"parent\":\"\""), std::string::npos);
    // A save goes through a temporary file and a rename; one left behind would show here with
    // another extension.
    for (const auto& e : fs::directory_iterator(dir())) EXPECT_EQ(e.path().extension(), ".json") << e.path();
  }
  auto announced = events.of_kind("session");
  ASSERT_EQ(announced.size(), 4u);
  const Json& summary = announced[0]["session"];
  EXPECT_EQ(summary["status"], "idle");
  EXPECT_EQ(summary["thought"], "");
  EXPECT_EQ(summary["effort"], "medium");
  EXPECT_EQ(summary["messages"], 0);
  EXPECT_EQ(summary["stats"]["requests"], 0);
  EXPECT_TRUE(summary["stats"]["route"].is_null());
}

TEST_F(StoreTest, TitleFollowsTheLanguage) {
  CodeStore store(dir());
  struct Case {
    i18n::Lang lang;
    std::string_view title;
  };
  // One store serves all five languages, so the title has to be looked up at each creation and not
  // once per store.
  for (Case c : {Case{i18n::Lang::de, "Neue Sitzung"}, Case{i18n::Lang::es, "Nueva sesión"},
                 Case{i18n::Lang::fr, "Nouvelle session"}, Case{i18n::Lang::zh, "新会话"},
                 Case{i18n::Lang::en, "New session"}}) {
    i18n::set_current_language(c.lang);
    EXPECT_EQ(store.create("f", "ask", "").title, c.title);
  }
}

TEST_F(StoreTest, LoadSkipsOtherFilesAndKeepsDamagedOnesReported) {
  put_file(dir() / "one.json", file_for("one"));
  // The session is known by the id in its text, here "two", and not by its file name.
  put_file(dir() / "named-two.json", file_for("two"));
  // Left by saves that a kill stopped before their rename: this version's and an earlier one's.
  put_file(dir() / "three.json.tmp", file_for("three"));
  put_file(dir() / ".five.json.velk999999999-00000000deadbeef.tmp", file_for("five"));
  put_file(dir() / "four.JSON", file_for("four"));
  put_file(dir() / "nostats.json", file_for("nostats"));
  // Blank space after the object is accepted; a second value after it, as in the next file, makes
  // the whole file unreadable.
  put_file(dir() / "trail.json", file_for("trail") + "\n\n");
  put_file(dir() / "second.json", file_for("second") + " {}");
  // Well-formed JSON with a number where the mode needs a string, so it fails on the type and not
  // on the syntax.
  std::string damaged = R"({"id":"bad","folder":"f","title":"t","created":1,"updated":2,"mode":7})";
  put_file(dir() / "bad.json", damaged);
  std::vector<events::DamagedFile> told;
  CodeStore store(dir(), [&](const events::DamagedFile& d) { told.push_back(d); });
  // This first get loads the folder; the checks on problems, copies and removed temporary files
  // below depend on it.
  EXPECT_TRUE(store.get("one"));
  EXPECT_TRUE(store.get("two"));
  EXPECT_FALSE(store.get("named-two"));
  EXPECT_FALSE(store.get("three"));
  EXPECT_FALSE(fs::exists(dir() / "three.json.tmp"));
  EXPECT_FALSE(fs::exists(dir() / ".five.json.velk999999999-00000000deadbeef.tmp"));
  EXPECT_FALSE(store.get("four"));
  EXPECT_EQ(store.get("nostats")->stats, Stats{});
  EXPECT_TRUE(store.get("trail"));
  EXPECT_FALSE(store.get("second"));
  EXPECT_FALSE(store.get("bad"));

  // A folder is read in no fixed order, so problems and reports are sorted by file before they are
  // checked by index.
  auto problems = store.load_problems();
  ASSERT_EQ(problems.size(), 2u);
  std::sort(problems.begin(), problems.end(), [](auto& a, auto& b) { return a.file < b.file; });
  EXPECT_EQ(problems[0].file, "bad.json");
  EXPECT_EQ(problems[0].error.rfind("invalid type: integer `7`, expected a string at line 1", 0), 0u)
      << problems[0].error;
  EXPECT_EQ(problems[0].copy, "bad.json.damaged");
  EXPECT_EQ(slurp(dir() / "bad.json"), damaged);
  EXPECT_EQ(slurp(dir() / "bad.json.damaged"), damaged);
  // The window is told of each, with the copy's whole path.
  ASSERT_EQ(told.size(), 2u);
  std::sort(told.begin(), told.end(), [](auto& a, auto& b) { return a.file < b.file; });
  EXPECT_EQ(told[0].store, "code_session");
  EXPECT_EQ(told[0].file, dir() / "bad.json");
  EXPECT_EQ(told[0].copy, dir() / "bad.json.damaged");
  EXPECT_EQ(told[1].file, dir() / "second.json");

  // A session saved under the damaged file's id leaves the copy as it was.
  CodeStore again(dir());
  // Building the second store read nothing, so this write still comes before its load. The bytes
  // equal those in the existing copy, which is therefore reused, yet both problems are listed
  // again.
  put_file(dir() / "bad.json", damaged);
  again.load();
  EXPECT_EQ(again.load_problems().size(), 2u);
  EXPECT_FALSE(fs::exists(dir() / "bad.json.damaged.damaged"));

  // The session with the id of the other file is saved under its own id; the first file stays.
  store.update("two", [](CodeSession& s) { s.title = "x"; });
  EXPECT_TRUE(fs::exists(dir() / "two.json"));
  EXPECT_TRUE(fs::exists(dir() / "named-two.json"));
}

// Damaged again in another way while an older copy holds the first damage: kept once, under a
// name of its own, and told once however often the folder is read again.
TEST_F(StoreTest, TheSameDamageReadAgainIsKeptAndToldOnce) {
  put_file(dir() / "bad.json", "{\"id\": \"bad\", \"fol");
  // The usual copy name is taken by other bytes, so the new damage has to go under a second name.
  put_file(dir() / "bad.json.damaged", "an older damage");
  std::vector<events::DamagedFile> told;
  CodeStore store(dir(), [&](const events::DamagedFile& d) { told.push_back(d); });
  store.load();
  store.reload();
  store.reload();
  std::set<fs::path> copies;
  for (const auto& d : told) copies.insert(d.copy);
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(slurp(*copies.begin()), "{\"id\": \"bad\", \"fol");
  std::size_t kept = 0;
  for (const auto& e : fs::directory_iterator(dir())) kept += e.path().filename().string().ends_with(".damaged") ? 1 : 0;
  // The older copy and one for the new damage; a copy made at each of the three reads would give
  // four.
  EXPECT_EQ(kept, 2u);
}

TEST_F(StoreTest, ListsNewestFirstByFolderWithSummaries) {
  put_file(dir() / "a.json", file_for("a", "x", 5));
  put_file(dir() / "b.json", file_for("b", "y", 9));
  put_file(dir() / "c.json", file_for("c", "x", 7));
  // Folder "X" is not folder "x", so d appears in the full list (updated 9, 8, 7, 5 gives b, d, c,
  // a) but not in the filtered one.
  put_file(dir() / "d.json", file_for("d", "X", 8));
  CodeStore store(dir());
  Json all = store.list();
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0]["id"], "b");
  EXPECT_EQ(all[1]["id"], "d");
  Json x = store.list(std::string_view("x"));
  ASSERT_EQ(x.size(), 2u);
  EXPECT_EQ(x[0]["id"], "c");
  EXPECT_EQ(x[1]["id"], "a");
  auto ids = store.ids_in_folder("x");
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "c"}));
}

TEST_F(StoreTest, PushReplacesInPlaceAndUnknownSessionsOnlyAnnounce) {
  EventLog events;
  CodeStore store(dir());
  std::string id = store.create("f", "ask", "").id;
  store.push_msg(id, message("m1", "one"));
  store.push_msg(id, message("m2", "two"));
  // The same id as the first message: its text changes at position 0 and the count stays at two.
  store.push_msg(id, message("m1", "uno"));
  auto s = store.get(id);
  ASSERT_EQ(s->messages.size(), 2u);
  EXPECT_EQ(s->messages[0].text, "uno");
  EXPECT_NE(slurp(dir() / (id + ".json")).find("uno"), std::string::npos);

  store.push_msg("nope", message("m9", "lost"));
  EXPECT_FALSE(store.get("nope"));
  EXPECT_FALSE(fs::exists(dir() / "nope.json"));
  auto msgs = events.of_kind("msg");
  // Three pushes to the real session and one to the unknown one, which is announced last.
  ASSERT_EQ(msgs.size(), 4u);
  EXPECT_EQ(msgs[3]["session"], "nope");
  EXPECT_EQ(msgs[3]["msg"]["text"], "lost");

  EXPECT_FALSE(store.update("nope", [](CodeSession&) {}));
  EXPECT_FALSE(fs::exists(dir() / "nope.json"));
}

TEST_F(StoreTest, RemoveCancelsTheRunAndAnnouncesEvenWithoutAFile) {
  EventLog events;
  CodeStore store(dir());
  std::string id = store.create("f", "ask", "").id;
  // Holding the run here keeps it alive after the store drops it, so its cancel flag can still be
  // read.
  auto run = store.live_run(id);
  run->set_state("permission");
  std::promise<PendingAnswer> reply;
  auto waiting = reply.get_future();
  run->set_pending(PendingRequest{"r1", std::move(reply)});
  std::vector<std::string> ended;
  std::mutex ended_lock;
  store.set_chat_end([&](const std::string& chat) {
    std::lock_guard lock(ended_lock);
    ended.push_back(chat);
  });
  store.remove(id);
  EXPECT_TRUE(run->cancel.load());
  // The run owned the promise. Dropping it unanswered breaks it, so get throws at once where a
  // kept promise would block the test forever.
  EXPECT_THROW(waiting.get(), std::future_error);
  EXPECT_EQ(store.run_state(id), "idle");
  EXPECT_FALSE(fs::exists(dir() / (id + ".json")));
  store.remove("gone");
  auto removed = events.of_kind("removed");
  ASSERT_EQ(removed.size(), 2u);
  EXPECT_EQ(removed[1], (Json{{"kind", "removed"}, {"session", "gone"}}));
  for (int i = 0; i < 200 && ended.size() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::lock_guard lock(ended_lock);
  // Each removal reports on a task of its own, so the two may arrive in either order.
  std::sort(ended.begin(), ended.end());
  EXPECT_EQ(ended, (std::vector<std::string>{"code:" + id, "code:gone"}));
}

TEST_F(StoreTest, LiveRunsAreCreatedOnUseOnly) {
  CodeStore store(dir());
  // Asking for the state must not create a run, which the empty list on the next line proves.
  EXPECT_EQ(store.run_state("x"), "idle");
  EXPECT_TRUE(store.live_runs().empty());
  auto run = store.live_run("x");
  EXPECT_EQ(run, store.live_run("x"));
  EXPECT_FALSE(store.any_busy());
  // An empty state counts as not busy, just like "idle".
  run->set_state("");
  EXPECT_FALSE(store.any_busy());
  run->set_state("waiting");
  EXPECT_TRUE(store.any_busy());
  // A waiting run refuses to start and keeps its state; once idle, the same call succeeds and sets
  // "running".
  EXPECT_FALSE(run->start_if_idle("running"));
  run->set_state("idle");
  EXPECT_TRUE(run->start_if_idle("running"));
  EXPECT_EQ(store.run_state("x"), "running");
}

TEST_F(StoreTest, SessionsCreatedDuringTheFirstLoadAreKept) {
  // Many files give the load some length, so that the four creating threads can arrive while it
  // runs.
  for (int i = 0; i < 300; ++i) put_file(dir() / (std::to_string(i) + ".json"), file_for(std::to_string(i)));
  CodeStore store(dir());
  // Sized beforehand: each thread writes its own element, so no lock is needed and nothing moves.
  std::vector<std::string> created(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back([&, t] { created[t] = store.create("f", "ask", "").id; });
  for (auto& th : threads) th.join();
  for (const auto& id : created) EXPECT_TRUE(store.get(id)) << id;
  // 300 loaded and 4 created; the 12-digit new ids cannot equal the short numeric ones.
  EXPECT_EQ(store.list().size(), 304u);
}

TEST_F(StoreTest, TheFileEndsWithTheNewestCopy) {
  CodeStore store(dir());
  std::string id = store.create("f", "ask", "").id;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Ids run from "0-0" to "3-24", all different, so 4 times 25 pushes must leave 100 messages
      // with none lost.
      for (int i = 0; i < 25; ++i) store.push_msg(id, message(std::to_string(t) + "-" + std::to_string(i), "x"));
    });
  }
  for (auto& th : threads) th.join();
  auto on_disk = read_session_file(slurp(dir() / (id + ".json")));
  ASSERT_TRUE(on_disk);
  EXPECT_EQ(on_disk->messages.size(), 100u);
  EXPECT_EQ(*on_disk, *store.get(id));
  // A deleted session is not written again by a save that comes late.
  store.remove(id);
  store.save(id);
  EXPECT_FALSE(fs::exists(dir() / (id + ".json")));
}

TEST_F(StoreTest, ReloadReplacesFromFilesButKeepsNewSessions) {
  put_file(dir() / "a.json", file_for("a"));
  CodeStore store(dir());
  // Loads "a" while its file exists; without this the reload would have nothing to drop.
  EXPECT_TRUE(store.get("a"));
  fs::remove(dir() / "a.json");
  put_file(dir() / "b.json", file_for("b"));
  std::string fresh = store.create("f", "ask", "").id;
  fs::remove(dir() / (fresh + ".json"));
  store.reload();
  EXPECT_FALSE(store.get("a"));
  EXPECT_TRUE(store.get("b"));
}

// A copy the sync keeps beside another version of a session is a session of its own: the store
// lists it beside the original, under its own id and the marked title, and removing one leaves the
// other, after a reload too.
TEST_F(StoreTest, AConflictCopyIsASessionOfItsOwn) {
  put_file(dir() / "a.json", file_for("a"));
  for (const char* mark : {" (Cloud)", " (Local)"}) {
    auto copy = session_copy(slurp(dir() / "a.json"), mark);
    ASSERT_TRUE(copy) << mark;
    // The last 5 characters are ".json"; what remains is the id.
    const std::string id = copy->first.substr(0, copy->first.size() - 5);
    EXPECT_EQ(copy->first, id + ".json");
    EXPECT_EQ(id.size(), 12u);
    EXPECT_NE(id, "a");
    put_file(dir() / copy->first, copy->second);
  }
  CodeStore store(dir());
  const Json listed = store.list();
  ASSERT_EQ(listed.size(), 3u) << listed.dump();
  // A multiset, so that two sessions with the same title would be noticed.
  std::multiset<std::string> titles;
  for (const auto& s : listed) titles.insert(s["title"].get<std::string>());
  EXPECT_EQ(titles, (std::multiset<std::string>{"t", "t (Cloud)", "t (Local)"}));
  for (const auto& s : listed) {
    const std::string id = s["id"];
    EXPECT_EQ(read_session_file(slurp(dir() / (id + ".json")))->id, id) << "each file names its own session";
  }
  // Removal also deletes the file, so the reload cannot bring "a" back and the two copies remain.
  store.remove("a");
  store.reload();
  EXPECT_FALSE(store.get("a"));
  EXPECT_EQ(store.list().size(), 2u);
  for (const char* bad : {"", "{", "[1]", "{\"title\":\"no id\"}"}) EXPECT_FALSE(session_copy(bad, " (Cloud)")) << bad;
}

TEST(SessionSummary, CountsAndDefaults) {
  CodeSession s;
  s.id = "i";
  s.messages.resize(3);
  s.todos = {Todo{"t", "pending"}};
  // An undo state that is present counts even when it holds nothing.
  s.undone = Undone{};
  Json v = session_summary(s, "running");
  EXPECT_EQ(v["messages"], 3);
  EXPECT_EQ(v["effort"], "medium");
  EXPECT_EQ(v["status"], "running");
  EXPECT_EQ(v["todos"], Json::parse(R"([{"status":"pending","text":"t"}])"));
  EXPECT_TRUE(v["can_undo_rewind"].get<bool>());
  // The 13 summary fields; "thought" and "stats" are added for the session event and do not belong
  // here.
  EXPECT_EQ(v.size(), 13u);
}

TEST(CodeEvents, KindReplacesThePayloadsOwn) {
  EventLog events;
  emit_code_event("files", Json{{"kind", "other"}, {"folder", "f"}});
  // An array has no place for a kind, so it is sent unchanged.
  emit_code_event("x", Json::array({1}));
  auto all = events.all();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0], (Json{{"kind", "files"}, {"folder", "f"}}));
  EXPECT_EQ(all[1], Json::array({1}));
  util::testing::TempDir tmp;
  CodeStore store(tmp.path() / "sessions");
  emit_session_event(store, "unknown");
  // Still the two events from above: an unknown session sends none.
  EXPECT_EQ(events.all().size(), 2u);
}

}  // namespace
}  // namespace velk::code
