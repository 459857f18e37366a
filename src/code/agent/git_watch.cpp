// The gate's look at what a call it let run unasked did to the project's git settings: kept
// before, compared after. However the call reached them (a link made by the line itself, a name
// built by an expansion, a folder moved over ".git", an archive unpacked into it), a change is put
// back and asked about; the checks by name before a call only ask earlier.
#include <fmt/format.h>

#include <memory>

#include "code/agent/gate.hpp"
#include "code/agent/git_settings.hpp"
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
  return call.name == "bash" || call.name == "mcp" || exec::changes_files(call.name);
}

std::string shown_paths(const TurnContext& ctx, const std::vector<GitEntry>& changes) {
  std::string out;
  std::size_t n = 0;
  for (const auto& c : changes) {
    if (++n > 8) {
      out += ", …";
      break;
    }
    std::string p = c.path;
    if (p.starts_with(ctx.project + "/")) p.erase(0, ctx.project.size() + 1);
    if (!out.empty()) out += ", ";
    out += p;
  }
  return out;
}

std::vector<std::string> paths_of(const GitSettings& s) {
  std::vector<std::string> out;
  for (const auto& [path, e] : s.entries)
    if (e.type != 'o' || !path.ends_with('/')) out.push_back(path);
  return out;
}

std::string held_text(const std::vector<std::string>& held) {
  if (held.empty()) return {};
  return " What stood in their place was moved aside to: " + helpers::join(held, ", ") + ".";
}

exec::GateFollowUp after_call(TurnContext& ctx, const GitSettings& kept, Msg& msg) {
  Sandbox& sandbox = *ctx.env.sandbox;
  auto now = take_git_settings(sandbox, ctx.project, paths_of(kept));
  if (!now) {
    util::logf("CODE", "git-Einstellungen von {} nach dem Aufruf nicht lesbar", ctx.project);
    ctx.env.store.push_msg(ctx.session_id,
                           info_msg(std::string(i18n::pick(
                               "The project's git settings could not be read after this call; check .git/config and "
                               ".git/hooks before running git.",
                               "Die git-Einstellungen des Projekts ließen sich nach diesem Aufruf nicht lesen; prüfe "
                               ".git/config und .git/hooks, bevor du git startest.",
                               "No se pudo leer la configuración de git del proyecto tras esta llamada; revisa "
                               ".git/config y .git/hooks antes de usar git."))));
    return {"The project's git settings could not be read after this call: the user was told to check them.", true,
            false};
  }
  const std::vector<GitEntry> changes = git_changes(kept, *now);
  if (changes.empty()) return {};
  const std::string shown = shown_paths(ctx, changes);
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
  msg.state = "running";
  ctx.env.store.push_msg(ctx.session_id, msg);
  if (!answer) {
    return {fmt::format("This call changed the project's git settings ({}); they were put back as they were and the "
                        "turn was stopped.{}",
                        shown, held),
            true, true};
  }
  if (answer->decision == "allow" || answer->decision == "always") {
    // The changed version goes back in; "always" makes no rule: the next change asks again.
    auto current = take_git_settings(sandbox, ctx.project, paths_of(*now));
    auto again = current ? put_back(sandbox, git_changes(*now, *current))
                         : std::expected<std::vector<std::string>, std::string>(
                               std::unexpected(std::string("the settings could not be read")));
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
  return {std::move(text), true, note.empty()};
}

}  // namespace

exec::GateVerdict watch_git_settings(TurnContext& ctx, const tools::ToolCall& call, Msg& msg) {
  if (!may_change_files(call) || !ctx.env.sandbox) return exec::GateVerdict::allow();
  auto kept = take_git_settings(*ctx.env.sandbox, ctx.project);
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
    if (answer->decision == "allow" || answer->decision == "always") return exec::GateVerdict::allow();
    std::string note(helpers::trim(answer->text));
    const bool stop = note.empty();
    return exec::GateVerdict::deny(std::move(note), stop);
  }
  exec::GateVerdict v = exec::GateVerdict::allow();
  auto shared = std::make_shared<const GitSettings>(std::move(*kept));
  v.after = [&ctx, shared](exec::TurnContext&, Msg& m) { return after_call(ctx, *shared, m); };
  return v;
}

}  // namespace velk::code::agent
