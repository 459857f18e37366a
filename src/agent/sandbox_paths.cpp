/*
 * Rewrites path text by string work alone and never asks the file system itself. An absolute path
 * is split at its slashes and joined again, while doubtful text goes to the caller's resolver,
 * already unquoted. The two shortening functions remove neither quotes nor ".." segments, so their
 * result is only as clean as the path they are given.
 */
#include "agent/sandbox_paths.hpp"

#include "helpers/unicode.hpp"

#include <vector>

namespace velk::agent {

namespace {

bool is_quote(char c) { return c == '"' || c == '\'' || c == '`'; }

// Trims twice because blanks can stand outside and inside the quotes. The quotes need not match,
// and text made of quotes alone comes back empty.
std::string_view unquote(std::string_view text) {
  text = helpers::trim(text);
  while (!text.empty() && is_quote(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_quote(text.back())) text.remove_suffix(1);
  return helpers::trim(text);
}

}  // namespace

std::expected<std::string, std::string> normalize_sandbox_path(std::string_view path, const PathResolver& resolve) {
  std::string_view cleaned = unquote(path);
  if (cleaned.size() < 2 || !cleaned.starts_with('/')) return resolve(cleaned);
  std::vector<std::string_view> segments;
  for (auto seg : helpers::split_on(cleaned.substr(1), "/")) {
    // ".." is left to the resolver, which refuses it: a path must not climb out of where it seems to point.
    if (seg == "..") return resolve(cleaned);
    if (!seg.empty() && seg != ".") segments.push_back(seg);
  }
  if (segments.empty()) return resolve(cleaned);  // the root itself, however it is spelled
  std::string out;
  for (auto seg : segments) {
    out += '/';
    out += seg;
  }
  return out;
}

std::string strip_workspace_prefix(std::string_view path) {
  std::string_view rest;
  bool found = false;
  // Longer prefixes come first: with "/home/velk/" tried earlier, "/home/velk/workspace/a" would
  // give "workspace/a" instead of "a".
  for (std::string_view prefix : {"/home/velk/workspace/", "~/workspace/", "/home/velk/", "~/"}) {
    if (path.starts_with(prefix)) {
      rest = path.substr(prefix.size());
      found = true;
      break;
    }
  }
  if (!found) {
    auto slash = path.rfind('/');
    rest = slash == std::string_view::npos ? path : path.substr(slash + 1);
  }
  while (rest.starts_with('/')) rest.remove_prefix(1);
  return std::string(rest);
}

std::string fetched_relative_path(std::string_view path) {
  for (std::string_view prefix : {"/home/velk/", "~/"})
    if (path.starts_with(prefix)) return strip_workspace_prefix(path);
  while (path.starts_with('/')) path.remove_prefix(1);
  return std::string(path);
}

}  // namespace velk::agent
