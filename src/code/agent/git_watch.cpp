// The gate's look at what a call it let run unasked did to the project's git settings: kept
// before, compared after; with the turn's watch (git_watch.hpp), also what anything else of the
// session did to them meanwhile. However the call reached them (a link made by the line itself, a name
// built by an expansion, a folder moved over ".git", an archive unpacked into it), a change is put
// back and asked about; the checks by name before a call only ask earlier.
#include <fmt/format.h>

#include <memory>

#include "code/agent/gate.hpp"
#include "code/agent/git_settings.hpp"
#include "code/agent/git_watch.hpp"
#include "code/exec/runner.hpp"
#include "code/mod/sandbox.hpp"
#include "helpers/text.hpp"
#include "helpers/unicode.hpp"
#include "i18n/i18n.hpp"
#include "util/log.hpp"

namespace velk::code::agent {
namespace {

// Calls that may change files: every other tool only looks.
bool may_change_files(const tools::ToolCall& call) {
  // The two names are listed here by hand; the rest is left to exec::changes_files. A tool missing
  // from both gets no comparison after it, so a new tool that can write must be known to one of
  // them.
  return call.name == "bash" || call.name == "mcp" || exec::changes_files(call.name);
}

// Builds the list for questions and notes: paths inside the project lose its folder, others stay
// absolute. With project "/home/velk/code/app", "/home/velk/code/app/.git/config" becomes
// ".git/config".
std::string shown_paths(const TurnContext& ctx, const std::vector<GitEntry>& changes) {
  std::string out;
  std::size_t n = 0;
  for (const auto& c : changes) {
    // The ninth change raises n to 9 and ends the list, so ten changes show eight paths and then
    // ", …".
    if (++n > 8) {
      out += ", …";
      break;
    }
    std::string p = c.path;
    // The slash belongs to the prefix: without it, project "/a/app" would also cut into a path of
    // the sibling "/a/app2".
    if (p.starts_with(ctx.project + "/")) p.erase(0, ctx.project.size() + 1);
    if (!out.empty()) out += ", ";
    out += p;
  }
  return out;
}

// The paths handed to the next reading, so that it is told of the files an earlier one held.
// Entries of type 'o' whose path ends in a slash are left out.
std::vector<std::string> paths_of(const GitSettings& s) {
  std::vector<std::string> out;
  for (const auto& [path, e] : s.entries)
    if (e.type != 'o' || !path.ends_with('/')) out.push_back(path);
  return out;
}

// Starts with a space because callers append it straight to a finished sentence; with nothing
// moved aside it adds nothing at all.
std::string held_text(const std::vector<std::string>& held) {
  if (held.empty()) return {};
  return " What stood in their place was moved aside to: " + helpers::join(held, ", ") + ".";
}

// The look after a call when no GitWatch runs: reads again, compares with the copy taken before
// the call, puts any difference back and only then asks. An empty follow-up means there is nothing
// to tell the model.
exec::GateFollowUp after_call(TurnContext& ctx, const GitSettings& kept, Msg& msg) {
  Sandbox& sandbox = *ctx.env.sandbox;
  auto now = take_git_settings(sandbox, ctx.project, paths_of(kept));
  if (!now) {
    // A reader that fails counts as a change: everything kept is written back whole.
    util::logf("CODE", "git-Einstellungen von {} nach dem Aufruf nicht lesbar", ctx.project);
    auto undone = put_back(sandbox, git_restore_all(kept));
    ctx.env.store.push_msg(ctx.session_id,
                           info_msg(std::string(i18n::pick(
                               "The project's git settings could not be read after this call; everything kept of them "
                               "was written back as it was.",
                               "Die git-Einstellungen des Projekts ließen sich nach diesem Aufruf nicht lesen; alles "
                               "Gesicherte wurde zurückgeschrieben.",
                               "No se pudo leer la configuración de git del proyecto tras esta llamada; todo lo guardado "
                               "se restauró tal como estaba."))));
    return {fmt::format("The project's git settings could not be read after this call; {} and the turn was stopped.{}",
                        undone ? "everything kept of them was written back as it was" : "they could not be written back: " + undone.error(),
                        undone ? held_text(*undone) : std::string()),
            true, true};
  }
  // The first argument is the state wanted, the second the one found, so the result is what
  // put_back needs to get back to the kept settings.
  const std::vector<GitEntry> changes = git_changes(kept, *now);
  if (changes.empty()) return {};
  const std::string shown = shown_paths(ctx, changes);
  // Put back before the question, not after the answer: the changed settings should not stay in
  // force for as long as the user takes to decide.
  auto undone = put_back(sandbox, changes);
  std::string why = fmt::format("{} {} {}", i18n::pick("this line changed the project's git settings: allow?",
                                                        "diese Zeile hat die git-Einstellungen des Projekts geändert: "
                                                        "zulassen?",
                                                        "esta línea cambió la configuración de git del proyecto: "
                                                        "¿permitir?"),
                                i18n::pick("Changed:", "Geändert:", "Cambiado:"), shown);
  if (!undone) {
    util::logf("CODE", "git-Einstellungen von {} nicht zurückgesetzt: {}", ctx.project, undone.error());
    why += fmt::format(" {} {}",
                       i18n::pick("They could not be put back:", "Sie ließen sich nicht zurücksetzen:",
                                  "No se pudo restaurarla:"),
                       undone.error());
  }
  const std::string held = undone ? held_text(*undone) : std::string();
  auto answer = ask_on_message(ctx, msg, why);
  // The question is over whatever the answer was, so the message is shown as running again and
  // stored before any of the returns below.
  msg.state = "running";
  ctx.env.store.push_msg(ctx.session_id, msg);
  // No answer is not a refusal: there is no word from the user to pass on, so the turn stops.
  if (!answer) {
    return {fmt::format("This call changed the project's git settings ({}); they were put back as they were and the "
                        "turn was stopped.{}",
                        shown, held),
            true, true};
  }
  if (answer->decision == "allow" || answer->decision == "always") {
    // The changed version goes back in; "always" makes no rule: the next change asks again.
    auto current = take_git_settings(sandbox, ctx.project, paths_of(*now));
    // The arguments are turned round against the first comparison: the changed state is now the
    // one wanted. If a file held A before the call and B after it, the put-back left A; current
    // reads A, now says B, and B is written.
    auto again = current ? put_back(sandbox, git_changes(*now, *current))
                         : std::expected<std::vector<std::string>, std::string>(
                               std::unexpected(std::string("the settings could not be read")));
    // The model must hear that the allowed change is not in place, but the turn goes on, hence the
    // false at the end.
    if (!again) {
      return {fmt::format("The user allowed the change of the project's git settings ({}), but it could not be made "
                          "again: {}",
                          shown, again.error()),
              true, false};
    }
    return {};
  }
  std::string note(helpers::trim(answer->text));
  std::string text = fmt::format(
      "This call changed the project's git settings ({}); they were put back as they were: the user did not allow "
      "the change.{}",
      shown, held);
  if (!note.empty()) text += " The user said: " + note;
  // A refusal with words lets the turn go on, so the model can act on them; one without stops it.
  // An answer of blanks only is trimmed to nothing and stops it too.
  return {std::move(text), true, note.empty()};
}

// Where a change was made, for the question and the model's note.
enum class When { line, meanwhile };

// Wording for the user, in the chosen language. The model's note is built apart from it, in
// English.
std::string when_text(When when) {
  return std::string(when == When::line
                         ? i18n::pick("the project's git settings were changed while this line ran",
                                      "die git-Einstellungen des Projekts wurden geändert, während diese Zeile lief",
                                      "la configuración de git del proyecto cambió mientras corría esta línea")
                         : i18n::pick("the project's git settings were changed while processes this session "
                                      "started earlier ran",
                                      "die git-Einstellungen des Projekts wurden geändert, während früher gestartete "
                                      "Prozesse dieser Sitzung liefen",
                                      "la configuración de git del proyecto cambió mientras corrían procesos que esta "
                                      "sesión inició antes"));
}

// The watch's findings become the question. A change that could not be put back whole (or a
// reading that failed) stops the turn and says so; the rest is asked about, and made again when
// the user allows it.
exec::GateFollowUp answer_findings(TurnContext& ctx, Msg& msg, const std::vector<GitFinding>& findings, When when) {
  // Several findings are folded into one question. A file changed in two findings is listed twice
  // and counts twice towards the eight paths shown.
  std::vector<GitEntry> all;
  std::vector<std::string> held;
  std::string error;
  bool whole = true, unreadable = false;
  for (const auto& f : findings) {
    all.insert(all.end(), f.changes.begin(), f.changes.end());
    held.insert(held.end(), f.held.begin(), f.held.end());
    // One failure decides for all: true, false, true gives false. For unreadable it is the other
    // way round, one true is enough.
    whole = whole && f.whole;
    unreadable = unreadable || f.unreadable;
    // Of several errors only the last one that is not empty is kept for the message.
    if (!f.error.empty()) error = f.error;
  }
  const std::string shown = shown_paths(ctx, all);
  const std::string what = when == When::line ? "This call changed the project's git settings"
                                              : "The project's git settings were changed while processes this session "
                                                "started earlier ran";
  // Tested before unreadable, since a finding can be both: the warning that changed settings may
  // still be in force must win over the message that everything was written back.
  if (!whole) {
    ctx.env.store.push_msg(
        ctx.session_id,
        info_msg(fmt::format("{} {}: {}. {} {}", i18n::pick("Attention:", "Achtung:", "Atención:"), when_text(when), shown,
                             i18n::pick("They could NOT be put back whole; check .git/config and .git/hooks before "
                                        "running git. The turn was stopped.",
                                        "Sie ließen sich NICHT ganz zurücksetzen; prüfe .git/config und .git/hooks, "
                                        "bevor du git startest. Der Zug wurde gestoppt.",
                                        "NO se pudo restaurarla entera; revisa .git/config y .git/hooks antes de usar "
                                        "git. El turno se detuvo."),
                             error)));
    return {fmt::format("{} ({}) and they could not be put back whole ({}); the turn was stopped.{}", what, shown, error,
                        held_text(held)),
            true, true};
  }
  // Nobody is asked here, because there is no changed version to bring back: make_again refuses an
  // unreadable finding. Other findings taken with it stay put back as well.
  if (unreadable) {
    ctx.env.store.push_msg(
        ctx.session_id,
        info_msg(std::string(i18n::pick(
            "The project's git settings could not be read; everything kept of them was written back as it was.",
            "Die git-Einstellungen des Projekts ließen sich nicht lesen; alles Gesicherte wurde zurückgeschrieben.",
            "No se pudo leer la configuración de git del proyecto; todo lo guardado se restauró tal como estaba."))));
    return {fmt::format("The project's git settings could not be read; everything kept of them was written back as "
                        "it was and the turn was stopped.{}",
                        held_text(held)),
            true, true};
  }
  std::string why = fmt::format("{}: {} {} {}", when_text(when),
                                i18n::pick("allow?", "zulassen?", "¿permitir?"),
                                i18n::pick("Changed:", "Geändert:", "Cambiado:"), shown);
  auto answer = ask_on_message(ctx, msg, why);
  msg.state = "running";
  ctx.env.store.push_msg(ctx.session_id, msg);
  if (!answer) {
    return {fmt::format("{} ({}); they were put back as they were and the turn was stopped.{}", what, shown,
                        held_text(held)),
            true, true};
  }
  if (answer->decision == "allow" || answer->decision == "always") {
    // The changed version goes back in; "always" makes no rule: the next change asks again.
    for (const auto& f : findings)
      if (auto again = ctx.git_watch->make_again(f); !again)
        return {fmt::format("The user allowed the change of the project's git settings ({}), but it could not be made "
                            "again: {}",
                            shown, again.error()),
                true, false};
    return {};
  }
  std::string note(helpers::trim(answer->text));
  std::string text = fmt::format("{} ({}); they were put back as they were: the user did not allow the change.{}", what,
                                 shown, held_text(held));
  if (!note.empty()) text += " The user said: " + note;
  return {std::move(text), true, note.empty()};
}

}  // namespace

// Runs before a call. It settles earlier findings, makes sure there is a kept state to return to,
// and gives the verdict an `after` step that compares once the call is done. With a watch that
// step works on the watch's findings, without one on a copy of the settings held by the closure.
exec::GateVerdict watch_git_settings(TurnContext& ctx, const tools::ToolCall& call, Msg& msg) {
  if (ctx.git_watch) {
    // What the watch put back since the last call is asked about first; the call waits for it.
    ctx.git_watch->check();
    auto meanwhile = ctx.git_watch->take_findings();
    if (!meanwhile.empty()) {
      exec::GateFollowUp f = answer_findings(ctx, msg, meanwhile, When::meanwhile);
      // An empty note means the user allowed the change, and the call goes on to the checks below.
      // Otherwise the call does not run, and the note says why.
      if (!f.note.empty()) return exec::GateVerdict::deny("Before this call ran: " + f.note, f.stop);
    }
  }
  // Comes after the findings on purpose: a tool that only looks still brings up what happened
  // meanwhile, but needs no comparison of its own.
  if (!may_change_files(call) || !ctx.env.sandbox) return exec::GateVerdict::allow();
  std::optional<GitSettings> kept;
  // check() hands over the watch's kept settings and reads the files only where something may have
  // changed. It always gives a value, so with a watch only restorable() can lead to the question
  // below.
  if (ctx.git_watch) kept = ctx.git_watch->check();
  else kept = take_git_settings(*ctx.env.sandbox, ctx.project);
  if (!kept || !kept->restorable()) {
    // What cannot be kept cannot be put back: the user decides before the call runs.
    auto answer = ask_on_message(
        ctx, msg,
        i18n::pick("the project's git settings could not be kept before this call, so a change to them could not be "
                   "put back.",
                   "die git-Einstellungen des Projekts ließen sich vor diesem Aufruf nicht sichern, eine Änderung "
                   "daran wäre nicht rückgängig zu machen.",
                   "no se pudo guardar la configuración de git del proyecto antes de esta llamada, así que un cambio "
                   "no se podría deshacer."));
    if (!answer) return exec::GateVerdict::stopped();
    // The user has accepted that nothing can be put back, so no comparison follows; allowed_call
    // sees to it that the watch does not undo the call's work.
    if (answer->decision == "allow" || answer->decision == "always") return allowed_call(ctx);
    std::string note(helpers::trim(answer->text));
    const bool stop = note.empty();
    return exec::GateVerdict::deny(std::move(note), stop);
  }
  exec::GateVerdict v = exec::GateVerdict::allow();
  if (ctx.git_watch) {
    // Without this the watch's thread would put a change back in the middle of the call. Pauses
    // are counted, so each needs its one resume: if `after` never ran, the watch would put nothing
    // back from then on.
    ctx.git_watch->pause();
    // The closure refers to ctx, which must outlive the verdict. The context passed in is left
    // unnamed; the captured one carries the watch.
    v.after = [&ctx](exec::TurnContext&, Msg& m) -> exec::GateFollowUp {
      // Must come before check(), which puts nothing back while a pause is open. Changes noted
      // during the call are not lost, as they leave the watch marked for a reading. With two calls
      // running, the first to end lowers the count from 2 to 1, and its check() still leaves
      // everything alone.
      ctx.git_watch->resume();
      ctx.git_watch->check();
      auto found = ctx.git_watch->take_findings();
      if (found.empty()) return {};
      return answer_findings(ctx, m, found, When::line);
    };
    return v;
  }
  // Shared, so that copying the closure copies a pointer and not the settings; const, because
  // after_call must compare with exactly what was kept.
  auto shared = std::make_shared<const GitSettings>(std::move(*kept));
  v.after = [&ctx, shared](exec::TurnContext&, Msg& m) { return after_call(ctx, *shared, m); };
  return v;
}

exec::GateVerdict allowed_call(TurnContext& ctx) {
  exec::GateVerdict v = exec::GateVerdict::allow();
  // With no watch nothing would undo the change later, so there is nothing to hold off and no step
  // after the call.
  if (!ctx.git_watch) return v;
  // What the user allowed may change the settings: nothing is put back while it runs, and what
  // it leaves is kept.
  ctx.git_watch->pause();
  v.after = [&ctx](exec::TurnContext&, Msg&) {
    // Ends the pause itself, then takes the settings now present as the kept ones. A resume()
    // beside it would lower the count a second time and could end the pause of another call still
    // running.
    ctx.git_watch->keep_current();
    return exec::GateFollowUp{};
  };
  return v;
}

}  // namespace velk::code::agent
