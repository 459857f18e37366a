#pragma once
// Snapshots of a project folder: git tree objects in a private git store per project path
// (/home/velk/.velk-code/snap/<FNV-1a of the path>), outside the project; the project's own
// repository is never touched. Taking, comparing, restoring, moving and deleting snapshots each
// run one generated script in the sandbox.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "code/mod/dispatch.hpp"
#include "code/mod/records.hpp"

namespace velk::code {
class Sandbox;
}

namespace velk::code::snapshot {

// The store folder of a project path.
std::string store_folder(std::string_view project);
// "git --git-dir=<store> --work-tree=<project> -c …": the store's git, blind to the configuration
// that could start programs (fsmonitor, hooks).
std::string git_command(std::string_view project);
// A 40-digit hexadecimal tree id (either case), else "invalid snapshot".
std::expected<std::string, std::string> check_id(std::string_view id);

// The folder now; none when git is missing, the folder is missing or the store cannot be written.
std::optional<std::string> take_snapshot(Sandbox& sandbox, std::string_view project);
// The patch between two snapshots (optionally of one path), cut to 400,000 bytes.
std::expected<std::string, std::string> diff_patch(Sandbox& sandbox, std::string_view project, std::string_view from,
                                                   std::string_view to, std::string_view path);
// The changed files between two snapshots, at most 500; every problem gives an empty list.
std::vector<Change> diff_stats(Sandbox& sandbox, std::string_view project, std::string_view from, std::string_view to);
// The same, with a failed comparison as an error.
std::expected<std::vector<Change>, std::string> diff_stats_checked(Sandbox& sandbox, std::string_view project,
                                                                   std::string_view from, std::string_view to);
// Puts the folder back into the snapshot's state (files the snapshot excludes stay). A failed
// comparison, and a folder that does not match the snapshot afterwards, are errors.
std::expected<void, std::string> restore_snapshot(Sandbox& sandbox, std::string_view project, std::string_view target);
// Moves the old path's store to the new path unless the new path has one.
void adopt_snapshot(Sandbox& sandbox, std::string_view old_project, std::string_view new_project);
void delete_snapshot(Sandbox& sandbox, std::string_view project);

// The code operations' service: snapshot_diff {project, snap, snap_after, path} (the patch text),
// snapshot_adopt {from, to}, snapshot_delete {project}.
Services::Forward service(std::shared_ptr<Sandbox> sandbox);

}  // namespace velk::code::snapshot
