// The write branch: applies prepared file changes in the sandbox, with a backup per file for the
// turn's checkpoint, the after-edit hook and the new read times.
#include "code/exec/apply.hpp"

#include <fmt/format.h>

#include "code/exec/common.hpp"
#include "code/exec/read.hpp"
#include "code/exec/runner.hpp"
#include "code/exec/shell.hpp"
#include "code/mod/sandbox.hpp"
#include "code/tools/text_helpers.hpp"

namespace velk::code::exec {
namespace {

// Backups lie below this folder by session and checkpoint.
constexpr std::string_view kCheckpointDir = "/home/velk/.velk-code/ckpt/";

// Must run before the change is written, since it copies what is on disk at that moment. One
// backup per path and checkpoint is kept: a second edit in the same turn returns early, or the
// copy would hold the first edit's result instead of the state before the turn.
void backup(TurnContext& ctx, const std::string& path) {
  auto session = ctx.store.get(ctx.session_id);
  if (session) {
    for (const Checkpoint& c : session->checkpoints) {
      if (c.id != ctx.checkpoint_id) continue;
      for (const Backup& b : c.files) {
        if (b.path == path) return;  // backed up before its first change of the turn
      }
    }
  }
  // The path is appended without a separator, so it has to begin with "/". Session s1, checkpoint
  // c1 and /home/velk/a.py give /home/velk/.velk-code/ckpt/s1/c1/home/velk/a.py.
  std::string copy = std::string(kCheckpointDir) + ctx.session_id + "/" + ctx.checkpoint_id + path;
  std::string p = q(path), b = q(copy);
  // The shell answers 0 for a file that is not there yet, and the entry then records that it did
  // not exist, which tells a created file from a changed one.
  auto out = sandbox_sh(*ctx.sandbox,
                        "if [ -e " + p + " ]; then mkdir -p \"$(dirname " + b + ")\" && cp -p " + p + " " + b +
                            " && echo 1; else echo 0; fi",
                        30);
  bool existed = out && helpers::trim(*out) == "1";
  ctx.store.update(ctx.session_id, [&](CodeSession& s) {
    for (Checkpoint& c : s.checkpoints) {
      if (c.id == ctx.checkpoint_id) {
        c.files.push_back({path, existed});
        break;
      }
    }
  });
}

// What changed a file since its change was prepared, or none. A file that is to be deleted and is
// gone already is no conflict.
std::optional<std::string> conflict(TurnContext& ctx, const PreparedChange& change) {
  auto times = file_mtimes(*ctx.sandbox, {change.path});
  auto it = times.find(change.path);
  if (it == times.end()) {
    // An empty base_mtime means there was no file when the change was prepared, and missing
    // content means a deletion. In both cases an absent file is what the change expects.
    if (change.base_mtime.empty() || !change.content) return std::nullopt;
    return std::string("deleted");
  }
  // Times are compared for equality, not order, so an older time counts as a change too. Prepared
  // at "100" and found at "105" gives "changed"; prepared with no time and found at "105" gives
  // "created".
  if (it->second == change.base_mtime) return std::nullopt;
  return std::string(change.base_mtime.empty() ? "created" : "changed");
}

// The report line of a refused change, with the file's content as it is now.
std::string conflict_report(TurnContext& ctx, const PreparedChange& change, const std::string& what) {
  std::string line = fmt::format(
      "{}: the file was {} after this change was prepared (by a command, a formatter or the user). Nothing was "
      "written to it.",
      change.display_path, what);
  ctx.store.push_msg(ctx.session_id,
                     info_msg(fmt::format("{}: {}", change.display_path,
                                          pick3("changed on disk while the change waited; it was not overwritten.",
                                                "wurde auf der Platte geändert, während die Änderung wartete; sie "
                                                "wurde nicht überschrieben.",
                                                "cambió en el disco mientras el cambio esperaba; no se sobrescribió."))));
  // A deleted file has no content to show.
  if (what == "deleted") return line;
  auto window = read_file(*ctx.sandbox, change.path, 1, 2000);
  if (!window) return line;
  // The model is about to see this content, so its time is recorded as read.
  if (!window->mtime.empty()) record_read_time(ctx, change.path, window->mtime);
  return line + " Its current content:\n" + window->text;
}

}  // namespace

std::pair<std::size_t, std::size_t> count_diff_lines(std::string_view diff) {
  std::size_t added = 0, removed = 0;
  for (std::string_view line : helpers::split_on(diff, "\n")) {
    // File headers are left out, and "@@" and context lines match neither test. A diff with "---
    // a", "+++ b", "@@ -1 +1,2 @@", "-x", "+y", "+z" gives {2, 1}.
    if (line.starts_with('+') && !line.starts_with("+++")) ++added;
    if (line.starts_with('-') && !line.starts_with("---")) ++removed;
  }
  return {added, removed};
}

ToolOutput apply_changes(TurnContext& ctx, const ToolCall& call, std::vector<PreparedChange> changes) {
  if (changes.empty()) return {"nothing to write", false};
  std::vector<std::string> lines;
  std::vector<std::string> touched;
  auto joined = [&] {
    std::string text;
    for (std::size_t i = 0; i < lines.size(); ++i) text += (i ? "\n" : "") + lines[i];
    return text;
  };
  // The first conflict or failed write ends the call. Changes before it stay applied and keep
  // their lines in the report; those after it are not tried.
  for (const PreparedChange& change : changes) {
    if (auto what = conflict(ctx, change)) {
      lines.push_back(conflict_report(ctx, change, *what));
      return {joined(), false};
    }
    if (!ctx.has_snapshot) backup(ctx, change.path);
    // Starts out as success, so the deletion branch sets it only on an error.
    std::expected<void, std::string> done;
    if (change.content) {
      done = ctx.sandbox->write_file(change.path, *change.content);
    } else {
      auto removed = sandbox_sh(*ctx.sandbox, "rm -f " + q(change.path), 15);
      if (!removed) done = std::unexpected(removed.error());
    }
    if (!done) {
      lines.push_back(change.display_path + ": " + done.error());
      return {joined(), false};
    }
    auto [added, removed] = count_diff_lines(change.diff);
    // Deletion is tested first, whatever the tool; after that any tool other than "write" reports
    // "Edited".
    std::string verb = !change.content ? "Deleted" : call.name == "write" ? "Wrote" : "Edited";
    lines.push_back(fmt::format("{} {} (+{} \u2212{}).", verb, change.display_path, added, removed));
    touched.push_back(change.path);
    // A deleted file is neither listed as edited nor passed to the hook.
    if (!change.content) continue;
    {
      std::lock_guard lock(ctx.edited_lock);
      ctx.edited_files.push_back(change.path);
    }
    if (!ctx.after_edit_hook.empty()) {
      // FILE is assigned as a statement of its own, so that $FILE in the hook's text expands to
      // the path. The hook's exit code only appears in the report and does not fail the call.
      ShellRun run = run_foreground(ctx, "FILE=" + q(change.path) + " ; " + ctx.after_edit_hook, 120);
      lines.push_back(fmt::format("Hook after_edit (exit {}):\n{}", run.code,
                                  tools::cut_middle(shell_run_text(run, 120), 8000)));
    }
  }
  // Read after the loop because a hook may rewrite the file. Times taken right after each write
  // could be outdated and make the next change look like a conflict.
  auto times = file_mtimes(*ctx.sandbox, touched);
  if (!times.empty()) {
    ctx.store.update(ctx.session_id, [&](CodeSession& s) {
      for (const auto& [path, mtime] : times) s.read_times[path] = mtime;
    });
  }
  return {joined(), true};
}

}  // namespace velk::code::exec
