// The operations around turns: send (and the task that runs a turn), rewind and its undo, fork,
// side questions, and the service that hands them to the code operation dispatcher.
#include <fmt/format.h>

#include <future>

#include "activity/log.hpp"
#include "code/agent/compaction.hpp"
#include "code/agent/turn.hpp"
#include "code/agent/turn_helpers.hpp"
#include "code/mod/paths.hpp"
#include "code/mod/sandbox.hpp"
#include "code/tools/text_helpers.hpp"
#include "helpers/text.hpp"
#include "helpers/unicode.hpp"
#include "i18n/i18n.hpp"
#include "llm_client/messages.hpp"
#include "llm_client/conversation_key.hpp"
#include "llm_client/cost_account.hpp"
#include "llm_client/task_scope.hpp"
#include "router/router.hpp"
#include "runtime/container.hpp"
#include "util/tasks.hpp"

namespace velk::code::agent {
namespace {

using helpers::shell_quote;

std::string busy_text() {
  return std::string(i18n::pick("This session is still working.", "Diese Sitzung arbeitet noch.",
                                "Esta sesión sigue trabajando."));
}

// Marks the run busy for an operation and gives it back idle when the operation ends.
class RunClaim {
 public:
  // A claim that was refused keeps claimed_ false, so its destructor leaves the state alone: the
  // run then belongs to a turn or operation that is still working.
  explicit RunClaim(std::shared_ptr<LiveRun> run) : run_(std::move(run)) { claimed_ = run_->start_if_idle("running"); }
  ~RunClaim() { release(); }
  bool claimed() const { return claimed_; }
  // Gives the run back before the events that end the operation, so their session says idle.
  void release() {
    // The destructor calls this again after an explicit release. The flag makes the second call do
    // nothing, so it cannot mark idle a run that someone else has started in between.
    if (claimed_) run_->set_state("idle");
    claimed_ = false;
  }

