#include "sync/engine.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>

#include <sys/stat.h>

#include "helpers/text.hpp"
#include "net/http_client.hpp"
#include "sync/chunks.hpp"
#include "sync/epoch.hpp"
#include "sync/merge.hpp"
#include "sync/scan.hpp"
#include "sync/tar.hpp"
#include "util/atomic_write.hpp"

namespace velk::sync {
namespace {

using Error = std::string;

// One request to the cloud's sync service, its answer checked for the epoch and the status.
class Cloud {
 public:
  Cloud(const Remote& remote, std::string root) : remote_(remote), root_(url_encode(root)) {}

  std::string url(std::string_view op) const { return remote_.access.base + "/api/sync/" + std::string(op) + "?root=" + root_; }
  std::string part_url(std::string_view path, std::uint64_t offset) const {
    return url("part") + "&path=" + url_encode(path) + "&offset=" + std::to_string(offset);
  }

  std::expected<net::Response, Error> send(std::string method, std::string address, std::string body = {},
                                           std::string content_type = {}, bool transfer = false) const {
    // The bearer token travels only over https (plain http only to this computer).
    if (!net::is_private_channel(address)) return std::unexpected("not https: " + remote_.access.base);
    net::Request request;
    request.method = std::move(method);
    request.url = std::move(address);
    request.headers = remote_.access.headers;
    request.headers.push_back({"authorization", "Bearer " + remote_.access.token});
    for (auto& h : epoch_header(remote_.epoch ? remote_.epoch() : 0)) request.headers.push_back(std::move(h));
    if (!content_type.empty()) request.headers.push_back({"content-type", std::move(content_type)});
    request.body = std::move(body);
    net::Limits limits = remote_.access.limits;
    if (transfer) {
      limits.total = remote_.transfer_total;
      limits.max_body = kBatchBudget + (16u << 20);  // a full batch and the tar's overhead
    }
    auto answer = net::fetch(request, limits);
    if (!answer) return std::unexpected(answer.error().message);
    return check_epoch(std::move(*answer));
  }

  std::expected<std::string, Error> download(const std::vector<std::string>& paths) const {
    nlohmann::json body = {{"paths", paths}};
    auto answer = send("POST", url("download"), body.dump(), "application/json", true);
    if (!answer) return std::unexpected(answer.error());
    return std::move(answer->body);
  }

 private:
  const Remote& remote_;
  std::string root_;
};


std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

bool under(const std::vector<std::string>& prefixes, std::string_view path) {
  for (const auto& p : prefixes)
    if (path.starts_with(p)) return true;
  return false;
}

std::optional<Entry> entry_of(const Listing& listing, const FileMap& base, std::string_view path) {
  if (under(listing.held, path)) {
    if (auto it = base.find(path); it != base.end()) return it->second;
    return std::nullopt;
  }
  if (auto it = listing.files.find(path); it != listing.files.end()) return it->second;
  return std::nullopt;
}

// A conflict name free on both sides: " (Cloud)", then " (Cloud 2)", " (Cloud 3)", ...
std::string free_conflict_name(std::string_view path, const Listing& local, const Listing& cloud) {
  const std::string first = conflict_name(path);
  auto taken = [&](const std::string& p) { return local.files.contains(p) || cloud.files.contains(p); };
  if (!taken(first)) return first;
  const auto at = first.rfind(" (Cloud)");
  for (int n = 2;; ++n) {
    std::string candidate = first.substr(0, at) + " (Cloud " + std::to_string(n) + ")" + first.substr(at + 8);
    if (!taken(candidate)) return candidate;
  }
}

class Run {
 public:
  Run(const Remote& remote, const Root& root, const std::filesystem::path& base_dir, const SyncProgress& progress)
      : root_(root), base_dir_(base_dir), progress_(progress), cloud_(remote, root.name),
        side_(root.side ? root.side() : folder_side(root.files)) {
    report_.root = root.name;
  }

