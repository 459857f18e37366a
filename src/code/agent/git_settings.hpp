#pragma once
// The project's git settings as files: everything through which git may run a program in the
// project folder (the ".git" entry, a "gitdir:" file's target, the configuration with its
// includes and worktree part, "commondir", the hooks folder and a hooks path, info/attributes,
// the submodules' and worktrees' configurations, ".gitattributes" of the tree and ".gitmodules").
// Kept before a call runs, compared after it, and put back exactly where a change was not asked
// for. What git itself changes in everyday use (index, refs, logs, objects) is not among them.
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
  // Every entry can be written back as it was (no "b" or "o" entry).
  bool restorable() const;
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

// What must be written to turn `now` back into `want`: each entry of `want` that differs, and
// each entry that a listing of `want` would have shown but did not (to be removed); parents
// first. `now` should hold every path of `want` (take it with them as extra paths).
// A listing root whose listing now ran past its bound is made afresh (its entry's data "renew"),
// what stood there moved aside whole.
std::vector<GitEntry> git_changes(const GitSettings& want, const GitSettings& now);
// Everything of `want` written back, every listing root made afresh: for when the settings could
// not be read at all.
std::vector<GitEntry> git_restore_all(const GitSettings& want);

// Writes the entries back in the sandbox. A folder that must give way is moved aside beside
// itself, never deleted: the names it was moved to come back.
std::expected<std::vector<std::string>, std::string> put_back(Sandbox& sandbox, const std::vector<GitEntry>& changes);
// The script for that; `held` is the ending of the names folders are moved aside to.
std::string put_back_script(const std::vector<GitEntry>& changes, std::string_view held);

}  // namespace velk::code::agent
