#pragma once
// Readers of command output lines: each turns one line into a record, or none for a line that
// does not have the expected shape. Callers split the output with helpers::split_lines.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::code::tools {

// "name\tfile\tfirst line" of a custom slash command's Markdown file.
struct CommandEntry {
  std::string name, file, description;
};
template <class V>
void fields(V& v, CommandEntry& r) {
  v("name", r.name);
  v("file", r.file);
  v("description", r.description);
}
std::optional<CommandEntry> parse_command_line(std::string_view line);

// git log --format=%H%x1f%h%x1f%an%x1f%ad%x1f%D%x1f%s
struct GitLogEntry {
  std::string hash, short_hash, author, date, refs, subject;
};
template <class V>
void fields(V& v, GitLogEntry& r) {
  v("hash", r.hash);
  v("short", r.short_hash);
  v("author", r.author);
  v("date", r.date);
  v("refs", r.refs);
  v("subject", r.subject);
}
std::optional<GitLogEntry> parse_log_line(std::string_view line);

// git branch -a --format='%(HEAD)%09%(refname:short)%09%(upstream:short)%09%(committerdate:unix)'
struct GitBranch {
  bool current = false;
  std::string name, upstream;
  std::int64_t date = 0;  // milliseconds since 1970
  bool remote = false;
};
template <class V>
void fields(V& v, GitBranch& r) {
  v("current", r.current);
  v("name", r.name);
  v("upstream", r.upstream);
  v("date", r.date);
  v("remote", r.remote);
}
std::optional<GitBranch> parse_branch_line(std::string_view line);

// "name\tpush url"
struct GitRemote {
  std::string name, url;
};
template <class V>
void fields(V& v, GitRemote& r) {
  v("name", r.name);
  v("url", r.url);
}
std::optional<GitRemote> parse_remote_line(std::string_view line);

// git --name-status: "status\tpath" (a rename keeps both paths with the tab between them). The
// line counts stay 0 for the caller to fill from the numstat list.
struct NameStatus {
  std::string path, status;
  std::uint64_t add = 0, del = 0;
};
std::optional<NameStatus> parse_name_status_line(std::string_view line);

// nvidia-smi --query-gpu=name,memory.total --format=csv,noheader,nounits
struct GpuLine {
  std::string name;
  std::string source;  // always "nvidia-smi"
  double vram_gb = 0;  // one decimal
};
std::optional<GpuLine> parse_gpu_line(std::string_view line);

// One row of a model's tags on the model library page: tag, the size column («4.7GB · 8.0GB»)
// and the input column; the size is the smallest size found, in GB.
struct TagRow {
  std::string tag;
  double size_gb = 0;
  std::string input;
};
std::optional<TagRow> parse_tag_row(std::string_view tag, std::string_view size_column, std::string_view input_column);

// sha256sum output: "digest  path".
struct DigestLine {
  std::string path, digest;
};
std::optional<DigestLine> parse_digest_line(std::string_view line);

// Package names of a program-list line (after its "here: " or "other: " prefix): words of ASCII
// letters, digits and + . _ : - of at most 100 bytes, at most 200 of them.
std::vector<std::string_view> package_words(std::string_view rest);

}  // namespace velk::code::tools