 private:
  std::shared_ptr<LiveRun> run_;
  bool claimed_ = false;
};

// Shared end of rewind and undo_rewind. Both release their claim first, because the session event
// sent here should show the run idle; the files event is for the folder whose contents may have
// changed.
void after_history_change(CodeStore& store, std::string_view id, std::string_view folder) {
  emit_session_event(store, id);
  emit_code_event("reload", Json{{"session", id}});
  emit_files_event(folder);
}

// There is no separator before the path, so it has to bring its own leading slash. Session s1,
// checkpoint c1 and path /home/velk/code/a.txt give
// /home/velk/.velk-code/ckpt/s1/c1/home/velk/code/a.txt.
std::string backup_path(std::string_view session, std::string_view checkpoint, std::string_view path) {
  return fmt::format("/home/velk/.velk-code/ckpt/{}/{}{}", session, checkpoint, path);
}

}  // namespace

// ---- the run task and send ------------------------------------------------------------------------

void session_run_task(TurnStart start) {
  // Everything the turn starts in the sandbox, its sub-agents' work included, runs in its
  // container; an abort ends that container whole and checks it empty.
  std::shared_ptr<runtime::Container> box = runtime::Container::make("code");
  // The hook holds the container weakly, so storing it in the run does not keep the container
  // alive. If the container is already gone, the hook returns a WorkEnd with its default values.
  start.run->set_work_end([weak = std::weak_ptr<runtime::Container>(box)] {
    LiveRun::WorkEnd end;
    if (auto held = weak.lock()) {
      const runtime::ContainerEnd ended = held->end();
      end.ended = ended.ended;
      end.survivors = ended.survivors;
    }
    return end;
  });
  // Declared outside the block because it is read after the scopes below have closed. It carries
  // either the guard's error or the outcome of run_turn.
  std::expected<void, std::string> result;
  {
    // The scopes in this block cover the start of the runner, the guard and the whole turn. They
    // close before the container is ended further down, so the ending itself does not run inside
    // it.
    runtime::ContainerScope inside(box);
    // The session's mesh chats are filed under its key, which removing the session ends.
    llm_client::ConversationScope conversation(llm_client::code_conversation_key(start.session_id));
    // Starts from the values already in force and changes one of them, so whatever else the
    // surrounding task has set carries over to the turn.
    llm_client::TaskValues values = llm_client::task_values();
    values.use = "code";
    llm_client::TaskScope scope(std::move(values));
    // The session's paid spend holds what its sub-agents and page questions cost too: its budget
    // check sees every call the turn made.
    llm_client::CostAccount spent{[store = start.env.store, id = start.session_id](double cost, bool) mutable {
      // Adds to the stored figure inside an update instead of writing back a total read earlier,
      // so costs reported one after another add up: 0.02 and then 0.03 raise the session's spend
      // by 0.05.
      store.update(id, [cost](CodeSession& s) { s.stats.cost_usd += cost; });
    }};
    llm_client::CostScope account(std::move(spent));
    // The turn's container starts its runner (a command of ours that does nothing) while the
    // guard looks: the runner refuses to start in a sandbox whose settings are not kept, and what
    // the guard binds then is bound in the sandbox's shared home, which reaches a container
    // already started.
    std::future<void> started;
    // The lambda holds its own shared pointer to the sandbox, and the command's result is dropped:
    // this call is there to get the container going, not for its output. Without a sandbox the
    // future stays invalid, which the wait below tests for.
    if (start.env.sandbox)
      started = util::run_blocking("code-container", [sandbox = start.env.sandbox] { (void)sandbox->run(":", 30); });
    // The project's git settings are read-only for everything the turn starts, as for every
    // other task: what is there now (a submodule or a worktree the user added, a file a writer
    // outside replaced) is bound before the turn's first command runs.
    auto kept = start.env.sandbox ? start.env.sandbox->keep_git_settings(start.project, false)
                                  : std::expected<void, std::string>{};
    // The guard and the runner overlap, but the turn must not begin until both are through. The
    // wait also comes before the guard's error is looked at, so the start has finished when the
    // scopes close on that path too.
    if (started.valid()) started.wait();
    if (!kept) {
      result = std::unexpected(fmt::format(
          fmt::runtime(i18n::pick("The project's git settings could not be made read-only for the task, so the turn did "
                                  "not start: {}",
                                  "Die git-Einstellungen des Projekts ließen sich für die Aufgabe nicht schreibschützen, "
                                  "daher begann der Zug nicht: {}",
                                  "No se pudo proteger contra escritura la configuración de git del proyecto para la "
                                  "tarea, así que el turno no empezó: {}")),
          kept.error()));
    } else {
      result = run_turn(start);
    }
  }
  // An aborted turn is over once all it started is; otherwise what it left running (a server in
  // the background) stays until the emergency stop, and the container's runner ends with it.
  std::optional<LiveRun::WorkEnd> ended;
  // This has to come before clear_cancel below, which wipes the flag it reads, and before the hook
  // is removed and the box released, since ending the work goes through both.
  if (start.run->cancel.load()) ended = start.run->end_work();
  // The hook belongs to this turn's container. It is taken out before the box is dropped so the
  // run, which outlives the turn, does not keep a hook for a container that is over.
  start.run->set_work_end(nullptr);
  box.reset();
  CodeStore store = start.env.store;
  // A stopped turn gets this message when processes outlived the attempt to end them. It is
  // separate from the turn's own error below, so one turn can leave both in the session.
  if (ended && ended->survivors > 0) {
    Msg error;
    error.id = new_id();
    error.kind = "error";
    error.text = fmt::format(fmt::runtime(i18n::pick(
                                 "The turn was stopped, but {} of its processes could not be ended and are still running.",
                                 "Der Zug wurde gestoppt, aber {} seiner Prozesse ließen sich nicht beenden und laufen noch.",
                                 "El turno se detuvo, pero {} de sus procesos no se pudieron terminar y siguen en marcha.")),
                             ended->survivors);
    error.ts = now_ms();
    store.push_msg(start.session_id, error);
  }
  // Nobody waits for the task's result, as send returned long before. A failure therefore reaches
  // the user as an error message in the session.
  if (!result) {
    Msg error;
    error.id = new_id();
    error.kind = "error";
    error.text = result.error();
    error.ts = now_ms();
    store.push_msg(start.session_id, error);
  }
  // The run is reset before the events at the end go out, so a client that reloads on them finds
  // it idle. The error messages are stored before that, so they are there to be read as well.
  start.run->clear_cancel();
  set_status_text(*start.run, "idle");
  start.run->set_thought("");
  // The session may have been removed while the turn ran. Then there is no title to record and the
  // activity entry is left out.
  if (auto session = store.get(start.session_id)) {
    activity::default_log().record("code", result ? "completed" : "failed", session->title, "", start.session_id, 0);
  }
  emit_session_event(store, start.session_id);
  auto session = store.get(start.session_id);
  // Read again for the folder. With the session gone the event carries an empty folder.
  emit_files_event(session ? session->folder : std::string());
}

// Checks the input, claims the run and hands the turn to a task. Success means that the turn was
// started, not that it worked: what goes wrong later is reported by session_run_task as a message
// in the session.
std::expected<void, std::string> send(const AgentEnv& env, std::string_view session_id, std::string_view prompt,
                                      std::optional<std::string> image) {
  CodeStore store = env.store;
  auto session = store.get(session_id);
  if (!session) return std::unexpected(session_not_found_text());
  auto run = store.live_run(session_id);
  // A quick answer for the common case, before the prompt and folder are looked at. It does not
  // reserve anything; the start_if_idle below decides.
  if (run->busy()) return std::unexpected(busy_text());
  std::string text(helpers::trim(prompt));
  // An image on its own is enough. A prompt of blanks counts as empty, since the text has been
  // trimmed.
  if (text.empty() && !image)
    return std::unexpected(std::string(i18n::pick("Write a message first.", "Schreib zuerst eine Nachricht.",
                                                  "Escribe primero un mensaje.")));
  // Resolved before the run is claimed, so an error here can return without having to set the run
  // idle again.
  auto project = project_path(session->folder);
  if (!project) return std::unexpected(project.error());
  // The busy test and the switch are one step: two sends at once start one turn.
  if (!run->start_if_idle("running")) return std::unexpected(busy_text());
  // Done after the claim and before the task starts: a cancel flag left from earlier would
  // otherwise stop the new turn at once, while an abort sent from here on still counts.
  run->clear_cancel();
  emit_session_event(store, session_id);
  // The task outlives this call, so the start owns its data: the session id is copied out of the
  // caller's view, and the run is held by shared pointer.
  TurnStart start{env, std::string(session_id), *project, std::move(text), std::move(image), run};
  util::spawn_task("code-turn", [start = std::move(start)](std::stop_token) mutable { session_run_task(std::move(start)); });
  return {};
}

// ---- rewind -------------------------------------------------------------------------------------------

Result rewind(const AgentEnv& env, std::string_view session_id, std::string_view checkpoint_id, bool files) {
  CodeStore store = env.store;
  auto run = store.live_run(session_id);
  // Held for the whole rewind, so no turn starts while files are put back.
  RunClaim claim(run);
  if (!claim.claimed()) return std::unexpected(busy_text());
  // Read after the claim, so the indexes worked out below belong to a session no turn is adding
  // to.
  auto session = store.get(session_id);
  if (!session) return std::unexpected(std::string("not found"));
  // The list's size stands for not found, as no checkpoint can sit at that position.
  std::size_t position = session->checkpoints.size();
  for (std::size_t i = 0; i < session->checkpoints.size(); ++i)
    if (session->checkpoints[i].id == checkpoint_id) {
      position = i;
      break;
    }
  if (position == session->checkpoints.size()) return std::unexpected(checkpoint_not_found_text());
  const Checkpoint checkpoint = session->checkpoints[position];
  auto project = project_path(session->folder);
  if (!project) return std::unexpected(project.error());
  Undone undone;
  // Copies everything from an index to the end, or nothing if the index lies at or past the end.
  // With 10 messages and msg_index 6 it returns the four at 6 to 9, the same ones the resize below
  // removes.
  auto tail = [](const auto& list, std::uint64_t from) {
    using List = std::decay_t<decltype(list)>;
    return from < list.size() ? List(list.begin() + static_cast<std::ptrdiff_t>(from), list.end()) : List{};
  };
  undone.messages = tail(session->messages, checkpoint.msg_index);
  undone.history = tail(session->history, checkpoint.hist_index);
  // Starts at the checkpoint itself, which is removed along with the later ones and comes back
  // with them on undo.
  undone.checkpoints = tail(session->checkpoints, position);
  undone.todos = session->todos;
  std::uint64_t count = 0;
  if (files) {
    // There are two ways to restore. A checkpoint with a snapshot goes through the snapshot
    // service; one without it is rebuilt from the single-file backups that it and the later
    // checkpoints hold.
    if (!checkpoint.snap.empty()) {
      if (!env.services.restore_snapshot)
        return std::unexpected(unavailable_text("rewind"));
      // Taken before the restore overwrites the tree, as this is what undo_rewind puts back. If it
      // fails, snap stays empty and undo brings back the conversation without touching files.
      if (env.services.take_snapshot) undone.snap = env.services.take_snapshot(*project).value_or("");
      auto restored = env.services.restore_snapshot(*project, checkpoint.snap);
      if (!restored) return std::unexpected(restored.error());
      count = *restored;
    } else {
      std::string script;
      // Runs from the newest checkpoint down to the chosen one, so the oldest backup of a file is
      // written last and wins. With 3 checkpoints and position 1, i takes 2 and then 1; a file
      // backed up in both ends as checkpoint 1 saw it. Testing before the decrement also lets the
      // unsigned index stop at position 0.
      for (std::size_t i = session->checkpoints.size(); i-- > position;) {
        const Checkpoint& c = session->checkpoints[i];
        for (const Backup& b : c.files) {
          std::string path = shell_quote(b.path);
          // A file that did not exist when the backup was made has no copy to bring back, so going
          // back means deleting it.
          if (b.existed)
            script += fmt::format("mkdir -p \"$(dirname {0})\" && cp -p {1} {0}\n", path,
                                  shell_quote(backup_path(session_id, c.id, b.path)));
          else
            script += "rm -f " + path + "\n";
          // Counts backups, not distinct files: one path held by two checkpoints adds 2 to the
          // number returned.
          ++count;
        }
      }
      if (!script.empty()) {
        Sandbox& sandbox = env.sandbox ? *env.sandbox : *missing_sandbox();
        auto out = sandbox_sh(sandbox, script, 120);
        if (!out) return std::unexpected(out.error());
      }
    }
  }
  std::string prompt;
  // The message at the cut is the first one removed. If it is the user's, its text goes back to
  // the caller, so the prompt is not lost with the turn.
  if (checkpoint.msg_index < session->messages.size() && session->messages[checkpoint.msg_index].kind == "user")
    prompt = session->messages[checkpoint.msg_index].text;
  store.update(session_id, [&](CodeSession& s) {
    // The size tests let resize shrink but not grow. An index beyond the end would otherwise pad
    // the list with empty entries.
    if (s.messages.size() > checkpoint.msg_index) s.messages.resize(checkpoint.msg_index);
    if (s.history.size() > checkpoint.hist_index) s.history.resize(checkpoint.hist_index);
    if (s.checkpoints.size() > position) s.checkpoints.resize(position);
    s.todos.clear();
    // Unlike the task list, the read times are not saved in undone, so undoing the rewind does not
    // bring them back.
    s.read_times.clear();
    // There is one slot. A second rewind replaces what the first one saved, so undo reaches back a
    // single step.
    s.undone = std::move(undone);
  });
  claim.release();
  after_history_change(store, session_id, session->folder);
  return Json{{"prompt", prompt}, {"files", count}};
}

// The reverse of rewind, in the same order: claim, files, stored session, release, events. A
// failed file restore returns before the session changes, so the saved part is still there for
// another try.
Result undo_rewind(const AgentEnv& env, std::string_view session_id) {
  CodeStore store = env.store;
  auto run = store.live_run(session_id);
  RunClaim claim(run);
  if (!claim.claimed()) return std::unexpected(busy_text());
  auto session = store.get(session_id);
  if (!session) return std::unexpected(std::string("not found"));
  if (!session->undone)
    return std::unexpected(std::string(i18n::pick("There is no rewind to undo.",
                                                  "Es gibt kein Zurückspulen zum Rückgängigmachen.",
                                                  "No hay ningún retroceso que deshacer.")));
  auto project = project_path(session->folder);
  if (!project) return std::unexpected(project.error());
  std::uint64_t count = 0;
  // Empty after a rewind that left the files alone, that worked from single-file backups, or whose
  // snapshot failed. Then the conversation comes back and the count stays 0.
  if (!session->undone->snap.empty()) {
    if (!env.services.restore_snapshot) return std::unexpected(unavailable_text("undo_rewind"));
    auto restored = env.services.restore_snapshot(*project, session->undone->snap);
    if (!restored) return std::unexpected(restored.error());
    count = *restored;
  }
  store.update(session_id, [](CodeSession& s) {
    // The check above looked at the session as read earlier; this one looks at the stored session
    // being changed.
    if (!s.undone) return;
    Undone u = std::move(*s.undone);
    // The content has been moved out already, and emptying the slot makes a second undo answer
    // that there is nothing to undo instead of appending the same messages twice.
    s.undone.reset();
    // rewind cut these lists at their ends, so appending restores the old order, provided they
    // still stand as rewind left them.
    s.messages.insert(s.messages.end(), u.messages.begin(), u.messages.end());
    s.history.insert(s.history.end(), u.history.begin(), u.history.end());
    s.checkpoints.insert(s.checkpoints.end(), u.checkpoints.begin(), u.checkpoints.end());
    s.todos = std::move(u.todos);
  });
  claim.release();
  after_history_change(store, session_id, session->folder);
  return Json{{"files", count}};
}

// ---- fork ---------------------------------------------------------------------------------------------

Result fork_session(const AgentEnv& env, std::string_view session_id, std::string_view checkpoint_id) {
  CodeStore store = env.store;
  auto run = store.live_run(session_id);
  if (run->busy()) return std::unexpected(busy_text());
  auto source = store.get(session_id);
  if (!source) return std::unexpected(std::string("not found"));
  // Without a checkpoint these limits take in everything; with one they are lowered below.
  std::size_t msg_limit = source->messages.size(), hist_limit = source->history.size(),
              cp_limit = source->checkpoints.size();
  bool at_checkpoint = !checkpoint_id.empty();
  if (at_checkpoint) {
    std::size_t position = source->checkpoints.size();
    for (std::size_t i = 0; i < source->checkpoints.size(); ++i)
      if (source->checkpoints[i].id == checkpoint_id) {
        position = i;
        break;
      }
    if (position == source->checkpoints.size()) return std::unexpected(checkpoint_not_found_text());
    // The stored index is capped at the list's length, since it becomes the end of an iterator
    // range: an index of 40 into a history of 25 entries gives 25.
    msg_limit = std::min<std::size_t>(source->checkpoints[position].msg_index, source->messages.size());
    hist_limit = std::min<std::size_t>(source->checkpoints[position].hist_index, source->history.size());
    // The chosen checkpoint is left out, the same cut that rewind makes, so the fork holds those
    // that came before it.
    cp_limit = position;
  }
  CodeSession fork = store.create(source->folder, source->mode, source->model);
  std::string title = source->title + " (" + std::string(i18n::pick("fork", "Abzweig", "bifurcación")) + ")";
  store.update(fork.id, [&](CodeSession& s) {
    s.title = title;
    s.messages.assign(source->messages.begin(), source->messages.begin() + static_cast<std::ptrdiff_t>(msg_limit));
    s.history.assign(source->history.begin(), source->history.begin() + static_cast<std::ptrdiff_t>(hist_limit));
    s.checkpoints.assign(source->checkpoints.begin(), source->checkpoints.begin() + static_cast<std::ptrdiff_t>(cp_limit));
    s.allow = source->allow;
    s.parent = source->id;
    // The task list and read times are kept just in their latest state, which would not match a
    // conversation cut at an earlier point. A fork from a checkpoint starts without them.
    if (!at_checkpoint) {
      s.todos = source->todos;
      s.read_times = source->read_times;
    }
  });
  emit_session_event(store, fork.id);
  auto stored = store.get(fork.id);
  if (!stored) return std::unexpected(std::string("not found"));
  Json value = session_to_value(*stored);
  // Dropped from the answer alone; the stored fork keeps its history and read times.
  value.erase("history");
  value.erase("undone");
  value.erase("read_times");
  return value;
}

// ---- side question ----------------------------------------------------------------------------------

std::string side_question_prompt(std::string_view question, std::string_view thought, const CodeSession& session) {
  std::string block;
  // Takes the last 8 entries: a history of 11 starts at index 3. The comparison comes first
  // because subtracting 8 from a shorter, unsigned size would wrap round to a huge index.
  std::size_t from = session.history.size() > 8 ? session.history.size() - 8 : 0;
  for (std::size_t i = from; i < session.history.size(); ++i) {
    if (i > from) block += "\n\n";
    // Each entry is shortened by itself, so one long tool output cannot push the other entries out
    // of the prompt.
    block += "### " + session.history[i].role + "\n" + tools::cut_middle(session.history[i].content, 3000);
  }
  return "A user asks a side question about this coding session while the agent works. Answer in one to three plain "
         "sentences, in the user's language, from what is given; no tools.\n\nNow: " +
         llm_client::truncate_chars(thought, 300) + "\nTask list:\n" + render_todos(session.todos) +
         "\n\nLatest conversation:\n" + block + "\n\nQuestion: " + std::string(question);
}

// Answers beside the running turn: it does not claim the run, and neither question nor answer is
// written to the session. The thought is read from the live run, so the answer can reflect what
// the agent is doing now.
std::expected<std::string, std::string> side_question(const AgentEnv& env, std::string_view question,
                                                      const CodeSession& session, LiveRun& run) {
  std::string q(helpers::trim(question));
  if (q.empty()) return std::unexpected(std::string("empty question"));
  std::string thought = run.thought();
  llm_client::ChatCompletionRequest request;
  request.messages = {llm_client::message_new("user", side_question_prompt(q, thought, session))};
  request.temperature = 0.2f;
  request.max_tokens = 400;
  std::expected<llm_client::Completion, llm_client::LlmError> answer;
  auto fixed = session_model_choice(session.model, true);
  // A model fixed for the session is used directly up to tier 2. With a higher tier, or with no
  // fixed model, the router picks one for the question.
  if (fixed && fixed->tier <= 2) {
    answer = router::complete_with_model(env.client, std::move(request), fixed->model, fixed->tier);
  } else {
    router::RouteDecision d = router::route_prompt(env.client, std::nullopt);
    answer = router::complete(env.client, std::move(request), d);
  }
  if (!answer) return std::unexpected(answer.error().message);
  return std::string(helpers::trim(answer->text));
}

// ---- the service --------------------------------------------------------------------------------------

Result turn_service(const AgentEnv& env, std::string_view method, const Json& params) {
  // A missing key and a value that is not a string both give an empty string, so the operations
  // see one kind of absent value. For fork_session an empty checkpoint means the whole session.
  auto text = [&](const char* key) {
    return params.contains(key) && params[key].is_string() ? params[key].get<std::string>() : std::string();
  };
  std::string id = text("id");
  if (method == "send") {
    std::optional<std::string> image;
    if (params.contains("image") && params["image"].is_string()) image = params["image"].get<std::string>();
    auto sent = send(env, id, text("prompt"), std::move(image));
    return ok_value_or_error(sent);
  }
  if (method == "rewind") {
    // Files are restored unless the caller passes the boolean false. A missing key, or a string
    // such as "false", still restores them.
    bool files = !(params.contains("files") && params["files"].is_boolean() && !params["files"].get<bool>());
    return rewind(env, id, text("checkpoint"), files);
  }
  if (method == "undo_rewind") return undo_rewind(env, id);
  if (method == "fork_session") return fork_session(env, id, text("checkpoint"));
  if (method == "compact") return ok_value_or_error(compact(env, id, text("instructions")));
  if (method == "side_question") {
    CodeStore store = env.store;
    auto session = store.get(id);
    if (!session) return std::unexpected(session_not_found_text());
    auto answer = side_question(env, text("text"), *session, *store.live_run(id));
    if (!answer) return std::unexpected(answer.error());
    return Json{{"answer", *answer}};
  }
  return std::unexpected(fmt::format("unknown method '{}'", method));
}

}  // namespace velk::code::agent
