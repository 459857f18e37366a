/*
 * Turns the JSON of a listing or a base into sorted maps, compares local, cloud and base path by
 * path, and packs the files to send. The readers share `map_of` and `read_entry`, which hand
 * faults back as text in `std::expected`. `plan` works on finished maps and does no I/O. After a
 * run, `next_base` makes the map the next comparison starts from, and `write_file_map` and
 * `read_file_map` carry it through text.
 */
#include "sync/plan.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>

#include "json/json.hpp"
#include "sync/paths.hpp"
#include "sync/reasons.hpp"

namespace velk::sync {
namespace {

// Uppercase hex is refused. The type test has to come first, since `get_ref` throws on a value
// that is not a string.
bool digest_text(const nlohmann::json& v) {
  if (!v.is_string()) return false;
  const auto& t = v.get_ref<const std::string&>();
  return t.size() == 64 && t.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// What an entry may carry beside size and time: nothing, the cloud's digest of its version, or
// the base's records (a digest read here and the cloud's marker).
enum class Extra { none, digest, base };

std::expected<Entry, std::string> read_entry(const std::string& path, const nlohmann::json& value, Extra extra) {
  if (!value.is_object()) return std::unexpected("invalid entry for `" + path + "`: expected an object");
  const auto size = value.find("size");
  const auto mtime = value.find("mtime");
  if (size == value.end()) return std::unexpected("missing field `size` for `" + path + "`");
  if (mtime == value.end()) return std::unexpected("missing field `mtime` for `" + path + "`");
  if (!size->is_number_unsigned()) return std::unexpected("invalid size for `" + path + "`: expected u64");
  if (!mtime->is_number_integer()) return std::unexpected("invalid mtime for `" + path + "`: expected i64");
  Entry e;
  e.size = size->get<std::uint64_t>();
  // nlohmann counts unsigned numbers as integers too, so a value above INT64_MAX passes the test
  // before; converted to i64 it would turn negative.
  if (mtime->is_number_unsigned() && mtime->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
    return std::unexpected("invalid mtime for `" + path + "`: expected i64");
  e.mtime = mtime->get<std::int64_t>();
  if (extra == Extra::none) return e;
  // A malformed digest is dropped without an error and stays empty, so the entry is then compared
  // by size and time.
  if (const auto d = value.find("sha256"); d != value.end() && digest_text(*d)) e.sha256 = d->get<std::string>();
  if (extra == Extra::digest) e.version = e.sha256;
  else if (const auto v = value.find("version"); v != value.end() && digest_text(*v)) e.version = v->get<std::string>();
  return e;
}

// Without `bad` the first fault ends the read; with it, faulty entries are collected and the
// others kept. The path check runs only in the collecting mode, and a path must come back from it
// unchanged.
std::expected<FileMap, std::string> map_of(const nlohmann::json& value, Extra extra = Extra::none,
                                           std::vector<std::pair<std::string, std::string>>* bad = nullptr) {
  if (!value.is_object()) return std::unexpected(std::string("invalid type for `files`: expected a map"));
  FileMap files;
  for (const auto& [path, entry] : value.items()) {
    auto e = read_entry(path, entry, extra);
    std::optional<std::string> fault;
    if (!e) fault = e.error();
    else if (bad && check_rel_path(path) != path)
      fault = std::string(reason::bad_path);
    if (fault) {
      if (!bad) return std::unexpected(*fault);
      bad->emplace_back(path, *fault);
      continue;
    }
    files.emplace(path, std::move(*e));
  }
  return files;
}

std::expected<std::vector<std::string>, std::string> held_of(const nlohmann::json& value) {
  // A listing without `held` arrives here as null and means that no folder is held.
  if (value.is_null()) return std::vector<std::string>{};
  if (!value.is_array()) return std::unexpected(std::string("invalid type for `held`: expected a sequence"));
  std::vector<std::string> held;
  for (const auto& h : value) {
    if (!h.is_string()) return std::unexpected(std::string("invalid type in `held`: expected a string"));
    held.push_back(h.get<std::string>());
  }
  return held;
}

// The slash at a prefix's end matters: "env/" covers "env/x" but not "envelope".
bool under(const std::vector<std::string>& prefixes, std::string_view path) {
  for (const auto& p : prefixes)
    if (path.starts_with(p)) return true;
  return false;
}

std::optional<Entry> find(const FileMap& map, std::string_view path) {
  const auto it = map.find(path);
  if (it == map.end()) return std::nullopt;
  return it->second;
}

// Rounds up to whole 512-byte blocks: 0 stays 0, 1 gives 512, 513 gives 1024.
std::uint64_t round_up(std::uint64_t n) { return (n + 511) / 512 * 512; }

}  // namespace

std::expected<CloudListing, std::string> read_cloud_listing(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return std::unexpected(value.error());
  // Both start as null; `held` stays null when the text has none, which `held_of` accepts.
  nlohmann::json files, held;
  if (value->is_object()) {
    if (!value->contains("files")) return std::unexpected(std::string("missing field `files`"));
    files = (*value)["files"];
    if (value->contains("held")) held = (*value)["held"];
  } else if (value->is_array() && !value->empty() && value->size() <= 2) {
    files = (*value)[0];
    if (value->size() == 2) held = (*value)[1];
  } else {
    return std::unexpected(std::string("invalid type: expected a listing"));
  }
  CloudListing out;
  auto map = map_of(files, Extra::digest, &out.bad);
  if (!map) return std::unexpected(map.error());
  auto h = held_of(held);
  if (!h) return std::unexpected(h.error());
  out.listing.files = std::move(*map);
  out.listing.held = std::move(*h);
  return out;
}

std::expected<Listing, std::string> read_listing(std::string_view text) {
  auto read = read_cloud_listing(text);
  if (!read) return std::unexpected(read.error());
  // nlohmann::json keeps object keys sorted, so the fault reported is the first by path, not by
  // place in the text.
  if (!read->bad.empty()) return std::unexpected(read->bad.front().second);
  return std::move(read->listing);
}

std::expected<FileMap, std::string> read_file_map(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return std::unexpected(value.error());
  return map_of(*value, Extra::base);
}

std::string write_file_map(const FileMap& files) {
  // The ordered type keeps the fields in the order they are set here, and paths follow the map's
  // order, so equal records give equal text.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& [path, e] : files) {
    nlohmann::ordered_json entry;
    entry["size"] = e.size;
    entry["mtime"] = e.mtime;
    if (!e.sha256.empty()) entry["sha256"] = e.sha256;
    if (!e.version.empty()) entry["version"] = e.version;
    out[path] = std::move(entry);
  }
  return json::dump(out);
}

// Stricter than `==`: a digest known on one side alone counts as a difference. Sizes are compared
// first because `std::equal` would otherwise run past the end of a shorter `b`.
bool same_records(const FileMap& a, const FileMap& b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](const auto& x, const auto& y) { return x.first == y.first && x.second.same_record(y.second); });
}

