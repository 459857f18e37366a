// One tool step: the overwrite guard and undo copies, the tool call itself, the step's record,
// the loop's notes (repetition, progress, look-only streak), the observation, and the lessons
// from a failed step.
#include "agent/run_steps.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <functional>

#include "agent/agent_texts.hpp"
#include "agent/race.hpp"
#include "agent/sandbox_paths.hpp"
#include "agent/step_helpers.hpp"
#include "agent/turn_messages.hpp"
#include "code/agent/turn_helpers.hpp"
#include "helpers/text.hpp"
#include "helpers/unicode.hpp"
#include "i18n/i18n.hpp"
#include "llm_client/messages.hpp"
#include "router/candidates.hpp"
#include "untrusted/untrusted.hpp"
#include "util/log.hpp"
#include "agent/write_targets.hpp"

namespace velk::agent::run_steps {

namespace {

std::uint64_t digest(std::string_view text) {
  std::uint64_t h = 1469598103934665603ull;
  for (unsigned char c : text) h = (h ^ c) * 1099511628211ull;
  return h;
}

// Tools counted in acting_steps_. The list decides nothing else: which steps get a desktop view,
// or count as look-only, is settled by separate lists further down, so a new tool may need an
// entry in several places.
const std::vector<std::string_view>& acting_tools() {
  static const std::vector<std::string_view> list = {
      "key",       "type",        "drag",         "shell",        "click",          "open_app",    "type_text",
      "press_key", "open_file",   "write_file",   "zorv_show",    "run_command",    "right_click", "close_window",
      "double_click", "zorv_install", "execute_command", "install_packages", "desktop_shortcut"};
  return list;
}

bool contains(const std::vector<std::string_view>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

}  // namespace

// Skips blank lines, bare stream headers and exit code lines, and returns the first line left,
// trimmed; nothing left gives an empty string. "stdout:\n\nhello" yields "hello", while "stdout:
// hello" on one line is kept whole, because the header has to match exactly.
std::string first_meaningful_line(std::string_view text) {
  for (auto line : helpers::split_lines(text)) {
    std::string_view t = helpers::trim(line);
    if (t.empty()) continue;
    std::string lower = helpers::to_lower(t);
    if (lower == "stdout:" || lower == "stderr:" || lower.starts_with("exit code")) continue;
    return std::string(t);
  }
  return {};
}

// After a step that acted on the desktop the model sees what it left there: the window in front as
// text (with text recognition when it publishes no elements) or, for a model that takes pictures
// and a step that scrolled or typed, a screenshot. Not while the reply's next action waits (it
// comes right after), nor while a browser window is open (read_page shows a page better).
void Run::add_desktop_view(const std::string& tool, ToolOutcome& outcome) {
  DesktopPort& d = ctx_->desktop;
  // A step that already brought an image keeps it, and waiting actions will soon change the screen
  // anyway.
  if (outcome.image || !queued_.empty()) return;
  const bool window_tool = contains({"key", "click", "open_app", "open_file", "press_key", "zorv_show", "right_click",
                                     "focus_window", "close_window", "double_click"},
                                    tool);
  const bool text_tool = tool == "drag" || tool == "type";
  const bool picture_tool = tool == "scroll" || tool == "type_text";
  if (!window_tool && !text_tool && !picture_tool) return;
  // The client is asked as well as the model and tier, and no_image_ overrules both.
  const bool images = (text_tool || picture_tool) && !no_image_ &&
                      router::accepts_images(decision_.model, decision_.tier, in_.client);
  // Window tools go on with any model; the other two groups only when images are accepted.
  if (!window_tool && !images) return;
  // An unset port counts like an open browser window: without knowing, no view is added.
  if (!d.browser_window_open || d.browser_window_open()) return;
  if (picture_tool) {
    if (!d.capture_if_running) return;
    auto shot = d.capture_if_running();
    // A failed or empty capture leaves the outcome as the tool returned it, so the step itself
    // stays a success.
    if (!shot || shot->image.empty()) return;
    outcome.image = std::move(shot->image);
    // The factor turns image coordinates into desktop ones. With a desktop 1280 wide it is 1280 /
    // 1024 = 1.25, so a point at x = 100 in the image lies at x = 125 on the desktop.
    outcome.text += i18n::fill(i18n::pick("\n\n[Automatic screenshot of the desktop attached: {0} px wide, desktop coordinate = image coordinate × {1}.]", "\n\n[Automatischer Screenshot des Desktops angehängt: {0} px breit, Desktop-Koordinate = Bildkoordinate × {1}.]", "\n\n[Captura automática del escritorio adjunta: {0} px de ancho, coordenada del escritorio = coordenada de la imagen × {1}.]"),
                               {"1024", fmt::format("{:.2f}", static_cast<double>(shot->width) / 1024.0)});
    return;
  }
  std::optional<std::string> text;
  if (d.screen_text_if_running) text = d.screen_text_if_running(45);
  // The variant with text recognition is only a fallback, tried when the plain one gave nothing,
  // and only for window tools.
  if (!text && window_tool && d.screen_with_text_if_running) text = d.screen_with_text_if_running(45);
  if (!text) return;
  // What a window shows is outside text: inside the step's own untrusted block, or in one of its own.
  if (!untrusted::output_is_untrusted(tool)) text = untrusted::wrap_tool_output("read_screen", step_, *text);
  // When the tool's own output counts as untrusted, this text goes in unwrapped, because tool_step
  // later wraps the whole output, view included, in one block.
  outcome.text += i18n::fill(i18n::pick("\n\n[The window in front now, as text – click x,y takes the numbers:]\n{0}", "\n\n[Das Fenster vorn jetzt, als Text – click x,y nimmt die Zahlen:]\n{0}", "\n\n[La ventana de delante ahora, como texto – click x,y toma los números:]\n{0}"),
                             {*text});
}

// Order matters here: refusals first, then undo copies, the call, the desktop view, the record,
// the notes, and last the observation for the model. A refused step skips the copies and the call
// but passes through everything after them as a failure. Only a cancelled step leaves early,
// without record or observation.
void Run::tool_step(const std::string& tool_in, const std::string& input, const ParsedReply& reply) {
  const i18n::Lang lang = i18n::current_language();
  std::string tool = tool_in;
  // A model that does not see pictures reads the screen as text instead.
  if (tool == "screenshot" && (no_image_ || !router::accepts_images(decision_.model, decision_.tier, in_.client)))
    tool = "read_screen";
  // Built after the screenshot swap, so a screenshot that became read_screen shares its key with a
  // direct read_screen of the same input. The key identifies the action in failed_actions_ and,
  // with a hash of the output, in repetition_.
  std::string key = tool + "|" + input;
  ToolOutcome outcome;
  bool refused_unread = false;
  bool run_it = true;

  // Files this step would overwrite: refuse content the run has not read, back up the rest.
  SandboxPort& sb = ctx_->sandbox;
  PathNormaliser normalise = [&sb](std::string_view p) { return normalize_sandbox_path(p, sb.resolve_path); };
  // Only targets the run has not read remain here, judged by the inputs of earlier successful
  // steps. The undo loop below asks for the full list again, since a file that was read is
  // overwritten just the same.
  std::vector<std::string> targets = unread_overwrite_targets(overwrite_targets(tool, input), successful_inputs_, normalise);
  // The match is on tool and exact input; changing one character makes it a new action. The
  // refusal still raises the failure counters and the streak, but writes no second lesson, as the
  // key is already listed.
  if (std::find(failed_actions_.begin(), failed_actions_.end(), key) != failed_actions_.end()) {
    outcome = {std::string(i18n::pick("This exact action already failed in this task and will not be repeated. Choose a different way (another tool, another command, another source).", "Diese exakte Aktion ist in dieser Aufgabe bereits fehlgeschlagen und wird nicht wiederholt. Wähle einen anderen Weg (anderes Werkzeug, anderer Befehl, andere Quelle).", "Esta misma acción ya falló en esta tarea y no se repetirá. Elige otro camino (otra herramienta, otro comando, otra fuente).")),
               false, std::nullopt};
    run_it = false;
  } else if (!targets.empty()) {
    // An unread target matters only if it exists; creating a new file needs no reading first.
    SandboxOutput exists =
        sb.run(agent::existing_files_command(targets), std::chrono::seconds(15), stop_.get_token());
    auto lines = helpers::split_lines(exists.stdout_text);
    std::string first;
    // One existing file is enough to refuse the step, and the first non-blank line names it in the
    // message.
    for (auto l : lines) {
      if (!helpers::trim(l).empty()) {
        first = std::string(helpers::trim(l));
        break;
      }
    }
    if (!first.empty()) {
      outcome = {overwrite_refusal(first, i18n::current_language()), false, std::nullopt};
      run_it = false;
      // Keeps the key out of failed_actions_. The model can then read the file and send the very
      // same write again; without this flag that second try would be refused as a known failure.
      refused_unread = true;
    }
  }
  if (run_it) {
    // Every path the step writes goes into this task's undo record first.
    std::vector<std::string> all = overwrite_targets(tool, input);
    for (const auto& raw : all) {
      auto t = normalise(raw);
      // A path already in the record is not copied again. The copy thus keeps the state before the
      // task's first write to it, and a second write cannot replace it with the task's own
      // content.
      if (!t || std::find(undo_paths_.begin(), undo_paths_.end(), *t) != undo_paths_.end()) continue;
      std::string q = helpers::shell_quote(*t);
      // The copy's name is the path's index in undo_paths_: the third path recorded is saved as
      // "2". The old folder is removed only while the list is empty, or later paths would delete
      // this task's earlier copies. A file that does not exist yet gives no copy but still exit
      // code 0, so it is recorded too.
      std::string script = fmt::format("{}mkdir -p \"$HOME/.velk-undo\" && {{ [ ! -e {} ] || cp -p {} \"$HOME/.velk-undo/{}\"; }}",
                                       undo_paths_.empty() ? "rm -rf \"$HOME/.velk-undo\"; " : "", q, q, undo_paths_.size());
      SandboxOutput out = sb.run(script, std::chrono::seconds(30), stop_.get_token());
      // Without a successful copy the path stays out of the record, its number goes to the next
      // path, and a later write to it tries again.
      if (out.code != 0) continue;
      undo_paths_.push_back(*t);
      {
        // The record is shared and guarded by its own mutex. The inner block releases the lock
        // before the status update. The whole list is assigned each time, so run number and paths
        // belong together.
        auto& rec = undo_record();
        std::lock_guard lock(rec.mutex);
        rec.run = in_.run_number;
        rec.paths = undo_paths_;
      }
      update_status(agent_, [&](AgentStatus& s) { s.undo_files = undo_paths_.size(); }, false);
    }
    emit_step_begin(agent_, tool, input, step_);
    auto ctx = ctx_;
    // Captures copies, neither this nor references to locals, so the call does not depend on this
    // function's stack while race waits and polls for cancellation.
    std::function<ToolOutcome()> work = [ctx, tool, input] { return run_tool(tool, input, *ctx); };
    auto result = race<ToolOutcome>(std::move(work), [this] { return cancelled(); }, in_.options.poll);
    if (!result) {
      // No result means cancelled. The stop request reaches the sandbox calls that took a token
      // from stop_, and the counters below stay untouched.
      stop_.request_stop();
      return;  // the loop ends the run as cancelled
    }
    outcome = std::move(*result);
  }
  // A step that did not run only to show what it needs (its parameters) failed in nothing.
  const bool not_run = !outcome.ok && outcome.not_run;
  if (!outcome.ok && !not_run && ctx_->desktop.emit_gesture) ctx_->desktop.emit_gesture("oops");
  // Has to come before the output is built: the view is appended to outcome.text, so it is
  // shortened, recorded and hashed together with the tool's own text.
  if (outcome.ok && run_it) add_desktop_view(tool, outcome);

  std::string output = shorten_observation(outcome.text);
  if (outcome.ok) {
    if (tool == "write_file" || tool == "share_file") {
      // The path is the part before ":::": "notes.txt ::: hello" gives "notes.txt". Without a
      // separator, find returns npos and substr takes the whole input.
      std::string path(helpers::trim(input.substr(0, input.find(":::"))));
      if (auto p = normalise(path); p && std::find(written_files_.begin(), written_files_.end(), *p) == written_files_.end())
        written_files_.push_back(*p);
      // A file just written or shared resets the flag; a later successful opening or search sets
      // it again.
      opened_for_user_ = false;
    }
    if (contains({"search", "open_url", "navigate", "open_app", "open_file", "browse_url", "web_search"}, tool))
      opened_for_user_ = true;
    // Feeds the unread check of later steps, so reading a file successfully is what unlocks
    // overwriting it.
    successful_inputs_.push_back(input);
  }
  // Counts attempts: failed and refused steps are included.
  if (contains(acting_tools(), tool)) ++acting_steps_;
  // Wider than the tool list: an attached image or a "URL: " line in the output also makes a
  // successful step look-only, so a scroll with an automatic screenshot counts. The streak further
  // down uses is_look_only_step instead.
  bool look_only = outcome.ok && (contains({"search", "windows", "open_url", "navigate", "read_page", "read_file", "screenshot",
                                            "browse_url", "web_search", "read_screen", "list_windows"},
                                           tool) ||
                                  outcome.image.has_value() || output.find("\nURL: ") != std::string::npos);
  ++tool_uses_;
  ++cycle_tests_;
  if (outcome.ok) {
    looked_only_ = look_only;
  } else {
    if (!not_run) ++failed_steps_;
    looked_only_ = false;
  }
  AgentStep s;
  s.step = step_;
  // A step that was not run is stored as a normal action with ok set, so the record shows no
  // error; only the transcript marks it with its own sign.
  s.kind = outcome.ok || not_run ? "action" : "error";
  s.thought = parse_reflection(reply.thought);
  s.tool = tool;
  s.input = input;
  s.output = output;
  s.ok = outcome.ok || not_run;
  s.model = answered_model_;
  s.timestamp = utc_timestamp();
  record_step(agent_, std::move(s));
  // The emptiness test guards the [0]. Only the first input line goes into the transcript, cut to
  // 80 characters, so a long file body does not fill it.
  std::string in_line = llm_client::truncate_chars(helpers::split_lines(input).empty() ? std::string_view() : helpers::split_lines(input)[0], 80);
  transcript_.push_back(fmt::format("{} `{}` {} → {}", outcome.ok ? "✓" : not_run ? "–" : "✗", tool, in_line,
                                    llm_client::truncate_chars(first_meaningful_line(output), 120)));

  // Notes the loop adds: repetition, progress check, look-only streak.
  std::string notes;
  if (outcome.ok) {
    // With the output in the key, polling something that changes is no repetition; only the same
    // action with the same result is.
    std::string rkey = key + "|" + std::to_string(digest(output));
    repetition_.push_back(rkey);
    if (repetition_.size() > 8) repetition_.pop_front();
    // Looks at the last eight successes, this one included, not only at consecutive ones: A, B, A,
    // C, A warns at the fifth step.
    if (std::count(repetition_.begin(), repetition_.end(), rkey) >= 3) {
      notes += i18n::pick(
          "\n\n# Warning: repetition\nYou ran this action several times with the same result. Do not repeat it. Use "
          "the result, take another way, or give the Final Answer with what you have.",
          "\n\n# Achtung: Wiederholung\nDu hast diese Aktion jetzt mehrmals mit demselben Ergebnis ausgeführt. "
          "Wiederhole sie nicht. Nutze das Ergebnis, nimm einen anderen Weg oder gib die Final Answer mit dem, was du hast.",
          "\n\n# Atención: repetición\nHas ejecutado esta acción varias veces con el mismo resultado. No la repitas. Usa "
          "el resultado, toma otro camino o da la Final Answer con lo que tienes.");
      // Emptying the window makes the next warning need three fresh matches. Six identical
      // successes in a row therefore give warnings at the third and the sixth, and the second one
      // sets stuck_.
      repetition_.clear();
      if (++repetitions_ >= 2)
        stuck_ = std::string(i18n::pick("The same actions kept coming back without any progress.",
                                        "Dieselben Aktionen kamen immer wieder, ohne Fortschritt.",
                                        "Las mismas acciones se repetían sin avanzar."));
    }
  }
  // Fires at steps 20, 32, 44 and so on.
  if (step_ >= 20 && (step_ - 20) % 12 == 0) {
    notes += i18n::fill(i18n::pick("\n\n# Progress check (step {0})\nYou have been working on this task for a while. If the "
                                   "goal is reached, or what you have is enough for a good answer, reply NOW with \"Final "
                                   "Answer:\". Otherwise do only the steps that are really missing – do not look up again "
                                   "what you already know.",
                                   "\n\n# Zwischenstand (Schritt {0})\nDu arbeitest schon länger an dieser Aufgabe. Ist das "
                                   "Ziel erreicht oder reicht das, was du hast, für eine gute Antwort, dann antworte JETZT mit "
                                   "„Final Answer:“. Sonst mach nur noch die Schritte, die wirklich fehlen – kein erneutes "
                                   "Nachschlagen von Dingen, die du schon weißt.",
                                   "\n\n# Balance (paso {0})\nLlevas un rato con esta tarea. Si el objetivo está cumplido o "
                                   "lo que tienes basta para una buena respuesta, responde AHORA con \"Final Answer:\". Si no, "
                                   "haz solo los pasos que de verdad faltan; no vuelvas a buscar lo que ya sabes."),
                        {std::to_string(step_)});
  }
  // One step of another kind sets the streak back to zero. The notes come at exactly 8 and 16, so
  // a longer streak gets no further ones.
  look_only_streak_ = is_look_only_step(tool, input) ? look_only_streak_ + 1 : 0;
  if (look_only_streak_ == 8 || look_only_streak_ == 16) {
    notes += i18n::fill(i18n::pick("\n\n# Careful: you are searching instead of getting on\nFor {0} steps you have only "
                                   "searched and read. If you lack something only the user knows (which website, which file, "
                                   "which account, which period), ask them NOW with ask_user in one sentence – do not keep "
                                   "guessing. If the task is actually clear, take the direct step (e.g. open_url with the "
                                   "address) or give the Final Answer with what you have.",
                                   "\n\n# Achtung: Du suchst, statt voranzukommen\nSeit {0} Schritten suchst und liest du "
                                   "nur. Fehlt dir eine Angabe, die nur der Benutzer kennt (welche Website, welche Datei, "
                                   "welches Konto, welcher Zeitraum), dann frag ihn JETZT mit ask_user in einem Satz – rate "
                                   "nicht weiter. Ist die Aufgabe eigentlich klar, tu den direkten Schritt (z. B. open_url mit "
                                   "der Adresse) oder gib die Final Answer mit dem, was du hast.",
                                   "\n\n# Atención: buscas en lugar de avanzar\nLlevas {0} pasos solo buscando y leyendo. Si "
                                   "te falta un dato que solo el usuario conoce (qué sitio web, qué archivo, qué cuenta, qué "
                                   "periodo), pregúntale AHORA con ask_user en una frase; no sigas adivinando. Si la tarea está "
                                   "clara, da el paso directo (p. ej. open_url con la dirección) o da la Final Answer con lo "
                                   "que tienes."),
                        {std::to_string(look_only_streak_)});
  }
  (void)look_only;

  // Only the observation carries the wrapped text; record and transcript keep the plain output.
  // The loop's notes are added after the block, so they do not read as part of the outside text.
  std::string shown = untrusted::output_is_untrusted(tool) ? untrusted::wrap_tool_output(tool, step_, output) : output;
  std::string observation;
  // Drops a lesson the model has not reflected on yet, so a reflection can only reach the lesson
  // of the latest step.
  reflect_on_.clear();
  if (outcome.ok) {
    failure_streak_ = 0;
    // One success closes every lesson opened since the last one, and its tool and input are passed
    // on as what worked. The list is cleared even without the port, so no later success claims the
    // same lessons.
    if (ctx_->memory.solve_lesson) {
      for (const auto& lesson : open_lessons_) ctx_->memory.solve_lesson(lesson, tool, input);
    }
    open_lessons_.clear();
    if (tool == "install_packages" || tool == "write_file") code::agent::ease_error_counts(guards_);
    if (tool == "install_packages" && ctx_->memory.remember_note) {
      std::string names;
      for (auto word : helpers::split_on(input, " ")) {
        // Double spaces produce empty words, which are dropped: "git  curl" becomes "git curl".
        std::string_view w = helpers::trim(word);
        if (!w.empty()) names += (names.empty() ? "" : " ") + std::string(w);
      }
      if (!names.empty())
        (void)ctx_->memory.remember_note(
            fmt::format("Installierte Programme ::: - {} (für: {})", names, llm_client::truncate_chars(goal_, 80)));
    }
    observation = "Observation: " + shown + notes;
  } else if (not_run) {
    // Neither a success nor a failure: no lesson, no refusal of the repeat, the streaks as they were.
    observation = "Observation: " + shown + notes;
  } else {
    ++failure_streak_;
    // The key is listed even when learning is off, since the refusal of repeats depends on it.
    if (!refused_unread && std::find(failed_actions_.begin(), failed_actions_.end(), key) == failed_actions_.end()) {
      failed_actions_.push_back(key);
      if (in_.settings.learning && ctx_->memory.write_lesson) {
        auto lesson = ctx_->memory.write_lesson(goal_, tool, input, output);
        if (lesson) {
          // Three uses of one lesson: reflect_on_ waits for the next reply, open_lessons_ for the
          // next success, and lessons_ keeps all of the run for the count in the status.
          reflect_on_ = *lesson;
          open_lessons_.push_back(*lesson);
          lessons_.push_back(*lesson);
          update_status(agent_, [&](AgentStatus& st) { st.lessons_written = lessons_.size(); }, false);
        } else if (lesson.error() != kMemoryMissing) {
          util::logf("MEMORY", "Lektion nicht gespeichert: {}", lesson.error());
        }
      }
    }
    // "Observation", "Reflection:", "Rule:" and the format's words are read back by the parser:
    // they stay as they are in every language.
    observation = i18n::fill(
        i18n::pick("Observation [ERROR]: {0}\n\nThat did not work – don't give up. I have recorded the error in your "
                   "memory.\n1. Start your next answer with \"Reflection:\" – what exactly went wrong and why?\n2. Then "
                   "\"Rule:\" – what you will do differently from now on (stored as a rule).\n3. Then choose a DIFFERENT "
                   "way (Thought / Action / Action Input).",
                   "Observation [FEHLER]: {0}\n\nDas hat nicht funktioniert – gib nicht auf. Ich habe den Fehler in deinem "
                   "Gedächtnis notiert.\n1. Beginne deine nächste Antwort mit \"Reflection:\" – was genau war falsch und "
                   "warum?\n2. Dann \"Rule:\" – was du künftig anders machst (wird als Regel gespeichert).\n3. Wähle dann "
                   "einen ANDEREN Weg (Thought / Action / Action Input).",
                   "Observation [ERROR]: {0}\n\nEso no ha funcionado – no te rindas. He anotado el error en tu "
                   "memoria.\n1. Empieza tu próxima respuesta con \"Reflection:\" – ¿qué salió mal exactamente y por "
                   "qué?\n2. Luego \"Rule:\" – qué harás distinto a partir de ahora (se guarda como regla).\n3. Después "
                   "elige un camino DISTINTO (Thought / Action / Action Input).",
                   lang),
        {shown});
    if (ctx_->memory.lessons_after_failure) {
      std::string similar = ctx_->memory.lessons_after_failure(tool + " " + output);
      if (!similar.empty())
        observation += std::string(i18n::pick("\n\nFrom your memory about similar errors:\n",
                                              "\n\nAus deinem Gedächtnis zu ähnlichen Fehlern:\n",
                                              "\n\nDe tu memoria sobre errores parecidos:\n")) +
                       similar;
    }
    // Repeats on each failure from the third on, refusals included, until a success resets the
    // streak.
    if (failure_streak_ >= 3) {
      observation += i18n::fill(i18n::pick("\n\nYou have failed {0} times in a row. Step back and choose a fundamentally "
                                           "different approach.",
                                           "\n\nDu bist {0} Mal hintereinander gescheitert. Tritt einen Schritt zurück und "
                                           "wähle einen grundlegend anderen Ansatz.",
                                           "\n\nHas fallado {0} veces seguidas. Da un paso atrás y elige un enfoque "
                                           "fundamentalmente distinto."),
                                {std::to_string(failure_streak_)});
    }
    observation += notes;
    code::agent::GuardVerdict repeated = code::agent::repeated_error_notice(guards_, output);
    if (repeated.kind == code::agent::GuardVerdict::Kind::notice) {
      observation += repeated.text;
      note_step("repeated_error", ui_text("repeated_error_seen"), false);
    } else if (repeated.kind == code::agent::GuardVerdict::Kind::stop) {
      // A stop verdict goes into stuck_ and the info step, not into the observation.
      stuck_ = repeated.text;
      note_step("repeated_error", repeated.text, false);
    }
    // Actions queued behind a failed step are dropped, and the model is told their names so it
    // does not assume they happened. A step that was not run leaves the queue alone.
    if (!queued_.empty()) {
      std::string names;
      for (const auto& q : queued_) names += (names.empty() ? "" : ", ") + q.action;
      observation += "\n\nSkipped, not run: " + names + ".";
      queued_.clear();
    }
  }
  merge_user_turns(messages_, observation, outcome.image, true);
}

// An info step the chat view shows as a notice (a lesson learned, the same error again).
void Run::note_step(std::string tool, std::string text, bool ok) {
  AgentStep s;
  s.step = step_;
  s.kind = "info";
  s.tool = std::move(tool);
  // The copy has to come before the move in the next line, which leaves text unspecified.
  s.thought = text;
  s.output = std::move(text);
  s.ok = ok;
  s.model = answered_model_;
  s.timestamp = utc_timestamp();
  record_step(agent_, std::move(s));
}

// The model's reflection and rule after a failed step go into that step's lesson.
void Run::reflect(const ParsedReply& parsed) {
  if (reflect_on_.empty()) return;
  // Taking the lesson out clears the member, so one reply gets one chance: without reflection and
  // rule the lesson stays as it was written, and later replies no longer change it.
  std::string lesson = std::exchange(reflect_on_, {});
  std::string reflection(helpers::trim(parsed.reflection));
  std::string rule(helpers::trim(parsed.rule));
  if (reflection.empty() && rule.empty()) return;
  // The notice only for a lesson that was really written.
  if (!ctx_->memory.reflect_lesson ||
      !ctx_->memory.reflect_lesson(lesson, reflection, rule, ctx_->outside_text_seen.load()))
    return;
  // The rule is shown when there is one, otherwise the reflection; the check above ensures that at
  // least one is not empty.
  note_step("lesson", ui_text("lesson_learned", {parse_reflection(rule.empty() ? reflection : rule)}), true);
}

}  // namespace velk::agent::run_steps
