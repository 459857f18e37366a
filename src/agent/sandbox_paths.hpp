#pragma once
// Paths that models write, turned into one sandbox path. Relative paths, "~/…" and anything that
// needs resolving go to the sandbox's path resolver (handed in: sandbox::resolve_path), which
// places relative paths in the workspace and refuses what lies outside the allowed folders.
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace velk::agent {

using PathResolver = std::function<std::expected<std::string, std::string>(std::string_view)>;

// Quotes and backticks around the text removed; an absolute path comes back with "." segments,
// repeated and trailing "/" removed; a path with a ".." segment, the root itself and every other
// text go to the resolver, whose refusal text is the error.
std::expected<std::string, std::string> normalize_sandbox_path(std::string_view path, const PathResolver& resolve);

// The short form of a sandbox path, always relative: the rest after "/home/velk/workspace/" (or
// "~/workspace/"), else after "/home/velk/" (or "~/"), else the file name.
std::string strip_workspace_prefix(std::string_view path);
// The same for a file fetched to the host, which keeps every folder: a path outside the home
// stays whole, without its leading "/" ("/tmp/a/x.txt" -> "tmp/a/x.txt"), so two files of one
// name in different folders never meet.
std::string fetched_relative_path(std::string_view path);

}  // namespace velk::agent
