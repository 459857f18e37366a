#pragma once
// The project's git settings as files: everything through which git may run a program in the
// project folder (the ".git" entry, a "gitdir:" file's target, the configuration with its
// includes and worktree part, "commondir", the hooks folder and a hooks path, info/, the
// submodules' and worktrees' configurations and ".gitmodules"). Read before and after a line the
// user allowed to change them, to show what it changed. What git itself changes in everyday use
// (index, refs, logs, objects) is not among them.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::code {
class Sandbox;
struct HostFolder;
}

namespace velk::code::agent {

struct GitEntry {
  // How the entry was found: "F" a fixed name, "R" named by the configuration, "X" asked for by
  // the caller, "D<k>" the root of a listing of kind k, "L<k><root>" found by that listing.
  std::string found;
  std::string path;  // absolute, links of its folders followed
  // d folder, f file, l link, a absent, b a file too large to keep (data: its digest), o anything
  // else (unreadable, a device, a listing cut short).
  char type = 'a';
  std::string data;  // f: "x" or "-" (executable or not) and the bytes; l: the link's target
  bool same_as(const GitEntry& o) const { return type == o.type && data == o.data; }
};

struct GitSettings {
  std::map<std::string, GitEntry> entries;  // by path
};

// The sandbox script that lists the settings of `project`, also recording `extra` paths.
std::string git_settings_script(std::string_view project, const std::vector<std::string>& extra);
// Its output; none when it is not whole.
std::optional<GitSettings> read_git_settings(std::string_view output);
// The same entries read by the host itself below the sandbox folder it holds, never through a
// link; none where the host cannot tell them exactly as the sandbox would (a link or a "gitdir:"
// file on the way, an include or a hooks path, a file too large to keep, a listing past its
// bound, anything unreadable).
// `folders`, when given, gets the folders its listings walked (paths inside the sandbox).
std::optional<GitSettings> read_git_settings_on_host(const HostFolder& folder, std::string_view project,
                                                     const std::vector<std::string>& extra,
                                                     std::vector<std::string>* folders = nullptr);
// How a reading was taken: by the host, with the folders its listings walked, or by the sandbox.
struct GitReading {
  bool by_host = false;
  std::vector<std::string> folders;
};
// The settings: read by the host where it can tell them, else by the script in the sandbox.
std::optional<GitSettings> take_git_settings(Sandbox& sandbox, std::string_view project,
                                             const std::vector<std::string>& extra = {}, GitReading* how = nullptr);

// What differs between two readings: each entry of `before` that is changed or gone in `now`
// (take `now` with the paths of `before` as extra paths), and each entry a listing of `before`
// shows in `now` only; by path.
std::vector<GitEntry> git_changes(const GitSettings& before, const GitSettings& now);

}  // namespace velk::code::agent
