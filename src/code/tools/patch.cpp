/*
 * Turns a patch text into a list of file changes and applies one file's hunks to a text.
 * parse_patch splits the text into lines and picks the envelope or the unified reader by the
 * markers it finds; both readers pass raw hunk lines to hunk_from_lines, which builds the old and
 * the new side. The lines are views into the caller's text, while the returned changes hold joined
 * copies and so may outlive it. apply_hunks then runs the hunks in order, each on the result of
 * the one before.
 */
#include "code/tools/patch.hpp"

#include "code/tools/edit.hpp"
#include "helpers/unicode.hpp"

#include <fmt/format.h>

namespace velk::code::tools {

namespace {

using helpers::trim;

constexpr std::string_view kNoChanges =
    "The patch holds no file changes. Use the format\n*** Begin Patch\n*** Update File: path\n@@\n context\n-old "
    "line\n+new line\n*** End Patch\n(or a unified diff with ---/+++ headers).";

// Lines split at "\n" with a "\r" before it removed; a final line break adds no empty line.
std::vector<std::string_view> patch_lines(std::string_view text) { return helpers::split_lines(text); }

std::string join_lines(const std::vector<std::string_view>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out.append(lines[i]);
  }
  return out;
}

// Groups without content vanish here, so callers may flush without a check: the first "@@" of a
// section and two "@@" in a row add no hunk.
void add_hunk(std::vector<Hunk>& hunks, const std::vector<std::string_view>& lines) {
  if (auto h = hunk_from_lines(lines)) hunks.push_back(std::move(*h));
}

std::vector<FilePatch> parse_envelope(const std::vector<std::string_view>& lines) {
  std::vector<FilePatch> out;
  std::size_t i = 0;
  while (i < lines.size()) {
    const std::string_view header = helpers::trim_end(lines[i]);
    if (header.starts_with("*** Add File:")) {
      FilePatch add{FilePatch::Kind::add, std::string(trim(header.substr(13))), {}, {}, {}};
      std::vector<std::string_view> content;
      ++i;
      // Stops at the next "*** " line without consuming it, so that the outer loop reads it as a
      // header. A line without "+" is kept whole: "+a" and "b" give "a\nb\n".
      for (; i < lines.size() && !lines[i].starts_with("*** "); ++i) {
        std::string_view line = lines[i];
        if (line.starts_with('+')) line.remove_prefix(1);
        content.push_back(line);
      }
      // join_lines puts breaks only between lines, so the final one is added here; a section
      // without lines yields "\n".
      add.content = join_lines(content) + "\n";
      out.push_back(std::move(add));
    } else if (header.starts_with("*** Delete File:")) {
      out.push_back(FilePatch{FilePatch::Kind::remove, std::string(trim(header.substr(16))), {}, {}, {}});
      ++i;
    } else if (header.starts_with("*** Update File:")) {
      FilePatch update{FilePatch::Kind::update, std::string(trim(header.substr(16))), {}, {}, {}};
      std::vector<std::string_view> hunk;
      ++i;
      for (; i < lines.size(); ++i) {
        std::string_view line = lines[i];
        // The named markers must be tested before the general "*** " test, which ends the section.
        // A context line with such text begins with a blank and therefore stays in the hunk.
        if (line.starts_with("*** Move to:")) {
          update.move_to = std::string(trim(line.substr(12)));
        } else if (line.starts_with("*** End of File")) {
          continue;
        } else if (line.starts_with("*** ")) {
          break;
        } else if (line.starts_with("@@")) {
          add_hunk(update.hunks, hunk);
          hunk.clear();
        } else {
          hunk.push_back(line);
        }
      }
      // The last hunk has no "@@" after it to flush it.
      add_hunk(update.hunks, hunk);
      out.push_back(std::move(update));
    } else {
      ++i;
    }
  }
  return out;
}

std::vector<FilePatch> parse_unified(const std::vector<std::string_view>& lines) {
  std::vector<FilePatch> out;
  std::size_t i = 0;
  while (i < lines.size()) {
    // A file section starts only where "--- " is directly followed by "+++ "; the bound check
    // keeps a "--- " on the last line from reading past the end.
    if (!(lines[i].starts_with("--- ") && i + 1 < lines.size() && lines[i + 1].starts_with("+++ "))) {
      ++i;
      continue;
    }
    const std::string old_path = patch_path(lines[i].substr(4));
    const std::string new_path = patch_path(lines[i + 1].substr(4));
    i += 2;
    std::vector<std::vector<std::string_view>> hunks;
    for (; i < lines.size() && !lines[i].starts_with("--- ") && !lines[i].starts_with("diff --git"); ++i) {
      // Whatever stands between the headers and the first "@@" belongs to no hunk and is dropped.
      if (lines[i].starts_with("@@")) hunks.emplace_back();
      else if (!hunks.empty()) hunks.back().push_back(lines[i]);
    }
    if (new_path == "/dev/null") {
      out.push_back(FilePatch{FilePatch::Kind::remove, old_path, {}, {}, {}});
    } else if (old_path == "/dev/null") {
      // A new file has no old text to match, so the "+" lines of its hunks are strung together as
      // content: "+1" and "+2" give "1\n2\n".
      std::vector<std::string_view> added;
      for (const auto& h : hunks)
        for (auto line : h)
          if (line.starts_with('+')) added.push_back(line.substr(1));
      out.push_back(FilePatch{FilePatch::Kind::add, new_path, {}, {}, join_lines(added) + "\n"});
    } else {
      FilePatch update{FilePatch::Kind::update, old_path, {}, {}, {}};
      for (const auto& h : hunks) add_hunk(update.hunks, h);
      if (new_path != old_path) update.move_to = new_path;
      out.push_back(std::move(update));
    }
  }
  return out;
}

}  // namespace

