/*
 * Works out what a write, edit or patch call would make of the project's files and leaves the disk
 * as it is. Each path is resolved in the project folder, then the file's text and modification
 * time are read from the sandbox. The guard compares that time with the one the session stored
 * when the file was last read. The outcome is a list of changes or one refusal text, and only a
 * success reaches the tool message.
 */
#include "code/exec/prepare.hpp"

#include <fmt/format.h>

#include "code/exec/common.hpp"
#include "code/exec/read.hpp"
#include "code/mod/paths.hpp"
#include "code/tools/edit.hpp"
#include "code/tools/patch.hpp"
#include "diff/unified.hpp"

namespace velk::code::exec {
namespace {

// The current text of a file (none when missing) and its modification time.
struct Current {
  std::optional<std::string> text;
  std::string mtime;
};

// A missing file is a success with no text and an empty time; an error means the file is there but
// could not be taken as text.
std::expected<Current, std::string> current(TurnContext& ctx, const std::string& resolved) {
  auto text = read_whole_text(*ctx.sandbox, resolved);
  if (!text) return std::unexpected(text.error());
  Current c{std::move(*text), {}};
  if (c.text) {
    auto times = file_mtimes(*ctx.sandbox, {resolved});
    if (auto it = times.find(resolved); it != times.end()) c.mtime = it->second;
  }
  return c;
}

// Refuses a change to a file whose stored read time is absent or differs from its time now. The
// times are compared as plain strings, so a file set back to an older time counts as changed too.
std::expected<void, std::string> guard(TurnContext& ctx, const std::string& resolved, std::string_view shown,
                                       const std::string& mtime) {
  auto session = ctx.store.get(ctx.session_id);
  // Points into the session held above, which must therefore stay in scope until the comparison
  // below.
  const std::string* seen = nullptr;
  if (session) {
    auto it = session->read_times.find(resolved);
    if (it != session->read_times.end()) seen = &it->second;
  }
  if (!seen) {
    return std::unexpected(fmt::format(
        "You have not read {0} in this session. Read it first (<read path=\"{0}\"/>), then change it.", shown));
  }
  if (*seen != mtime) {
    return std::unexpected(std::string(shown) +
                           " changed since you last read it (by a command, a formatter or the user). Read it again "
                           "before you change it.");
  }
  return {};
}

std::expected<std::vector<PreparedChange>, std::string> prepare_write_or_edit(TurnContext& ctx, const ToolCall& call) {
  std::string written = tools::path_attr(call);
  if (written.empty()) return std::unexpected(fmt::format("<{}> needs a path=\"…\"", call.name));
  auto resolved = resolve_in_folder(ctx.project, written);
  if (!resolved) return std::unexpected(resolved.error());
  auto now = current(ctx, *resolved);
  if (!now) return std::unexpected(now.error());
  // A file that does not exist yet cannot have been read, so it skips the guard.
  if (now->text) {
    if (auto ok = guard(ctx, *resolved, written, now->mtime); !ok) return std::unexpected(ok.error());
  }
  std::string new_text;
  if (call.name == "edit") {
    if (!now->text) return std::unexpected(fmt::format("File does not exist: {} (use <write> to create it)", written));
    if (call.edits.empty()) return std::unexpected("<edit> needs <old>…</old><new>…</new> pairs");
    auto edited = tools::apply_edits(*now->text, call.edits, tools::attr_true(call, "replace_all"));
    if (!edited) return std::unexpected(edited.error());
    new_text = std::move(*edited);
  } else {
    new_text = call.body;
  }
  // Only an existing file can be refused here: writing an empty body to a new path still goes
  // through and creates an empty file.
  if (now->text && *now->text == new_text) {
    return std::unexpected("The change would not alter the file (old and new text are the same).");
  }
  PreparedChange change{*resolved, written, render_diff(written, now->text.value_or(""), new_text), new_text,
                        now->mtime};
  return std::vector<PreparedChange>{std::move(change)};
}

// A patch may name one file in several sections: each later section works on what the earlier
// ones made of it, and the file gets one change, so the whole patch applies or nothing is written.
struct PatchedFile {
  std::string resolved;
  std::string shown;                   // the path as the first section wrote it
  std::optional<std::string> before;   // the file's text when read; none when missing
  std::optional<std::string> after;    // its text once the sections so far are applied; none: gone
  std::string mtime;
  bool checked = false;  // the stale-read guard passed (or the file did not exist when read)
};

// Plays the sections through in memory, in patch order, and builds the changes only once the last
// one has worked. Any error returns before that, so a patch is never prepared in part.
std::expected<std::vector<PreparedChange>, std::string> prepare_patch(TurnContext& ctx, const ToolCall& call) {
  auto patches = tools::parse_patch(call.body);
  if (!patches) return std::unexpected(patches.error());
  std::vector<PatchedFile> files;  // in the order the patch first names them
  // The file's state so far: read (and guarded) on its first mention only.
  auto file = [&](const std::string& shown) -> std::expected<PatchedFile*, std::string> {
    auto resolved = resolve_in_folder(ctx.project, shown);
    if (!resolved) return std::unexpected(resolved.error());
    for (PatchedFile& f : files)
      if (f.resolved == *resolved) return &f;
    auto now = current(ctx, *resolved);
    if (!now) return std::unexpected(now.error());
    // Before and after start out equal. A missing file counts as checked at once, since the guard
    // would refuse it as unread.
    files.push_back({*resolved, shown, now->text, now->text, now->mtime, !now->text});
    return &files.back();
  };
  for (const tools::FilePatch& fp : *patches) {
    auto found = file(fp.path);
    if (!found) return std::unexpected(found.error());
    // An index and not the pointer: a later call of file() can grow the vector and move its
    // elements.
    const std::size_t at = static_cast<std::size_t>(*found - files.data());
    // The stale-read guard looks at the file as it is on disk, once.
    auto check = [&]() -> std::expected<void, std::string> {
      // Later sections build on the text in memory, so one comparison with the disk is enough.
      if (files[at].checked) return {};
      if (auto ok = guard(ctx, files[at].resolved, fp.path, files[at].mtime); !ok) return ok;
      files[at].checked = true;
      return {};
    };
    switch (fp.kind) {
      case tools::FilePatch::Kind::add: {
        if (auto ok = check(); !ok) return std::unexpected(ok.error());
        files[at].after = fp.content;
        break;
      }
      case tools::FilePatch::Kind::remove: {
        // Looks at the state the earlier sections left, so removing one file twice in a patch is
        // refused.
        if (!files[at].after) return std::unexpected("File does not exist: " + fp.path);
        files[at].after.reset();
        break;
      }
      case tools::FilePatch::Kind::update: {
        if (!files[at].after)
          return std::unexpected(fmt::format("File does not exist: {} (use *** Add File: to create it)", fp.path));
        if (auto ok = check(); !ok) return std::unexpected(ok.error());
        auto applied = tools::apply_hunks(*files[at].after, fp.hunks);
        if (!applied) return std::unexpected(fp.path + ": " + applied.error());
        if (!fp.move_to) {
          files[at].after = std::move(*applied);
          break;
        }
        // The source must be cleared before the target is set. If a section moves a file onto its
        // own path, both are the same entry, and the other order would delete the file.
        files[at].after.reset();
        auto target = file(*fp.move_to);
        if (!target) return std::unexpected(target.error());
        (*target)->after = std::move(*applied);
        break;
      }
    }
  }
  std::vector<PreparedChange> changes;
  for (const PatchedFile& f : files) {
    if (!f.after && !f.before) continue;  // made and removed again: nothing to write
    // The diff runs from the text on disk to the final text, so two sections on one file show as
    // one diff. A move from a.txt to b.txt gives two changes: a.txt without content and b.txt with
    // the new text.
    changes.push_back({f.resolved, f.shown, render_diff(f.shown, f.before.value_or(""), f.after.value_or("")), f.after,
                       f.mtime});
  }
  return changes;
}

}  // namespace

std::string render_diff(std::string_view path, std::string_view old_text, std::string_view new_text) {
  std::string p(path);
  std::string full = diff::unified_diff(old_text, new_text, "a/" + p, "b/" + p, 3);
  std::vector<std::string_view> lines = helpers::split_on(full, "\n");
  // A final newline leaves an empty last piece, which would otherwise count as a line.
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  if (lines.size() <= 1500) return full;
  std::string cut;
  for (std::size_t i = 0; i < 1500; ++i) {
    if (i > 0) cut += '\n';
    cut.append(lines[i]);
  }
  // The header lines count too: a diff of 1502 lines keeps its first 1500 and notes 2 more.
  cut += fmt::format("\n[\u2026 {} more diff lines]", lines.size() - 1500);
  return cut;
}

std::expected<std::vector<PreparedChange>, std::string> prepare_changes(TurnContext& ctx, const ToolCall& call,
                                                                        Msg& msg) {
  auto changes = call.name == "patch" ? prepare_patch(ctx, call) : prepare_write_or_edit(ctx, call);
  if (!changes) return changes;
  // A single change is stored bare; with several, each gets a "diff --git" line so that the window
  // can tell the files apart. With no changes the diff ends up empty.
  if (changes->size() == 1) {
    msg.diff = changes->front().diff;
  } else {
    msg.diff.clear();
    for (std::size_t i = 0; i < changes->size(); ++i) {
      const PreparedChange& c = (*changes)[i];
      if (i > 0) msg.diff += '\n';
      msg.diff += fmt::format("diff --git a/{0} b/{0}\n{1}", c.display_path, c.diff);
    }
  }
  if (call.name == "patch") {
    // A key can only be set on an object, so any other input is replaced first.
    if (!msg.input.is_object()) msg.input = Json::object();
    Json files = Json::array();
    for (const PreparedChange& c : *changes) files.push_back(c.display_path);
    msg.input["files"] = std::move(files);
  }
  return changes;
}

}  // namespace velk::code::exec