  std::expected<SyncReport, Error> go() {
    base_ = load_base(base_dir_, root_.name);
    auto scan = side_->scan();
    if (!scan) return std::unexpected(scan.error());
    // A folder that vanished (an unmounted disk, a moved vault) is not a deletion of every file.
    if (scan->root_missing && !base_.empty()) return std::unexpected("folder missing: " + side_->where());
    local_ = std::move(scan->listing);
    leftovers_ = std::move(scan->leftovers);

    auto manifest = cloud_.send("GET", cloud_.url("manifest"));
    if (!manifest) return std::unexpected(manifest.error());
    auto listing = read_listing(manifest->body);
    if (!listing) return std::unexpected("manifest: " + listing.error());
    cloud_listing_ = std::move(*listing);

    const auto steps = plan(local_, cloud_listing_, base_);
    if (steps.empty()) {
      const auto fresh = next_base(local_, base_);
      if (fresh != base_) save_base(base_dir_, root_.name, fresh);
      clean_leftovers();
      return report_;
    }
    agreed_base(steps);
    if (auto walked = walk(steps); !walked) return std::unexpected(walked.error());
    total_ = uploads_.size() + downloads_.size() + local_deletes_.size() + cloud_deletes_.size();
    tick(0);
    if (auto d = do_downloads(); !d) return std::unexpected(d.error());
    if (auto d = do_local_deletes(); !d) return std::unexpected(d.error());
    if (auto u = do_uploads(); !u) return std::unexpected(u.error());
    if (!cloud_deletes_.empty()) {
      nlohmann::json body = {{"paths", cloud_deletes_}};
      if (auto sent = cloud_.send("POST", cloud_.url("delete"), body.dump(), "application/json"); !sent)
        return std::unexpected(sent.error());
    }
    save_base(base_dir_, root_.name, new_base_);
    clean_leftovers();
    return report_;
  }

 private:
  // Paths without a step stand equal on both sides: they start the new base. Everything that
  // moves in this run joins it only once it really moved.
  void agreed_base(const std::vector<SyncStep>& steps) {
    std::set<std::string_view> stepped;
    for (const auto& s : steps) stepped.insert(s.path);
    std::set<std::string_view> all;
    for (const auto* map : {&local_.files, &cloud_listing_.files, &base_})
      for (const auto& [p, e] : *map) all.insert(p);
    for (auto p : all) {
      if (stepped.contains(p)) continue;
      const auto l = entry_of(local_, base_, p);
      const auto r = entry_of(cloud_listing_, base_, p);
      if (l && r && *l == *r) new_base_[std::string(p)] = *l;
    }
  }

  ConflictRule effective_rule() const {
    // Without a base nobody knows which side is newer: keep both rather than overwrite the cloud.
    if (base_.empty() && root_.rule == ConflictRule::LocalWins) return ConflictRule::CloudCopy;
    return root_.rule;
  }

  std::expected<std::optional<std::string>, Error> cloud_copy_of(const std::string& path) {
    auto tar = cloud_.download({path});
    if (!tar) return std::unexpected(tar.error());
    auto files = read_tar_files(*tar);
    if (!files) return std::unexpected(files.error());
    auto it = files->find(path);
    if (it == files->end()) return std::optional<std::string>();
    return std::optional<std::string>(std::move(it->second));
  }

  std::expected<void, Error> write_local(const std::string& path, const std::string& contents, std::int64_t mtime) {
    auto applied = side_->unpack(single_file_tar(path, contents, mtime));
    if (!applied) return std::unexpected(path + ": " + applied.error());
    return {};
  }

  std::optional<std::string> local_contents(const std::string& path) {
    if (auto packed = side_->pack({path}); packed)
      if (auto files = read_tar_files(packed->bytes); files)
        if (auto it = files->find(path); it != files->end()) return std::move(it->second);
    return std::nullopt;
  }

  bool adopt_mtime(const std::string& path, std::int64_t mtime) { return side_->set_mtime(path, mtime); }

  std::optional<Entry> stat_entry(const std::string& path) {
    auto now = side_->current({path});
    if (auto it = now.find(path); it != now.end()) return it->second;
    return std::nullopt;
  }

