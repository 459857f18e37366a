#pragma once
// The upkeep plan a model answers with: which lessons to merge, improve or delete, which notes to
// merge, condense or delete, which recipes to write, and a summary.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::maintenance {

struct Merge {
  std::vector<std::string> ids;
  std::string title, wrong, rule, solution;
};
struct Drop {
  std::string id, reason;
};
struct Improve {
  std::string id, title, wrong, rule;
};
struct NoteMerge {
  std::vector<std::string> ids;
  std::string title, content;
};
struct NoteCondense {
  std::string id, content;
};
struct Recipe {
  std::string title, tags, steps;
};

struct Plan {
  std::vector<Merge> merge;
  std::vector<Drop> delete_;
  std::vector<Improve> improve;
  std::vector<NoteMerge> notes_merge;
  std::vector<NoteCondense> notes_condense;
  std::vector<Drop> notes_delete;
  std::vector<Recipe> recipes;
  std::string summary;
};

template <class V> void fields(V& v, Merge& m) {
  v("ids", m.ids); v("title", m.title); v("wrong", m.wrong); v("rule", m.rule); v("solution", m.solution);
}
template <class V> void fields(V& v, Drop& d) { v("id", d.id); v("reason", d.reason); }
template <class V> void fields(V& v, Improve& i) {
  v("id", i.id); v("title", i.title); v("wrong", i.wrong); v("rule", i.rule);
}
template <class V> void fields(V& v, NoteMerge& m) { v("ids", m.ids); v("title", m.title); v("content", m.content); }
template <class V> void fields(V& v, NoteCondense& c) { v("id", c.id); v("content", c.content); }
template <class V> void fields(V& v, Recipe& r) { v("title", r.title); v("tags", r.tags); v("steps", r.steps); }
template <class V> void fields(V& v, Plan& p) {
  v("merge", p.merge);
  v("delete", p.delete_);
  v("improve", p.improve);
  v("notes_merge", p.notes_merge);
  v("notes_condense", p.notes_condense);
  v("notes_delete", p.notes_delete);
  v("recipes", p.recipes);
  v("summary", p.summary);
}

// The text from the first "{" through the last "}" of the answer, read as one Plan; nothing when
// there is no such text or it does not read (all or nothing).
std::optional<Plan> parse_plan(std::string_view answer);

}  // namespace velk::maintenance
