#pragma once
// The code session record and its parts, as the session files hold them (compact JSON, keys in
// declared order) and as the code operations hand them to the window (the value form, a JSON value
// whose keys carry no order). Readers take an object (any member order, unknown keys dropped,
// defaults for missing fields) or an array in declared order; types are strict.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"

namespace velk::code {

using json::Json;

// Words of the core's own, by key and values, for the window to say in the user's language. The
// message keeps the same words in English beside them, for older windows and the log.
struct Said {
  static constexpr std::string_view json_name = "Said";
  std::string key;
  std::vector<std::string> args;
  bool operator==(const Said&) const = default;
};
template <class V> void fields(V& v, Said& s) {
  v.required("key", s.key);
  v("args", s.args);
}

// A message shown in the window. Storing a message whose id is already there replaces it in place.
struct Msg {
  static constexpr std::string_view json_name = "Msg";
  std::string id;
  std::string kind;  // "user", "assistant", "tool", "question", "plan", "changes", "info", ...
  std::string text;
  std::string tool;
  Json input;  // any value; null when unset
  std::string output;
  std::string diff;
  std::string state;  // "running", "pending", "done", "error", ... or empty
  std::string model;
  std::int64_t ts = 0;
  std::optional<std::string> image;
  // What `text` says (on a tool step: `output`), when the core wrote it.
  std::optional<Said> said;
  bool operator==(const Msg&) const = default;
};
template <class V> void fields(V& v, Msg& m) {
  v.required("id", m.id);
  v.required("kind", m.kind);
  v("text", m.text);
  v("tool", m.tool);
  v("input", m.input);
  v("output", m.output);
  v("diff", m.diff);
  v("state", m.state);
  v("model", m.model);
  v("ts", m.ts);
  v.skip_if_none("image", m.image);
  v.skip_if_none("said", m.said);
}

// An entry of the model history.
struct HistMsg {
  static constexpr std::string_view json_name = "HistMsg";
  std::string role;  // "user" or "assistant"
  std::string content;
  bool operator==(const HistMsg&) const = default;
};
template <class V> void fields(V& v, HistMsg& h) {
  v.required("role", h.role);
  v.required("content", h.content);
}

// An entry of the agent's task list.
struct Todo {
  static constexpr std::string_view json_name = "Todo";
  std::string text;
  std::string status;  // "pending", "in_progress", "completed" (not checked)
  bool operator==(const Todo&) const = default;
};
template <class V> void fields(V& v, Todo& t) {
  v.required("text", t.text);
  v.required("status", t.status);
}

// A file a turn's tools changed, with whether it existed before its first change.
struct Backup {
  static constexpr std::string_view json_name = "Backup";
  std::string path;
  bool existed = false;
  bool operator==(const Backup&) const = default;
};
template <class V> void fields(V& v, Backup& b) {
  v.required("path", b.path);
  v.required("existed", b.existed);
}

// A file that differs between a checkpoint's two snapshots.
struct Change {
  static constexpr std::string_view json_name = "Change";
  std::string path;    // relative to the project folder
  std::string status;  // git's one-letter status
  std::uint32_t add = 0;
  std::uint32_t del = 0;
  bool operator==(const Change&) const = default;
};
template <class V> void fields(V& v, Change& c) {
  v.required("path", c.path);
  v.required("status", c.status);
  v("add", c.add);
  v("del", c.del);
}

// Where a turn began, and the project's state before it changed anything.
struct Checkpoint {
  static constexpr std::string_view json_name = "Checkpoint";
  std::string id;
  std::uint64_t msg_index = 0;
  std::uint64_t hist_index = 0;
  std::string label;  // the prompt's first 80 characters
  std::int64_t ts = 0;
  std::vector<Backup> files;
  std::string snap;
  std::string snap_after;
  std::vector<Change> changed;  // at most 500
  bool operator==(const Checkpoint&) const = default;
};
template <class V> void fields(V& v, Checkpoint& c) {
  v.required("id", c.id);
  v.required("msg_index", c.msg_index);
  v.required("hist_index", c.hist_index);
  v.required("label", c.label);
  v.required("ts", c.ts);
  v("files", c.files);
  v("snap", c.snap);
  v("snap_after", c.snap_after);
  v("changed", c.changed);
}

// What the last rewind removed, so that it can be undone once.
struct Undone {
  static constexpr std::string_view json_name = "Undone";
  std::string snap;
  std::vector<Msg> messages;
  std::vector<HistMsg> history;
  std::vector<Checkpoint> checkpoints;
  std::vector<Todo> todos;
  bool operator==(const Undone&) const = default;
};
template <class V> void fields(V& v, Undone& u) {
  v.required("snap", u.snap);
  v.required("messages", u.messages);
  v.required("history", u.history);
  v.required("checkpoints", u.checkpoints);
  v.required("todos", u.todos);
}

// How the model's context budget was divided at the latest request (token estimates).
struct ContextUse {
  static constexpr std::string_view json_name = "ContextUse";
  std::uint64_t limit = 0;
  std::uint64_t system = 0;
  std::uint64_t conversation = 0;
  std::uint64_t tools = 0;
  std::uint64_t summary = 0;
  std::uint64_t memory = 0;
  std::uint64_t skills = 0;
  std::uint64_t mcp = 0;
  bool operator==(const ContextUse&) const = default;
};
template <class V> void fields(V& v, ContextUse& c) {
  v.required("limit", c.limit);
  v.required("system", c.system);
  v.required("conversation", c.conversation);
  v.required("tools", c.tools);
  v.required("summary", c.summary);
  v("memory", c.memory);
  v("skills", c.skills);
  v("mcp", c.mcp);
}

// A session's running usage.
struct Stats {
  static constexpr std::string_view json_name = "Stats";
  std::uint64_t requests = 0;
  std::uint64_t turns = 0;
  std::vector<std::string> models;
  std::uint64_t chars_in = 0;
  std::uint64_t chars_out = 0;
  std::uint64_t tokens = 0;
  std::string last_model;
  Json route;  // the router's latest decision, null until there is one
  ContextUse context;
  double cost_usd = 0;
  bool operator==(const Stats&) const = default;
};
template <class V> void fields(V& v, Stats& s) {
  v.required("requests", s.requests);
  v.required("turns", s.turns);
  v("models", s.models);
  v("chars_in", s.chars_in);
  v("chars_out", s.chars_out);
  v("tokens", s.tokens);
  v("last_model", s.last_model);
  v("route", s.route);
  v("context", s.context);
  v("cost_usd", s.cost_usd);
}

// One conversation of the code agent about one project folder.
struct CodeSession {
  static constexpr std::string_view json_name = "CodeSession";
  std::string id;
  std::string folder;
  std::string title;
  std::int64_t created = 0;
  std::int64_t updated = 0;
  std::string mode;
  std::string model;
  std::string effort;
  std::vector<Msg> messages;
  std::vector<HistMsg> history;
  std::vector<Todo> todos;
  std::vector<Checkpoint> checkpoints;
  std::vector<std::string> allow;
  Stats stats;
  std::map<std::string, std::string> read_times;
  std::optional<Undone> undone;
  std::string parent;
  bool operator==(const CodeSession&) const = default;
};
template <class V> void fields(V& v, CodeSession& s) {
  v.required("id", s.id);
  v.required("folder", s.folder);
  v.required("title", s.title);
  v.required("created", s.created);
  v.required("updated", s.updated);
  v.required("mode", s.mode);
  v("model", s.model);
  v("effort", s.effort);
  v("messages", s.messages);
  v("history", s.history);
  v("todos", s.todos);
  v("checkpoints", s.checkpoints);
  v("allow", s.allow);
  v("stats", s.stats);
  v("read_times", s.read_times);
  v.skip_if_none("undone", s.undone);
  v("parent", s.parent);
}

// ---- file form ----------------------------------------------------------------------------

// The compact file text of a session.
std::string write_session_file(const CodeSession& session);
// Reads a session file's text; errors carry " at line L column C".
std::expected<CodeSession, std::string> read_session_file(std::string_view text);

// ---- value forms --------------------------------------------------------------------------

Json msg_to_value(const Msg& msg);
Json stats_to_value(const Stats& stats);
// The whole record; `undone` only when present.
Json session_to_value(const CodeSession& session);

// ---- lookups and counts -------------------------------------------------------------------

// The first checkpoint whose id equals the text parameter "checkpoint" of `params`; a missing or
// non-text parameter counts as the empty text and finds nothing with a non-empty id.
std::optional<Checkpoint> find_checkpoint(const std::vector<Checkpoint>& checkpoints, const Json& params);

// A checkpoint's label: the prompt's first 80 characters (not bytes), cut without a mark.
std::string checkpoint_label(std::string_view prompt);

// The context use of a model history: each entry adds (content bytes / 4 + 4) to `summary` when it
// starts "Summary of our session so far:", else to `tools` when it is a user entry of more than 6
// bytes starting "<result", else to `conversation`. The other members stay 0.
ContextUse history_context_use(const std::vector<HistMsg>& history);

// A model reply recorded in the statistics: requests, chars_out, chars_in (the history sent),
// last_model and models (each model once, in order of first reply).
void count_reply(Stats& stats, std::string_view model, std::size_t reply_bytes,
                 const std::vector<HistMsg>& sent);

}  // namespace velk::code