  std::expected<void, Error> resolve_conflict(const std::string& path) {
    ++report_.conflicts;
    const auto l = entry_of(local_, base_, path);
    const auto r = entry_of(cloud_listing_, base_, path);
    switch (effective_rule()) {
      case ConflictRule::LocalWins:
        uploads_.push_back(path);
        return {};
      case ConflictRule::NewerWins:
        if (r && (!l || r->mtime > l->mtime)) downloads_.push_back(path);
        else uploads_.push_back(path);
        return {};
      case ConflictRule::CloudCopy: {
        auto copy = cloud_copy_of(path);
        if (!copy) return std::unexpected(copy.error());
        // The same bytes on both sides (two devices made the same file): one copy is enough.
        if (*copy && r && local_contents(path) == **copy && adopt_mtime(path, r->mtime)) {
          new_base_[path] = *r;
          return {};
        }
        if (*copy) {
          const auto name = free_conflict_name(path, local_, cloud_listing_);
          if (auto w = write_local(name, **copy, r ? r->mtime : 0); !w) return w;
          report_.conflict_copies.push_back(name);
          uploads_.push_back(name);
        }
        uploads_.push_back(path);
        return {};
      }
      case ConflictRule::MergeChats:
      case ConflictRule::MergeHeartbeats: {
        auto theirs = cloud_copy_of(path);
        if (!theirs) return std::unexpected(theirs.error());
        const auto ours = local_contents(path);
        std::optional<std::string> merged;
        if (ours && *theirs)
          merged = root_.rule == ConflictRule::MergeChats ? merge_chat(*ours, **theirs) : merge_heartbeat(*ours, **theirs);
        if (merged)
          if (auto w = write_local(path, *merged, now_seconds()); !w) return w;
        uploads_.push_back(path);
        return {};
      }
    }
    return {};
  }

  std::expected<void, Error> walk(const std::vector<SyncStep>& steps) {
    for (const auto& step : steps) {
      switch (step.kind) {
        case SyncAction::Upload: uploads_.push_back(step.path); break;
        case SyncAction::Download: downloads_.push_back(step.path); break;
        case SyncAction::DeleteLocal: local_deletes_.push_back(step.path); break;
        case SyncAction::DeleteRemote: cloud_deletes_.push_back(step.path); break;
        case SyncAction::Conflict:
          if (auto r = resolve_conflict(step.path); !r) return r;
          break;
      }
    }
    return {};
  }

  void tick(std::uint64_t done) {
    if (progress_) progress_(done, total_);
  }

  std::expected<void, Error> do_downloads() {
    for (const auto& batch : tar_batches(downloads_, cloud_listing_.files)) {
      auto tar = cloud_.download(batch);
      if (!tar) return std::unexpected(tar.error());
      auto applied = side_->unpack(*tar);
      if (!applied) return std::unexpected(applied.error());
      const std::set<std::string> asked(batch.begin(), batch.end());
      std::vector<std::string> got;
      for (const auto& path : *applied)
        if (asked.contains(path)) got.push_back(path);
      for (auto& [path, e] : side_->current(got)) new_base_[path] = e;
      report_.downloaded += got.size();
      tick(report_.downloaded);
    }
    for (const auto& path : big_files(downloads_, cloud_listing_.files)) {
      const Entry want = cloud_listing_.files.at(path);
      std::uint64_t offset = 0;
      while (offset < want.size) {
        auto part = cloud_.send("GET", cloud_.part_url(path, offset) + "&len=" + std::to_string(kMaxReadChunk), {}, {}, true);
        if (!part) return std::unexpected(part.error());
        const auto* exec = net::find_header(part->headers, "x-velk-exec");
        if (part->body.empty()) return std::unexpected(path + ": unvollständig");
        const std::uint64_t n = part->body.size();
        auto wrote = side_->write_chunk(path, offset, want.size, want.mtime, exec && *exec == "1", part->body);
        if (!wrote) return std::unexpected(path + ": " + wrote.error());
        offset += n;
      }
      new_base_[path] = want;
      ++report_.downloaded;
      tick(report_.downloaded);
    }
    return {};
  }

  std::expected<void, Error> do_local_deletes() {
    if (local_deletes_.empty()) return {};
    // Only what still stands as listed goes: a file edited since the scan stays and goes up next run.
    std::vector<std::string> still;
    const auto now = side_->current(local_deletes_);
    for (const auto& path : local_deletes_) {
      const auto it = now.find(path);
      const auto stands = it == now.end() ? std::nullopt : std::optional<Entry>(it->second);
      if (stands == entry_of(local_, base_, path)) still.push_back(path);
    }
    if (auto removed = side_->remove(still); !removed) return std::unexpected(removed.error());
    report_.deleted += still.size();
    tick(report_.downloaded + report_.deleted);
    return {};
  }