std::string patch_path(std::string_view header_rest) {
  // Without a tab, find gives npos and substr keeps the whole rest. "b/a/b" becomes "a/b", as the
  // prefix is tested once.
  std::string_view path = trim(header_rest.substr(0, header_rest.find('\t')));
  if (path.starts_with("a/") || path.starts_with("b/")) path.remove_prefix(2);
  return std::string(path);
}

std::optional<Hunk> hunk_from_lines(const std::vector<std::string_view>& lines) {
  std::vector<std::string_view> old_side, new_side;
  for (std::string_view line : lines) {
    if (line.starts_with('+')) {
      new_side.push_back(line.substr(1));
    } else if (line.starts_with('-')) {
      old_side.push_back(line.substr(1));
    } else if (line.starts_with('\\')) {
      continue;
    } else {
      if (line.starts_with(' ')) line.remove_prefix(1);
      old_side.push_back(line);
      new_side.push_back(line);
    }
  }
  // Trailing blank lines go only in pairs, one from each side, so a blank line added at the end of
  // the new side alone survives.
  while (!old_side.empty() && !new_side.empty() && old_side.back().empty() && new_side.back().empty()) {
    old_side.pop_back();
    new_side.pop_back();
  }
  if (old_side.empty() && new_side.empty()) return std::nullopt;
  return Hunk{join_lines(old_side), join_lines(new_side)};
}

std::expected<std::vector<FilePatch>, std::string> parse_patch(std::string_view text) {
  const auto lines = patch_lines(text);
  // The markers are looked for anywhere in the text, but parse_envelope takes headers only at the
  // start of a line. An indented header thus selects the envelope and ends in the kNoChanges
  // error; the unified reader is not tried afterwards.
  const bool envelope = text.find("*** Begin Patch") != std::string_view::npos ||
                        text.find("*** Update File:") != std::string_view::npos ||
                        text.find("*** Add File:") != std::string_view::npos;
  auto changes = envelope ? parse_envelope(lines) : parse_unified(lines);
  if (changes.empty()) return std::unexpected(std::string(kNoChanges));
  return changes;
}

std::expected<std::string, std::string> apply_hunks(std::string_view text, const std::vector<Hunk>& hunks) {
  std::string current(text);
  for (std::size_t i = 0; i < hunks.size(); ++i) {
    const Hunk& h = hunks[i];
    // There is nothing to search for, so the new text goes to the end on a line of its own: "a"
    // with "new" gives "a\nnew\n". An empty text gets no leading break.
    if (trim(h.old_text).empty()) {
      if (!current.empty() && !current.ends_with('\n')) current += '\n';
      current += h.new_text;
      current += '\n';
      continue;
    }
    auto next = apply_edits(current, {EditPair{h.old_text, h.new_text}}, false);
    // Hunks are counted from 1 in the message. The work done by earlier hunks is discarded, so the
    // caller gets the full result or none.
    if (!next) return std::unexpected(fmt::format("Hunk {}: {}", i + 1, next.error()));
    current = std::move(*next);
  }
  return current;
}

}  // namespace velk::code::tools
