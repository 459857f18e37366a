/*
 * Packs the listing's records into one string and unpacks them again. Behind a magic line comes a
 * body of folder device and inode, record count and records, then an 8-byte FNV-1a sum of the body
 * alone. Reading checks magic, sum, folder and count in that order before unpacking a record, and
 * one failure discards the whole file. Writer and reader must keep the same field order and
 * widths.
 */
#include "chats/list_index.hpp"

#include <cstring>

#include "chats/store.hpp"
#include "util/packed.hpp"

namespace velk::chats {
namespace {

using util::fnv1a;
using util::put_raw;

constexpr std::string_view kMagic = "velk-chats-index-1\n";

// A name the listing could have found: one entry of the folder, a ".json" file.
bool plain_name(std::string_view name) {
  return !name.empty() && name.size() <= 255 && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos && has_json_extension(name);
}

}  // namespace

std::filesystem::path list_index_path(const std::filesystem::path& folder) {
  std::filesystem::path f = folder;
  // A path ending in a slash has no filename: "/x/chats/" becomes "/x/chats" here, so both
  // spellings give "/x/chats.index".
  if (!f.has_filename()) f = f.parent_path();
  return f.parent_path() / (f.filename().string() + ".index");
}

std::string list_index_bytes(const IndexedFolder& folder, const std::vector<IndexedChat>& records) {
  std::string body;
  // Room for the three 8-byte header fields and an estimate per record; longer names just make the
  // string grow.
  body.reserve(24 + records.size() * 64);
  put_raw<std::uint64_t>(body, folder.dev);
  put_raw<std::uint64_t>(body, folder.ino);
  put_raw<std::uint64_t>(body, records.size());
  for (const IndexedChat& r : records) {
    put_raw<std::uint32_t>(body, static_cast<std::uint32_t>(r.name.size()));
    body.append(r.name);
    put_raw<std::uint64_t>(body, r.ino);
    put_raw<std::int64_t>(body, r.size);
    put_raw<std::int64_t>(body, r.mtime_ns);
    put_raw<std::int64_t>(body, r.ctime_ns);
    put_raw<std::int64_t>(body, r.key);
  }
  std::string file(kMagic);
  file += body;
  put_raw<std::uint64_t>(file, fnv1a(body));
  return file;
}

std::optional<std::vector<IndexedChat>> parse_list_index(std::string_view all, const IndexedFolder& folder) {
  if (all.size() < kMagic.size() + 8 || !all.starts_with(kMagic)) return std::nullopt;
  const std::string_view body = all.substr(kMagic.size(), all.size() - kMagic.size() - 8);
  std::uint64_t sum = 0;
  std::memcpy(&sum, all.data() + all.size() - 8, 8);
  if (fnv1a(body) != sum) return std::nullopt;
  util::PackedReader r{body};
  if (r.raw<std::uint64_t>() != folder.dev || r.raw<std::uint64_t>() != folder.ino) return std::nullopt;
  // The fixed part is 44 bytes, a 4-byte name length and five 8-byte fields. With 88 bytes left a
  // count of 3 is refused, which also keeps a wild count from reaching reserve.
  const auto count = r.raw<std::uint64_t>();
  // Each record takes at least its fixed part: a count beyond that is no count of this file.
  if (!r.ok || count > r.rest.size() / 44) return std::nullopt;
  std::vector<IndexedChat> out;
  out.reserve(count);
  for (std::uint64_t i = 0; i < count && r.ok; ++i) {
    IndexedChat c;
    c.name = std::string(r.text());
    c.ino = r.raw<std::uint64_t>();
    c.size = r.raw<std::int64_t>();
    c.mtime_ns = r.raw<std::int64_t>();
    c.ctime_ns = r.raw<std::int64_t>();
    c.key = r.raw<std::int64_t>();
    // One bad record ends the loop and fails the check below, so no partial list is returned.
    if (!plain_name(c.name) || c.size < 0) r.ok = false;
    out.push_back(std::move(c));
  }
  if (!r.ok || !r.rest.empty()) return std::nullopt;
  return out;
}

}  // namespace velk::chats