  std::expected<void, Error> do_uploads() {
    if (uploads_.empty()) return {};
    auto fresh = side_->scan();
    if (!fresh) return std::unexpected(fresh.error());
    const FileMap& now = fresh->listing.files;
    const auto done = [&] { return report_.uploaded + report_.downloaded + report_.deleted; };
    for (const auto& batch : tar_batches(uploads_, now)) {
      auto packed = side_->pack(batch);
      if (!packed) return std::unexpected(packed.error());
      for (auto& u : packed->unreadable) report_.unreadable.push_back(std::move(u));
      if (packed->entries.empty()) continue;
      auto sent = cloud_.send("POST", cloud_.url("upload"), std::move(packed->bytes), "application/x-tar", true);
      if (!sent) return std::unexpected(sent.error());
      for (const auto& [path, e] : packed->entries) new_base_[path] = e;
      report_.uploaded += packed->entries.size();
      tick(done());
    }
    for (const auto& path : big_files(uploads_, now)) {
      const Entry have = now.at(path);
      std::uint64_t offset = 0;
      bool unreadable = false;
      while (offset < have.size) {
        auto chunk = side_->read_chunk(path, offset);
        if (!chunk) {
          unreadable = true;
          break;
        }
        if (chunk->bytes.empty()) return std::unexpected(path + ": unvollständig");
        const auto address = cloud_.part_url(path, offset) + "&total=" + std::to_string(have.size) +
                             "&mtime=" + std::to_string(have.mtime) + "&exec=" + (chunk->executable ? "true" : "false");
        const std::uint64_t n = chunk->bytes.size();
        auto sent = cloud_.send("POST", address, std::move(chunk->bytes), "application/octet-stream", true);
        if (!sent) return std::unexpected(sent.error());
        offset += n;
      }
      if (unreadable) {
        report_.unreadable.push_back(path);
        continue;
      }
      // Changed while it was read: the cloud may hold a mix, so it goes again next run.
      if (stat_entry(path) == have) new_base_[path] = have;
      ++report_.uploaded;
      tick(done());
    }
    return {};
  }

  void clean_leftovers() {
    if (!leftovers_.empty()) (void)side_->remove(leftovers_);
  }

  const Root& root_;
  const std::filesystem::path& base_dir_;
  const SyncProgress& progress_;
  Cloud cloud_;
  std::unique_ptr<LocalSide> side_;
  SyncReport report_;
  FileMap base_;
  Listing local_;
  Listing cloud_listing_;
  FileMap new_base_;
  std::vector<std::string> leftovers_;
  std::vector<std::string> uploads_, downloads_, local_deletes_, cloud_deletes_;
  std::uint64_t total_ = 0;
};

}  // namespace

std::expected<SyncReport, std::string> run_cloud_sync(const Remote& remote, const Root& root,
                                                      const std::filesystem::path& base_dir, const SyncProgress& progress) {
  Run run(remote, root, base_dir, progress);
  return run.go();
}

std::string url_encode(std::string_view text) { return helpers::percent_encode(text); }

std::string base_key(std::string_view root_name) {
  std::string out;
  for (unsigned char c : root_name) {
    if ((c & 0xC0) == 0x80) continue;  // one "_" per character, not per byte
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    out += keep ? static_cast<char>(c) : '_';
  }
  return out;
}

FileMap load_base(const std::filesystem::path& base_dir, std::string_view root_name) {
  std::ifstream in(base_dir / (base_key(root_name) + ".json"), std::ios::binary);
  if (!in) return {};
  std::stringstream text;
  text << in.rdbuf();
  auto map = read_file_map(text.str());
  return map ? std::move(*map) : FileMap{};
}

bool save_base(const std::filesystem::path& base_dir, std::string_view root_name, const FileMap& base) {
  std::error_code ec;
  std::filesystem::create_directories(base_dir, ec);
  return util::write_atomic(base_dir / (base_key(root_name) + ".json"), write_file_map(base)).has_value();
}

}  // namespace velk::sync
