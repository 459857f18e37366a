#pragma once
// Readers of command output lines: each turns one line into a record, or none for a line that
// does not have the expected shape. Callers split the output with helpers::split_lines.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velk::code::tools {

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

}  // namespace velk::code::tools