std::vector<SyncStep> plan(const Listing& local, const Listing& cloud, const FileMap& base) {
  // The views point into the keys of the three maps, which outlive this set; a step gets its own
  // copy of the path.
  std::set<std::string_view> paths;
  for (const auto* map : {&local.files, &cloud.files, &base})
    for (const auto& [path, e] : *map) paths.insert(path);
  std::vector<SyncStep> steps;
  for (auto path : paths) {
    const auto x = find(base, path);
    // Under a held prefix a side is taken to be as the base has it. Files missing from its listing
    // therefore don't look deleted, while changes on the other side still go through.
    const auto l = under(local.held, path) ? x : find(local.files, path);
    const auto r = under(cloud.held, path) ? x : find(cloud.files, path);
    std::optional<SyncAction> step;
    if (l) {
      if (!x) {
        // With no base entry a missing cloud file can't be told to be a deletion, so the local
        // file is sent. Equal files on both sides need no step.
        if (!r) step = SyncAction::Upload;
        else if (*r != *l) step = SyncAction::Conflict;
      } else if (*l == *x) {
        // The local file is unchanged, so whatever the cloud did wins, deletion included.
        if (!r) step = SyncAction::DeleteLocal;
        else if (*r != *x) step = SyncAction::Download;
      } else {
        // A local edit outlives a deletion in the cloud. If both sides changed, they conflict
        // unless they arrived at equal entries.
        if (!r || *r == *x) step = SyncAction::Upload;
        else if (*r != *l) step = SyncAction::Conflict;
      }
    } else if (r) {
      // A local deletion is passed on only while the cloud still matches the base; a newer cloud
      // version is fetched again. If both sides lack the file, there is no step.
      step = x && *r == *x ? SyncAction::DeleteRemote : SyncAction::Download;
    }
    if (step) steps.push_back({*step, std::string(path)});
  }
  return steps;
}

// Entries of the old base outside the held prefixes are dropped unless the listing has them; under
// a prefix the old entry replaces a listed one.
FileMap next_base(const Listing& listing, const FileMap& old_base) {
  FileMap out = listing.files;
  if (!listing.held.empty())
    for (const auto& [path, e] : old_base)
      if (under(listing.held, path)) out[path] = e;
  return out;
}

std::vector<std::vector<std::string>> tar_batches(const std::vector<std::string>& paths, const FileMap& files) {
  std::vector<std::vector<std::string>> batches;
  std::uint64_t sum = 0;
  for (const auto& path : paths) {
    const auto e = find(files, path);
    // A path missing from `files` counts as empty but still gets a place in a batch.
    const std::uint64_t size = e ? e->size : 0;
    if (size > kBigFileThreshold) continue;
    // A path of 100 bytes or more needs a second header and its name with a closing NUL: for 100
    // bytes, 512 + 1024 = 1536.
    const std::uint64_t header = path.size() < 100 ? 512 : round_up(path.size() + 1) + 1024;
    const std::uint64_t cost = header + round_up(size);
    // Only the last batch is open, so a later small file never fills a gap in an earlier one. A
    // sum equal to the budget still fits.
    if (batches.empty() || (sum + cost > kBatchBudget && !batches.back().empty())) {
      batches.emplace_back();
      sum = 0;
    }
    batches.back().push_back(path);
    sum += cost;
  }
  return batches;
}

// The counterpart of `tar_batches`: given the same arguments, each path lands in exactly one of
// the two results. Unknown paths are left to the batches.
std::vector<std::string> big_files(const std::vector<std::string>& paths, const FileMap& files) {
  std::vector<std::string> out;
  for (const auto& path : paths)
    if (auto e = find(files, path); e && e->size > kBigFileThreshold) out.push_back(path);
  return out;
}

}  // namespace velk::sync
