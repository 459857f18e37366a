#pragma once
// Files staged for export from the sandbox to the user's workspace folder: each waits, with a
// preview and a line diff against what the workspace holds, until the user approves (the file is
// written into the workspace) or rejects it. Copies of a Staging share the same files.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"

namespace velk::diff_guard {

// One line of the comparison of a staged file with the workspace's version.
struct DiffLine {
  static constexpr std::string_view json_name = "DiffLine";
  std::string tag;  // "equal", "delete" or "insert"
  std::string content;  // without its line ending
  std::optional<std::uint64_t> old_line_num;  // absent for "insert"
  std::optional<std::uint64_t> new_line_num;  // absent for "delete"
  bool operator==(const DiffLine&) const = default;
};
template <class V> void fields(V& v, DiffLine& d) {
  v("tag", d.tag);
  v("content", d.content);
  v("old_line_num", d.old_line_num);
  v("new_line_num", d.new_line_num);
}

struct StagedFile {
  static constexpr std::string_view json_name = "StagedFile";
  std::string id;  // "stage-" and a random UUID
  std::string filename;
  std::string relative_path;  // the target inside the workspace folder
  std::string extension;
  std::uint64_t size_bytes = 0;
  std::string timestamp;  // RFC 3339
  bool is_new = false;
  bool is_blocked = false;
  std::optional<std::string> block_reason;
  bool is_binary = false;
  std::string preview_snippet;
  std::string old_content;
  std::string new_content;
  std::vector<DiffLine> diff_lines;
  std::uint64_t lines_added = 0;
  std::uint64_t lines_removed = 0;
  // The bytes of a file that is not text; never sent to the window.
  std::optional<std::string> raw;
};
template <class V> void fields(V& v, StagedFile& f) {
  v("id", f.id);
  v("filename", f.filename);
  v("relative_path", f.relative_path);
  v("extension", f.extension);
  v("size_bytes", f.size_bytes);
  v("timestamp", f.timestamp);
  v("is_new", f.is_new);
  v("is_blocked", f.is_blocked);
  v("block_reason", f.block_reason);
  v("is_binary", f.is_binary);
  v("preview_snippet", f.preview_snippet);
  v("old_content", f.old_content);
  v("new_content", f.new_content);
  v("diff_lines", f.diff_lines);
  v("lines_added", f.lines_added);
  v("lines_removed", f.lines_removed);
}

// The window's form: the sixteen members in declared order, absent numbers and reasons as null.
json::OrderedJson staged_file_to_value(const StagedFile& file);

// The line comparison of two texts (line endings "\n" and "\r\n"; the content keeps neither).
std::vector<DiffLine> diff_lines(std::string_view old_text, std::string_view new_text);

struct ExportResult {
  static constexpr std::string_view json_name = "ExportResult";
  bool success = true;
  std::string exported_path;
  std::string message;
};
template <class V> void fields(V& v, ExportResult& r) {
  v("success", r.success);
  v("exported_path", r.exported_path);
  v("message", r.message);
}

// The refusal of a target path inside the workspace: empty, absolute, "..", or a part that is no
// valid Linux file name (a NUL in it, longer than 255 bytes), with the reason.
std::optional<std::string> check_relative_path(std::string_view path);

class Staging {
 public:
  Staging();

  // Adds a staged file; the decision, when given, gets true on approval and false on rejection.
  void add(StagedFile file, std::optional<std::promise<bool>> decision = std::nullopt);
  // Every staged file, newest timestamp first (equal ones keep their order).
  std::vector<StagedFile> list() const;
  // Writes the file into `workspace` and removes it from the list.
  std::expected<ExportResult, std::string> export_staged(std::string_view id, const std::filesystem::path& workspace);
  // Removes a staged file; true when it was there.
  bool reject(std::string_view id);

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

// The safe relative path (normal components joined with "/"; a backslash separates too), or the
// localized refusal: empty, absolute (a leading separator), ".." anywhere, or a component that no
// Linux file name can be (a NUL in it, longer than 255 bytes), with the reason. Every other name
// Linux holds passes ("notes 12:30.txt", "draft.", "aux.c").
std::expected<std::string, std::string> sanitize_relative_path(std::string_view path);
// True for every file type that runs, installs or scripts something when opened: such a file is
// never exported without the user's own approval, whatever the blacklist says.
bool never_auto_approved(std::string_view file_name);
// The block reason when the blacklist matches: an entry beginning with "." equals the extension,
// any other entry is an ending of the lower-cased file name.
std::optional<std::string> blacklist_match(std::string_view file_name, std::string_view extension,
                                           const std::vector<std::string>& blacklist);

// Where and how staged files go.
struct StageOptions {
  std::filesystem::path workspace;     // the host workspace folder
  std::vector<std::string> blacklist;  // the file_blacklist setting
  bool auto_approve = false;           // harmless files are exported at once
};
// The record of a text for `path` (not yet registered).
std::expected<StagedFile, std::string> build_staged(std::string_view path, std::string text,
                                                   const StageOptions& options);
// Stores the record and exports it at once when auto-approval is on and the file is harmless.
StagedFile register_staged(Staging& staging, StagedFile file, const StageOptions& options);
// Stages a text.
std::expected<StagedFile, std::string> stage_text(Staging& staging, std::string_view path, std::string text,
                                                 const StageOptions& options);
// Stages bytes: as text when they are valid UTF-8 without zero bytes and at most 2 MiB, else as
// a binary file (no preview, no diff).
std::expected<StagedFile, std::string> stage_files(Staging& staging, std::string_view path, std::string bytes,
                                                  const StageOptions& options);

// The interface texts of the export guard ("dg_…"), filled, in the user's language.
std::string guard_text(std::string_view key, std::initializer_list<std::string_view> values = {});

}  // namespace velk::diff_guard
