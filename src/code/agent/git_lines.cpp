// The lines of a turn that touch the project's git settings. The sandbox keeps those settings
// read-only for every task; a line the user allowed to change them runs once in a container of its
// own where they are writable, and what it changed (read before and after) is shown. A line the
// user refused runs where they are read-only, and git's own error says why it failed.
#include <fmt/format.h>

#include <memory>
#include <optional>

#include "code/agent/gate.hpp"
#include "code/agent/git_settings.hpp"
#include "code/mod/sandbox.hpp"
#include "helpers/text.hpp"
#include "i18n/i18n.hpp"
#include "runtime/container.hpp"
#include "util/log.hpp"

namespace velk::code::agent {
namespace {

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

}  // namespace

exec::GateVerdict git_writable_call(TurnContext& ctx) {
  exec::GateVerdict v = exec::GateVerdict::allow();
  // Once: whatever the line would leave running ends with it, so nothing writes the settings later.
  v.foreground = true;
  auto before = std::make_shared<std::optional<GitSettings>>();
  v.around = [&ctx, before](const std::function<void()>& run) {
    if (ctx.env.sandbox) *before = take_git_settings(*ctx.env.sandbox, ctx.project);
    auto box = runtime::Container::make("gitline", runtime::GitSettings::writable);
    {
      runtime::ContainerScope inside(box);
      run();
    }
    (void)box->end();
    // What the line made (a remote, a submodule's repository, a worktree) is read-only for every
    // task from here on, as the rest is.
    if (ctx.env.sandbox)
      if (auto kept = ctx.env.sandbox->keep_git_settings(ctx.project); !kept)
        util::logf("CODE", "git-Einstellungen von {} nach der erlaubten Zeile nicht geschützt: {}", ctx.project, kept.error());
  };
  v.after = [&ctx, before](exec::TurnContext&, Msg&) -> exec::GateFollowUp {
    if (!ctx.env.sandbox || !*before) return {};
    auto now = take_git_settings(*ctx.env.sandbox, ctx.project, paths_of(**before));
    if (!now) return {};
    const std::vector<GitEntry> changes = git_changes(**before, *now);
    if (changes.empty()) return {};
    const std::string shown = shown_paths(ctx, changes);
    ctx.env.store.push_msg(ctx.session_id,
                           info_msg(fmt::format(fmt::runtime(i18n::pick(
                                                    "This line changed the project's git settings, as you allowed: {}.",
                                                    "Diese Zeile hat die git-Einstellungen des Projekts geändert, wie du "
                                                    "es erlaubt hast: {}.",
                                                    "Esta línea cambió la configuración de git del proyecto, como "
                                                    "permitiste: {}.")),
                                                shown)));
    return {fmt::format("This line changed the project's git settings, as the user allowed: {}. They are read-only for "
                        "tasks again.",
                        shown),
            false, false};
  };
  return v;
}

exec::GateVerdict git_refused_call(TurnContext&, std::string note) {
  exec::GateVerdict v = exec::GateVerdict::allow();
  v.after = [note = std::move(note)](exec::TurnContext&, Msg&) -> exec::GateFollowUp {
    std::string text =
        "The user did not allow this line to change the project's git settings; they are read-only for tasks, so it "
        "ran without that (git's own error above says what it could not change).";
    if (!note.empty()) text += " The user said: " + note;
    return {std::move(text), false, false};
  };
  return v;
}

}  // namespace velk::code::agent
