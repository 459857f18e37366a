/*
 * Checks the answer helpers with small tables of inputs and expected results: localized texts,
 * effort words, the memory split, the folder order and the session view. The language is state
 * shared by the whole process, so the first test sets it back to English before it goes on.
 */
#include "code/mod/results.hpp"

#include <gtest/gtest.h>

#include "i18n/i18n.hpp"

namespace velk::code {
namespace {

TEST(Results, LocalizedTexts) {
  struct Case {
    i18n::Lang lang;
    const char* session;
    const char* checkpoint;
  };
  const Case cases[] = {
      {i18n::Lang::de, "Sitzung nicht gefunden.", "Checkpoint nicht gefunden."},
      {i18n::Lang::es, "Sesión no encontrada.", "Punto de control no encontrado."},
      {i18n::Lang::fr, "Session introuvable.", "Point de contrôle introuvable."},
      {i18n::Lang::it, "Sessione non trovata.", "Checkpoint non trovato."},
      {i18n::Lang::en, "Session not found.", "Checkpoint not found."},
  };
  for (const Case& c : cases) {
    i18n::set_current_language(c.lang);
    EXPECT_EQ(session_not_found_text(), c.session);
    EXPECT_EQ(checkpoint_not_found_text(), c.checkpoint);
  }
  i18n::set_current_language(i18n::Lang::en);
  // The // comment makes the text invalid as plain JSON, which yields the localized error; the
  // array on the next line shows that a value need not be an object.
  EXPECT_EQ(not_plain_json_error("{\"a\": 1, // no\n}").error(), "The file is no plain JSON – please edit it by hand.");
  EXPECT_EQ(not_plain_json_error("[1]")->size(), 1u);
  EXPECT_EQ(unavailable_text("send"), "Not available yet: send.");
}

TEST(Results, EffortWords) {
  for (const char* kept : {"low", "high", "xhigh", "ultra"}) EXPECT_EQ(parse_effort(kept), kept);
  for (const char* dropped : {"medium", "High", "max", ""}) EXPECT_FALSE(parse_effort(dropped)) << dropped;
  EXPECT_FALSE(parse_effort(std::nullopt));
  EXPECT_TRUE(is_effort_word("medium"));
  EXPECT_FALSE(is_effort_word("Medium"));
}

TEST(Results, MemoryMarkerSplit) {
  struct Case {
    const char* output;
    const char* project;
    const char* user;
  };
  // In order: marker with a line feed, marker without one, no marker, empty project part, empty
  // output. Line feeds are stripped from the end of the project part alone, so "B\n" keeps its
  // own.
  const Case cases[] = {
      {"A\n\n@@VELK@@\nB\n", "A", "B\n"},
      {"A@@VELK@@B", "A", "B"},
      {"A\n", "A", ""},
      {"@@VELK@@\na\n", "", "a\n"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    Json v = memory_value(c.output, "/home/velk/code/p");
    EXPECT_EQ(v["project"], c.project) << c.output;
    EXPECT_EQ(v["user"], c.user) << c.output;
    EXPECT_EQ(v["project_path"], "/home/velk/code/p/VELK.md");
    EXPECT_EQ(v["user_path"], "/home/velk/.velk-code/VELK.md");
  }
}

TEST(Results, FolderOrder) {
  // Entries 2 and 4 tie at 9 and keep their order. The 7.5 is no integer, so entry 5 counts as
  // undated and stays behind 3, while -3 is a valid time and still goes before both.
  std::vector<Json> list = {Json{{"n", 1}, {"updated", 5}}, Json{{"n", 2}, {"updated", 9}}, Json{{"n", 3}},
                            Json{{"n", 4}, {"updated", 9}}, Json{{"n", 5}, {"updated", 7.5}}, Json("x"),
                            Json{{"n", 7}, {"updated", -3}}};
  sort_folders(list);
  std::vector<Json> order;
  // The bare string has no "n", so it stands for itself in the expected order.
  for (const Json& v : list) order.push_back(v.is_object() ? v["n"] : v);
  EXPECT_EQ(Json(order), Json::parse(R"([2,4,1,7,3,5,"x"])"));
}

TEST(Results, SessionViewHidesTheModelsPart) {
  CodeSession s;
  s.id = "i";
  s.history = {HistMsg{"user", "secret"}};
  s.read_times = {{"/a", "t"}};
  Json v = session_view(s, "");
  EXPECT_EQ(v["status"], "idle");
  EXPECT_FALSE(v["can_undo_rewind"].get<bool>());
  for (const char* hidden : {"history", "undone", "read_times"}) EXPECT_FALSE(v.contains(hidden)) << hidden;
  // The full value form still has the history, so its absence above comes from session_view.
  EXPECT_TRUE(session_to_value(s).contains("history"));
}

}  // namespace
}  // namespace velk::code
