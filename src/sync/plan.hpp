#pragma once
// The three views of a synchronised root (here, the cloud, the base of the last run) and the
// pure steps that turn them into a plan and the plan into transfer batches.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <utility>
#include <string>
#include <string_view>
#include <vector>

namespace velk::sync {

struct Entry {
  std::uint64_t size = 0;
  std::int64_t mtime = 0;
  // The content's SHA-256 where the sync knows it (empty: not known). The base keeps it for files
  // written close to the run that recorded them: a second edit within the same second and of the
  // same size leaves size and time as they were, but not the content.
  std::string sha256 = {};
  // The file as the local scan saw it, for the check before a download replaces it: its inode and
  // its time in nanoseconds. Neither compared nor stored.
  std::uint64_t ino = 0;
  std::int64_t seen_ns = 0;
  // The cloud's marker of this version where its listing gives one (empty: none). The base keeps
  // the marker of the cloud entry it last placed or sent, so a cloud that gives one tells a new
  // version of the same size and time from the old at any later run.
  std::string version = {};
  // Equal size and time, and equal digests and markers where both sides know them.
  bool operator==(const Entry& other) const {
    return size == other.size && mtime == other.mtime &&
           (sha256.empty() || other.sha256.empty() || sha256 == other.sha256) &&
           (version.empty() || other.version.empty() || version == other.version);
  }
  bool same_record(const Entry& other) const {
    return size == other.size && mtime == other.mtime && sha256 == other.sha256 && version == other.version;
  }
};
// Ordered by the paths' bytes.
using FileMap = std::map<std::string, Entry, std::less<>>;

struct Listing {
  FileMap files = {};
  std::vector<std::string> held = {};  // folder prefixes ending in "/", sorted
};

enum class SyncAction { Upload, Download, DeleteLocal, DeleteRemote, Conflict };
struct SyncStep {
  SyncAction kind;
  std::string path;
  bool operator==(const SyncStep&) const = default;
};

inline constexpr std::uint64_t kBigFileThreshold = 33'554'432;  // 32 MiB
inline constexpr std::uint64_t kBatchBudget = 50'331'648;       // 48 MiB

// The cloud's manifest: {"files": {path: {"size", "mtime"}}, "held": [...]} or [files, held]. An
// entry's "sha256", where the cloud names it, is its content's digest and its version's marker.
// One entry the sync cannot use (not a plain relative path, a size or time of the wrong kind) is
// set aside with its reason and the rest is read; the answer fails as a whole only when it is no
// listing at all or a held prefix is not a text (a lost prefix would look like deletions).
struct CloudListing {
  Listing listing;
  std::vector<std::pair<std::string, std::string>> bad;  // path as sent, why
};
std::expected<CloudListing, std::string> read_cloud_listing(std::string_view text);
// The same, strict: the first bad entry fails the whole listing.
std::expected<Listing, std::string> read_listing(std::string_view text);
// A file map alone (the base file's content, with "sha256" and "version" where known).
std::expected<FileMap, std::string> read_file_map(std::string_view text);
std::string write_file_map(const FileMap& files);
// Whether two maps hold the same records, digests included.
bool same_records(const FileMap& a, const FileMap& b);

std::vector<SyncStep> plan(const Listing& local, const Listing& cloud, const FileMap& base);
// The listing's files plus the old base's entries under its held prefixes.
FileMap next_base(const Listing& listing, const FileMap& old_base);
// Small files in batches of at most 48 MiB of estimated tar size, in input order.
std::vector<std::vector<std::string>> tar_batches(const std::vector<std::string>& paths, const FileMap& files);
// Files over 32 MiB, sent in parts, in input order.
std::vector<std::string> big_files(const std::vector<std::string>& paths, const FileMap& files);

}  // namespace velk::sync
