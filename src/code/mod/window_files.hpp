#pragma once
// What the code window shows of a project's files: a folder listing with git's ignored entries
// marked, the project's file list, a file for the viewer, a text search, and the background jobs
// the agent started. Each runs in the sandbox and hands a JSON value back.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "json/json.hpp"

namespace velk::code {

class Sandbox;

// Entries {name, path, dir, link, size, mtime, ignored}: folders first, then by name (bytes).
std::expected<json::Json, std::string> list_dir_marked(Sandbox& sandbox, std::string_view project,
                                                       std::string_view path);
// Paths relative to the project (git's tracked and untracked files that are not ignored, else every
// file outside the usual build and dependency folders), at most 50000.
std::expected<json::Json, std::string> list_project_files(Sandbox& sandbox, std::string_view project);
// {path, size, content} for text, {path, size, image, mime} for pictures, {path, size, binary}.
std::expected<json::Json, std::string> read_for_view(Sandbox& sandbox, std::string_view project,
                                                     std::string_view path);
// Hits {path, line, text}; a failed search gives an empty array.
json::Json search_project(Sandbox& sandbox, std::string_view project, std::string_view query, bool regex,
                          bool match_case);
// Jobs {id, session, running, started, exit_code, command}, of one session when `session` is not
// empty; a failed listing gives an empty array.
json::Json list_background_jobs(Sandbox& sandbox, std::string_view session);

// Ends the background jobs of a session (its id) and of a project folder (the folder and below);
// an empty value matches no job. TERM to each job's process group, KILL a second later.
void stop_background_jobs(Sandbox& sandbox, std::string_view session, std::string_view folder);

// The line readers, exposed for their tests.
std::optional<json::Json> parse_tree_line(std::string_view line, std::string_view base,
                                          const std::vector<std::string>& ignored);
std::optional<json::Json> parse_search_line(std::string_view line);
std::optional<json::Json> parse_job_line(std::string_view line, std::string_view session);
// True when `a` comes before `b`: folders first, then names in byte order.
bool dir_first_order(const json::Json& a, const json::Json& b);
// The picture type of a path's extension ("image/png", ...), none for others.
std::optional<std::string> image_mime(std::string_view path);

}  // namespace velk::code
