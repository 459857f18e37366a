// The session operations of the code window: list, create, read, change and delete sessions, and
// steer, cancel and answer a running turn. Starting and rewinding turns belongs to the turn loop.
#include "code/mod/ops.hpp"

#include <fmt/format.h>

#include "code/mod/window_files.hpp"
#include "code/mod/paths.hpp"
#include "code/tools/text_helpers.hpp"
#include "helpers/unicode.hpp"
#include "i18n/i18n.hpp"
#include "settings/app_settings.hpp"

namespace velk::code::ops {
namespace {

std::string no_turn_text() {
  return std::string(i18n::pick("No turn is running.", "Gerade läuft kein Zug.", "No hay ningún turno en curso."));
}

// The id parameter of a session that exists.
std::expected<std::string, std::string> session_id(const Json& p, Env& env) {
  // A missing id and an unknown one give different errors. Only the id is handed back, so
  // operations that need the session's contents, such as get_session and turn_diff, call the store
  // themselves instead of using this helper.
  auto id = required(p, "id");
  if (!id) return std::unexpected(id.error());
  if (!env.store.get(*id)) return std::unexpected(session_not_found_text());
  return id;
}

// True for one or more leading digits, then a colon, then at least one more character.
// "3:openai/gpt-4.1" passes with digits = 1. "3:" fails because 1 + 1 is not below its size of 2,
// and "llama3:8b" fails because it does not begin with a digit, so a colon inside a model's own
// name is not taken for a route.
bool has_tier_prefix(std::string_view model) {
  std::size_t digits = 0;
  while (digits < model.size() && model[digits] >= '0' && model[digits] <= '9') ++digits;
  return digits > 0 && digits + 1 < model.size() && model[digits] == ':';
}

// The model a session keeps: empty or "auto" (the router chooses) and a model with its route
// ("3:openai/gpt-4.1") as given; a model typed without its route is matched to the route of the
// user's that lists it, or refused with a message that says so.
std::expected<std::string, std::string> session_model(std::string_view typed, Env& env) {
  std::string m(helpers::trim(typed));
  // A model that already carries a route is kept without being looked up in the list, so this path
  // also works when the models service is absent or failing.
  if (m.empty() || m == "auto" || has_tier_prefix(m)) return m;
  // With no models service an empty object stands in for its answer. It has no "models" array, so
  // a bare model name falls through to the refusal below, just as it does when the service returns
  // an error.
  auto listed = env.services.models ? env.services.models("models", Json::object()) : Result(Json::object());
  if (listed && listed->is_object() && listed->contains("models") && (*listed)["models"].is_array()) {
    for (const Json& choice : (*listed)["models"]) {
      // Entries without a string id are skipped. The check has to come before get_ref, which
      // throws on a value of another type.
      if (!choice.is_object() || !choice.contains("id") || !choice["id"].is_string()) continue;
      const std::string& id = choice["id"].get_ref<const std::string&>();
      // The cut is at the first colon, which the prefix check has shown to be the route's:
      // "3:openai/gpt-4.1" becomes "openai/gpt-4.1", and "2:llama3:8b" becomes "llama3:8b". The
      // comparison is exact, including case. If several routes list the same model, the first one
      // in the list wins, and the full id with its route is what the session keeps.
      if (has_tier_prefix(id) && id.substr(id.find(':') + 1) == m) return id;
    }
  }
  // The format string is chosen by language at run time, so fmt cannot check it at compile time.
  // Each translation has to keep exactly one {} for the model name.
  return std::unexpected(fmt::format(
      fmt::runtime(i18n::pick("No route of yours serves the model “{}”. Pick one from the list, or add its "
                              "provider's key under Settings → AI.",
                              "Keiner deiner Wege bedient das Modell „{}“. Wähle eines aus der Liste oder trage "
                              "den Schlüssel seines Anbieters unter Einstellungen → KI ein.",
                              "Ninguna de tus vías sirve el modelo «{}». Elige uno de la lista o añade la clave de "
                              "su proveedor en Ajustes → IA.")),
      m));
}

// Changes one field of a session, then announces it.
Result change(Env& env, const std::string& id, const std::function<void(CodeSession&)>& apply) {
  // The update itself reports an unknown id, which is why the callers only check that an id was
  // given. When it fails nothing is announced. The event follows the update so that it is sent
  // with the new value already in the store.
  if (!env.store.update(id, apply)) return std::unexpected(session_not_found_text());
  emit_session_event(env.store, id);
  return ok_value();
}

}  // namespace

Result sessions(const Json& p, Env& env) {
  std::string f = optional(p, "folder");
  // No folder, or an empty one, lists the sessions of all folders.
  if (f.empty()) return env.store.list();
  return env.store.list(f);
}

Result new_session(const Json& p, Env& env) {
  auto f = folder(p);
  if (!f) return std::unexpected(f.error());
  std::string mode = optional(p, "mode");
  if (mode.empty()) {
    // Without a mode from the caller the user's autonomy setting decides: "careful" gives "ask",
    // any other value gives "auto". Where no settings are available "careful" is assumed, so the
    // fallback is the mode that asks.
    std::string autonomy = env.settings ? env.settings().autonomy : std::string("careful");
    mode = autonomy == "careful" ? "ask" : "auto";
  }
  // The model is settled before the session is created, so a refused model leaves no half-made
  // session in the store.
  auto model = session_model(optional(p, "model"), env);
  if (!model) return std::unexpected(model.error());
  CodeSession session = env.store.create(f->name, mode, *model);
  std::optional<std::string_view> word;
  // The view points into the string held by p, which outlives it. Taking the string by reference
  // matters here: a copy returned by get would be gone at the end of the statement and leave the
  // view dangling.
  if (p.is_object() && p.contains("effort") && p["effort"].is_string()) word = p["effort"].get_ref<const std::string&>();
  // An effort that parse_effort gives no value for does not stop the creation; the session simply
  // keeps the one it was created with. This differs from set_effort, which refuses an unknown
  // word.
  if (auto effort = parse_effort(word)) {
    env.store.update(session.id, [&](CodeSession& s) { s.effort = *effort; });
    emit_session_event(env.store, session.id);
  }
  // Read again because the effort was written to the store and not to the local session. The local
  // one serves as the answer only if the session can no longer be found.
  auto stored = env.store.get(session.id);
  return session_to_value(stored ? *stored : session);
}

Result get_session(const Json& p, Env& env) {
  auto id = required(p, "id");
  if (!id) return std::unexpected(id.error());
  auto session = env.store.get(*id);
  if (!session) return std::unexpected(session_not_found_text());
  return session_view(*session, env.store.run_state(*id));
}

Result delete_session(const Json& p, Env& env) {
  auto id = required(p, "id");
  if (!id) return std::unexpected(id.error());
  auto session = env.store.get(*id);
  if (!session) return std::unexpected(session_not_found_text());
  // The hooks and the background jobs are dealt with while the session is still in the store; its
  // removal comes last. Sessions for which sandbox_code_path gives no project start no hooks.
  if (auto project = sandbox_code_path(&*session)) start_session_end_hooks(env, *project, *id);
  // The session's background jobs end with it.
  stop_background_jobs(*env.sandbox, *id, "");
  env.store.remove(*id);
  return ok_value();
}

Result rename_session(const Json& p, Env& env) {
  auto id = required(p, "id");
  if (!id) return std::unexpected(id.error());
  auto title = required(p, "title");
  if (!title) return std::unexpected(title.error());
  // Trimmed before it is cut, so leading blanks do not use up any of the 80 characters.
  std::string cut(helpers::first_chars(helpers::trim(*title), 80));
  return change(env, *id, [&](CodeSession& s) { s.title = cut; });
}

Result set_mode(const Json& p, Env& env) {
  auto id = required(p, "id");
  if (!id) return std::unexpected(id.error());
  auto mode = required(p, "mode");
  if (!mode) return std::unexpected(mode.error());
  if (!is_mode_word(*mode)) return std::unexpected("unknown mode");
  return change(env, *id, [&](CodeSession& s) { s.mode = *mode; });
}

Result set_model(const Json& p, Env& env) {
  auto id = required(p, "id");
  if (!id) return std::unexpected(id.error());
  // The model is optional here: leaving it out stores an empty one, which hands the choice back to
  // the router.
  auto model = session_model(optional(p, "model"), env);
  if (!model) return std::unexpected(model.error());
  return change(env, *id, [&](CodeSession& s) { s.model = *model; });
}

Result set_effort(const Json& p, Env& env) {
  auto id = required(p, "id");
  if (!id) return std::unexpected(id.error());
  auto effort = required(p, "effort");
  if (!effort) return std::unexpected(effort.error());
  if (!is_effort_word(*effort)) return std::unexpected("unknown effort");
  return change(env, *id, [&](CodeSession& s) { s.effort = *effort; });
}

Result status(const Json&, Env& env) {
  Json terms = Json::array();
  // Without terminals in this build no terminal can be open.
  if (env.services.terminal) {
    auto listed = env.services.terminal("term_list", Json::object());
    // A failing terminal service leaves the list empty and does not fail the call, so the window
    // still learns whether a session is busy.
    if (listed && listed->is_array()) terms = std::move(*listed);
  }
  return Json{{"busy", env.store.any_busy()}, {"terms", std::move(terms)}};
}

Result send(const Json& p, Env& env) {
  auto id = session_id(p, env);
  if (!id) return std::unexpected(id.error());
  Json args{{"id", *id}, {"prompt", optional(p, "prompt")}};
  // The image is passed on only if it is a string; a value of any other type is dropped and the
  // prompt goes out without it.
  if (p.contains("image") && p["image"].is_string()) args["image"] = p["image"];
  return forward(env.services.turn, "send", args);
}

Result steer(const Json& p, Env& env) {
  auto id = session_id(p, env);
  if (!id) return std::unexpected(id.error());
  auto run = env.store.live_run(*id);
  auto text = required(p, "text");
  if (!text) return std::unexpected(text.error());
  std::string note(helpers::trim(*text));
  if (note.empty() || !run->busy()) return std::unexpected(no_turn_text());
  // The note goes straight to the live run and not through the turn service, because it is meant
  // for the turn already in progress.
  run->push_steer(std::move(note));
  return ok_value();
}

Result side_question(const Json& p, Env& env) {
  auto id = required(p, "id");
  if (!id) return std::unexpected(id.error());
  auto text = required(p, "text");
  if (!text) return std::unexpected(text.error());
  if (!env.store.get(*id)) return std::unexpected("unknown session");
  return forward(env.services.turn, "side_question", Json{{"id", *id}, {"text", helpers::trim(*text)}});
}

Result cancel(const Json& p, Env& env) {
  auto id = session_id(p, env);
  if (!id) return std::unexpected(id.error());
  auto run = env.store.live_run(*id);
  // The cancel goes first, so that end_work clears up after a turn that has already been told to
  // stop.
  run->cancel_and_drop();
  // The answer comes once everything the turn started has ended and its container is checked.
  Json answer = ok_value();
  // The two counts are added only when end_work has a result; otherwise the answer is the plain
  // success value. Readers of the answer must allow for both fields being absent.
  if (auto ended = run->end_work()) {
    answer["processes"] = ended->ended;
    answer["survivors"] = ended->survivors;
  }
  return answer;
}

Result respond(const Json& p, Env& env) {
  auto id = session_id(p, env);
  if (!id) return std::unexpected(id.error());
  auto run = env.store.live_run(*id);
  std::string request = optional(p, "request");
  // The request is taken out of the run, not just looked at, because its reply can be set only
  // once. From here on this function must either answer it or put it back.
  auto pending = run->take_pending();
  if (!pending) {
    return std::unexpected(
        std::string(i18n::pick("Nothing to answer.", "Es gibt nichts zu beantworten.", "No hay nada que responder.")));
  }
  // A caller that names no request answers whatever is pending. One that names a request must
  // match it: an answer to "a" while "b" is pending puts "b" back and is refused, so a late click
  // cannot decide a newer question.
  if (!request.empty() && request != pending->id) {
    run->restore_pending(std::move(*pending));
    return std::unexpected(std::string(i18n::pick("This request is no longer open.",
                                                  "Diese Anfrage ist nicht mehr offen.",
                                                  "Esta solicitud ya no está abierta.")));
  }
  // Answered, the session no longer waits: the window says so at once, not once the turn has taken
  // the answer up (a second answer meanwhile would find nothing to answer). Before the answer goes,
  // so the turn's next question cannot come first.
  run->replace_state({"permission", "asking", "plan"}, "running");
  pending->reply.set_value(PendingAnswer{optional(p, "decision"), optional(p, "text")});
  return ok_value();
}

Result rewind(const Json& p, Env& env) {
  auto id = session_id(p, env);
  if (!id) return std::unexpected(id.error());
  auto checkpoint = required(p, "checkpoint");
  if (!checkpoint) return std::unexpected(checkpoint.error());
  // Files are rewound too unless the caller passes the boolean false. A missing field, null or the
  // string "false" all count as true.
  bool files = !(p.contains("files") && p["files"].is_boolean() && !p["files"].get<bool>());
  return forward(env.services.turn, "rewind", Json{{"id", *id}, {"checkpoint", *checkpoint}, {"files", files}});
}

Result undo_rewind(const Json& p, Env& env) {
  auto id = session_id(p, env);
  if (!id) return std::unexpected(id.error());
  return forward(env.services.turn, "undo_rewind", Json{{"id", *id}});
}

Result fork_session(const Json& p, Env& env) {
  auto id = session_id(p, env);
  if (!id) return std::unexpected(id.error());
  // The checkpoint may be left out here, unlike in rewind, which refuses to go on without one.
  return forward(env.services.turn, "fork_session", Json{{"id", *id}, {"checkpoint", optional(p, "checkpoint")}});
}

Result compact(const Json& p, Env& env) {
  auto id = session_id(p, env);
  if (!id) return std::unexpected(id.error());
  return forward(env.services.turn, "compact", Json{{"id", *id}, {"instructions", optional(p, "instructions")}});
}

Result turn_diff(const Json& p, Env& env) {
  auto id = required(p, "id");
  if (!id) return std::unexpected(id.error());
  auto session = env.store.get(*id);
  if (!session) return std::unexpected("not found");
  auto checkpoint = find_checkpoint(session->checkpoints, p);
  if (!checkpoint) return std::unexpected(checkpoint_not_found_text());
  auto project = project_path(session->folder);
  if (!project) return std::unexpected(project.error());
  // The turn's own changes: from the snapshot before it to the one after it.
  Json args{{"project", *project},
            {"snap", checkpoint->snap},
            {"snap_after", checkpoint->snap_after},
            {"path", optional(p, "path")}};
  auto diff = forward(env.services.snapshot, "snapshot_diff", args);
  if (!diff) return std::unexpected(diff.error());
  // The window always gets a string under "diff": an answer of any other type becomes an empty
  // one.
  return Json{{"diff", diff->is_string() ? diff->get<std::string>() : std::string()}};
}

Result export_session(const Json& p, Env& env) {
  auto id = required(p, "id");
  if (!id) return std::unexpected(id.error());
  auto session = env.store.get(*id);
  if (!session) return std::unexpected("not found");
  std::vector<tools::MsgView> views;
  // Each view holds a pointer to the message's input, so the loop must go by reference and the
  // local session must live until the markdown is built. Looping over copies would leave the
  // pointers dangling.
  for (const Msg& m : session->messages) views.push_back({m.kind, m.text, m.tool, &m.input, m.output, m.diff, m.state});
  return Json{{"markdown", tools::session_markdown(session->title, session->folder, session->created, views)}};
}

Result damaged_sessions(const Json&, Env& env) {
  Json list = Json::array();
  for (const LoadProblem& problem : env.store.load_problems())
    list.push_back(Json{{"file", problem.file}, {"error", problem.error}, {"copy", problem.copy}});
  return list;
}

// The requests from here to heartbeat_assist pass the caller's parameters on unchanged, so
// checking them is left to the service.
Result models(const Json& p, Env& env) { return forward(env.services.models, "models", p); }
Result heartbeat_models(const Json& p, Env& env) { return forward(env.services.models, "heartbeat_models", p); }
Result heartbeats(const Json& p, Env& env) { return forward(env.services.heartbeat, "heartbeats", p); }
Result heartbeat_save(const Json& p, Env& env) { return forward(env.services.heartbeat, "heartbeat_save", p); }
Result heartbeat_assist(const Json& p, Env& env) { return forward(env.services.heartbeat, "heartbeat_assist", p); }

Result heartbeat_run(const Json& p, Env& env) {
  auto id = required(p, "id");
  if (!id) return std::unexpected(id.error());
  // A new object with only the id is sent, so other fields from the caller do not reach the
  // service.
  return forward(env.services.heartbeat, "heartbeat_run", Json{{"id", *id}});
}

Result heartbeat_delete(const Json& p, Env& env) {
  auto id = required(p, "id");
  if (!id) return std::unexpected(id.error());
  auto removed = forward(env.services.heartbeat, "heartbeat_delete", Json{{"id", *id}});
  if (!removed) return std::unexpected(removed.error());
  // The service's own answer is used only to detect an error; on success the caller gets the plain
  // success value, as with delete_session.
  return ok_value();
}

}  // namespace velk::code::ops
