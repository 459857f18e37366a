#include "sync/engine.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>

#include <sys/stat.h>

#include "helpers/text.hpp"
#include "json/json.hpp"
#include "net/http_client.hpp"
#include "shared/digest.hpp"
#include "sync/chunks.hpp"
#include "sync/epoch.hpp"
#include "sync/merge.hpp"
#include "sync/parts.hpp"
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

bool same_stat(const Entry& a, const Entry& b) { return a.size == b.size && a.mtime == b.mtime; }

// A conflict name free on both sides: " (Cloud)", then " (Cloud 2)", " (Cloud 3)", ...
std::string free_conflict_name(std::string_view path, const Listing& local, const Listing& cloud) {
  const std::string first = conflict_name(path);
  for (int n = 1;; ++n) {
    std::string candidate = numbered_copy_name(first, n);
    if (!local.files.contains(candidate) && !cloud.files.contains(candidate)) return candidate;
  }
}

// The last agreed text of each file of a merging root: <key>.merged.json beside the base.
std::filesystem::path ancestors_file(const std::filesystem::path& base_dir, std::string_view root_name) {
  return base_dir / (base_key(root_name) + ".merged.json");
}

std::map<std::string, std::string> load_ancestors(const std::filesystem::path& base_dir, std::string_view root_name) {
  std::ifstream in(ancestors_file(base_dir, root_name), std::ios::binary);
  std::map<std::string, std::string> out;
  if (!in) return out;
  std::stringstream text;
  text << in.rdbuf();
  auto value = json::parse(text.str());
  if (!value || !value->is_object()) return out;
  for (const auto& [path, v] : value->items())
    if (v.is_string()) out[path] = v.get<std::string>();
  return out;
}

void save_ancestors(const std::filesystem::path& base_dir, std::string_view root_name,
                    const std::map<std::string, std::string>& texts) {
  std::error_code ec;
  std::filesystem::create_directories(base_dir, ec);
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [path, text] : texts) out[path] = text;
  (void)util::write_atomic(ancestors_file(base_dir, root_name), json::dump(out));
}

class Run {
 public:
  Run(const Remote& remote, const Root& root, const std::filesystem::path& base_dir, const SyncProgress& progress)
      : root_(root), base_dir_(base_dir), progress_(progress), cloud_(remote, root.name),
        side_(root.side ? root.side() : folder_side(root.files)), key_(base_key(root.name)) {
    report_.root = root.name;
  }

  std::expected<SyncReport, Error> go() {
    run_start_ = now_seconds();
    base_ = load_base(base_dir_, root_.name);
    auto old_tags = load_part_tags(base_dir_, key_);

    auto scan = side_->scan();
    if (!scan) return std::unexpected(scan.error());
    // A folder that vanished (an unmounted disk, a moved vault) is not a deletion of every file.
    if (scan->root_missing && !base_.empty()) return std::unexpected("folder missing: " + side_->where());
    local_ = std::move(scan->listing);
    // What earlier runs of this root left behind (a kill, a failed write) goes now: only files
    // that carry a tag on record, never a user's own file named like one.
    if (!old_tags.empty() && side_->clean_parts(old_tags) && save_part_tags(base_dir_, key_, {})) old_tags.clear();

    auto manifest = cloud_.send("GET", cloud_.url("manifest"));
    if (!manifest) return std::unexpected(manifest.error());
    auto listing = read_cloud_listing(manifest->body);
    if (!listing) return std::unexpected("manifest: " + listing.error());
    cloud_listing_ = std::move(listing->listing);
    for (auto& [path, why] : listing->bad) set_aside(path, "cloud entry: " + why);
    // Paths this root leaves out here are not its files, whatever the cloud lists.
    std::erase_if(cloud_listing_.files, [&](const auto& item) { return !is_included(root_.files, item.first); });
    plan_base_ = base_;
    for (const auto& path : set_aside_) {
      local_.files.erase(path);
      plan_base_.erase(path);
    }
    if (auto checked = check_contents(); !checked) return std::unexpected(checked.error());

    const auto steps = plan(local_, cloud_listing_, plan_base_);
    if (steps.empty()) {
      new_base_ = next_base(local_, plan_base_);
      for (const auto& path : set_aside_) keep_old_base(path);
      finish_base();
      if (!same_records(new_base_, base_)) save_base(base_dir_, root_.name, new_base_);
      keep_merge_ancestors();
      return report_;
    }
    // Files of this run appear from here on: its tag goes on record before the first of them, so
    // whatever a kill leaves behind is known as the sync's own.
    const std::string tag = new_part_tag();
    auto tags = old_tags;
    tags.push_back(tag);
    if (!save_part_tags(base_dir_, key_, tags)) return std::unexpected("sync state not writable: " + base_dir_.string());
    side_->set_part_tag(tag);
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
    finish_base();
    save_base(base_dir_, root_.name, new_base_);
    keep_merge_ancestors();
    if (!side_->left_parts()) save_part_tags(base_dir_, key_, old_tags);
    return report_;
  }

 private:
  // A path this run leaves alone: it keeps what the base knew of it, so the next run plans it
  // afresh instead of taking its absence from the base for news.
  void set_aside(const std::string& path, std::string why) {
    report_.skipped.emplace_back(path, std::move(why));
    set_aside_.insert(path);
    keep_old_base(path);
  }
  void keep_old_base(const std::string& path) {
    if (auto it = base_.find(path); it != base_.end()) new_base_[path] = it->second;
    else new_base_.erase(path);
  }

  // Where size and time agree but the content may not, the contents decide: a base entry written
  // within the same second as its run kept its digest, and both sides reaching the same size and
  // time from a known base can still hold two different edits.
  std::expected<void, Error> check_contents() {
    std::vector<std::string> here, there;
    std::set<std::string_view> all;
    for (const auto* map : {&local_.files, &cloud_listing_.files})
      for (const auto& [p, e] : *map) all.insert(p);
    for (auto p : all) {
      if (under(local_.held, p) || under(cloud_listing_.held, p)) continue;
      const auto l = local_.files.find(p);
      const auto r = cloud_listing_.files.find(p);
      const auto x = plan_base_.find(p);
      const bool has_l = l != local_.files.end(), has_r = r != cloud_listing_.files.end(), has_x = x != plan_base_.end();
      bool need_here = false, need_there = false;
      if (has_x && !x->second.sha256.empty()) {
        need_here = has_l && same_stat(l->second, x->second);
        need_there = has_r && same_stat(r->second, x->second);
      }
      if (has_l && has_r && has_x && same_stat(l->second, r->second) && !same_stat(l->second, x->second))
        need_here = need_there = true;
      if (need_here) here.emplace_back(p);
      if (need_there && r->second.size <= kBigFileThreshold) there.emplace_back(p);
    }
    for (auto& [path, e] : side_->digests(here))
      if (auto it = local_.files.find(path); it != local_.files.end() && same_stat(it->second, e)) it->second.sha256 = e.sha256;
    for (const auto& batch : tar_batches(there, cloud_listing_.files)) {
      auto tar = cloud_.download(batch);
      if (!tar) return std::unexpected(tar.error());
      auto files = read_tar_files(*tar);
      if (!files) return std::unexpected(files.error());
      for (const auto& path : batch) {
        auto got = files->find(path);
        auto it = cloud_listing_.files.find(path);
        if (got != files->end() && got->second.size() == it->second.size) it->second.sha256 = shared::sha256_hex(got->second);
      }
    }
    return {};
  }

  // Paths without a step stand equal on both sides: they start the new base. Everything that
  // moves in this run joins it only once it really moved.
  void agreed_base(const std::vector<SyncStep>& steps) {
    std::set<std::string_view> stepped;
    for (const auto& s : steps) stepped.insert(s.path);
    std::set<std::string_view> all;
    for (const auto* map : {&local_.files, &cloud_listing_.files, &plan_base_})
      for (const auto& [p, e] : *map) all.insert(p);
    for (auto p : all) {
      if (stepped.contains(p)) continue;
      const auto l = entry_of(local_, plan_base_, p);
      const auto r = entry_of(cloud_listing_, plan_base_, p);
      if (l && r && *l == *r) new_base_[std::string(p)] = l->sha256.empty() ? *r : *l;
    }
  }

  // Digests for the entries recorded close to this run; older ones no longer need them.
  void finish_base() {
    std::vector<std::string> need;
    for (auto& [path, e] : new_base_) {
      if (e.mtime < run_start_ - kRacySeconds) e.sha256.clear();
      else if (e.sha256.empty() && e.size <= kMaxReadChunk) need.push_back(path);
    }
    if (need.empty()) return;
    for (auto& [path, e] : side_->digests(need))
      if (auto it = new_base_.find(path); it != new_base_.end() && same_stat(it->second, e)) it->second.sha256 = e.sha256;
  }

  // The merged copy of each file of a heartbeat root as both sides last agreed on it: the next
  // merge tells from it which side changed a field.
  void keep_merge_ancestors() {
    if (root_.rule != ConflictRule::MergeHeartbeats) return;
    auto ancestors = load_ancestors(base_dir_, root_.name);
    std::map<std::string, std::string> kept;
    std::vector<std::string> paths;
    for (const auto& [path, e] : new_base_) paths.push_back(path);
    auto packed = side_->pack(paths);
    if (!packed) return;
    auto files = read_tar_files(packed->bytes);
    if (!files) return;
    for (const auto& [path, e] : new_base_) {
      const auto got = files->find(path);
      const auto at = packed->entries.find(path);
      if (got != files->end() && at != packed->entries.end() && same_stat(at->second, e)) kept[path] = got->second;
      else if (auto old = ancestors.find(path); old != ancestors.end()) kept[path] = old->second;
    }
    if (kept != ancestors) save_ancestors(base_dir_, root_.name, kept);
  }

  ConflictRule effective_rule() const {
    // Without a base nobody knows which side is newer: keep both rather than overwrite the cloud.
    if (base_.empty() && root_.rule == ConflictRule::LocalWins) return ConflictRule::CloudCopy;
    return root_.rule;
  }
  bool copies_allowed() const {
    const auto rule = effective_rule();
    return rule == ConflictRule::CloudCopy || rule == ConflictRule::LocalWins;
  }

  // What the plan saw at a path, for the check before the cloud's version replaces it. Roots that
  // merge or take the newer side leave a path that changed meanwhile to the next run's rule.
  Expect expect_at(const std::string& path) const {
    Expect e;
    if (under(local_.held, path)) return e;
    if (auto it = local_.files.find(path); it != local_.files.end()) {
      e.kind = Expect::Kind::file;
      e.stamp = side_->stamp_of(path, it->second);
    } else {
      e.kind = Expect::Kind::absent;
    }
    if (copies_allowed()) e.conflict_name = free_conflict_name(path, local_, cloud_listing_);
    return e;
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

  // Writes one file of the run's own making; the path where it landed, or none when the check
  // kept the local file.
  std::expected<std::optional<std::string>, Error> write_local(const std::string& path, const std::string& contents,
                                                               std::int64_t mtime, Expect expect) {
    auto applied = side_->unpack(single_file_tar(path, contents, mtime),
                                 [&](const std::string& p) -> std::optional<Expect> {
                                   if (p != path) return std::nullopt;
                                   return expect;
                                 });
    if (!applied) return std::unexpected(path + ": " + applied.error());
    if (!applied->written.empty()) return std::optional<std::string>(path);
    if (!applied->kept.empty() && !applied->kept.front().second.empty())
      return std::optional<std::string>(applied->kept.front().second);
    if (!applied->skipped.empty()) return std::unexpected(path + ": " + applied->skipped.front().second);
    return std::optional<std::string>();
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
    const auto l = entry_of(local_, plan_base_, path);
    const auto r = entry_of(cloud_listing_, plan_base_, path);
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
          Expect fresh;
          fresh.kind = Expect::Kind::absent;
          fresh.conflict_name = free_conflict_name(path, local_, cloud_listing_);
          auto wrote = write_local(fresh.conflict_name, **copy, r ? r->mtime : 0, fresh);
          if (!wrote) return std::unexpected(wrote.error());
          if (*wrote) {
            report_.conflict_copies.push_back(**wrote);
            uploads_.push_back(**wrote);
          }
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
        if (ours && *theirs) {
          if (root_.rule == ConflictRule::MergeChats) {
            merged = merge_chat(*ours, **theirs);
          } else {
            const auto ancestors = load_ancestors(base_dir_, root_.name);
            const auto a = ancestors.find(path);
            std::vector<std::string> notes;
            merged = merge_heartbeat(*ours, **theirs,
                                     a == ancestors.end() ? std::nullopt : std::optional<std::string_view>(a->second), &notes);
            for (auto& n : notes) report_.notes.push_back(path + ": " + n);
          }
        }
        if (merged) {
          // Written only over the version that was merged; an edit made meanwhile stays and the
          // next run merges again.
          auto wrote = write_local(path, *merged, now_seconds(), expect_at(path));
          if (!wrote) return std::unexpected(wrote.error());
          if (!*wrote) {
            set_aside(path, "changed here during the run");
            return {};
          }
        }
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

  // A download that found the local file changed since the plan: the local edit stays. With a
  // conflict copy both versions go up in this run; without one the next run resolves the path.
  void kept_local(const std::string& path, const std::string& copy) {
    if (copy.empty()) {
      set_aside(path, "changed here during the run");
      return;
    }
    ++report_.conflicts;
    report_.conflict_copies.push_back(copy);
    uploads_.push_back(copy);
    uploads_.push_back(path);
    keep_old_base(path);
  }

  std::expected<void, Error> do_downloads() {
    for (const auto& batch : tar_batches(downloads_, cloud_listing_.files)) {
      auto tar = cloud_.download(batch);
      if (!tar) return std::unexpected(tar.error());
      const std::set<std::string> asked(batch.begin(), batch.end());
      auto applied = side_->unpack(*tar, [&](const std::string& path) -> std::optional<Expect> {
        if (!asked.contains(path)) return std::nullopt;
        return expect_at(path);
      });
      if (!applied) return std::unexpected(applied.error());
      std::set<std::string> settled;
      for (const auto& [path, e] : side_->current(applied->written)) new_base_[path] = e;
      for (const auto& path : applied->written) settled.insert(path);
      for (const auto& [path, copy] : applied->kept) {
        kept_local(path, copy);
        settled.insert(path);
      }
      for (const auto& [path, why] : applied->skipped) {
        if (!asked.contains(path)) {
          report_.skipped.emplace_back(path, why);  // sent without being asked for: not written
          continue;
        }
        set_aside(path, why);
        settled.insert(path);
      }
      // Asked for but not in the answer: as it was, for the next run.
      for (const auto& path : batch)
        if (!settled.contains(path)) keep_old_base(path);
      report_.downloaded += applied->written.size();
      tick(report_.downloaded);
    }
    for (const auto& path : big_files(downloads_, cloud_listing_.files)) {
      auto placed = download_in_parts(path);
      if (!placed) return std::unexpected(placed.error());
      ++report_.downloaded;
      tick(report_.downloaded);
    }
    return {};
  }

  // One big file in 32 MiB parts. A failure of this file's own (its folder busy with another
  // transfer, a write that fails) sets it aside; a failing cloud ends the run.
  std::expected<void, Error> download_in_parts(const std::string& path) {
    const Entry want = cloud_listing_.files.at(path);
    auto transfer = side_->begin_download(path, want.size, expect_at(path));
    if (!transfer) {
      set_aside(path, transfer.error());
      return {};
    }
    std::uint64_t offset = 0;
    while (true) {
      auto part = cloud_.send("GET", cloud_.part_url(path, offset) + "&len=" + std::to_string(kMaxReadChunk), {}, {}, true);
      if (!part) return std::unexpected(part.error());
      const auto* exec = net::find_header(part->headers, "x-velk-exec");
      if (part->body.empty() && offset < want.size) return std::unexpected(path + ": unvollständig");
      const std::uint64_t n = part->body.size();
      auto wrote = (*transfer)->write(offset, want.mtime, exec && *exec == "1", part->body);
      if (!wrote) {
        set_aside(path, wrote.error());
        return {};
      }
      offset += n;
      if (!*wrote) continue;
      if ((*wrote)->how == Placement::How::replaced) new_base_[path] = want;
      else kept_local(path, (*wrote)->copy);
      return {};
    }
  }

  std::expected<void, Error> do_local_deletes() {
    if (local_deletes_.empty()) return {};
    // Only what still stands as listed goes: a file edited since the scan stays and goes up next run.
    std::vector<std::string> still;
    const auto now = side_->current(local_deletes_);
    for (const auto& path : local_deletes_) {
      const auto it = now.find(path);
      const auto stands = it == now.end() ? std::nullopt : std::optional<Entry>(it->second);
      const auto listed = entry_of(local_, plan_base_, path);
      // Where the side knows them, inode and nanoseconds tell an edit within the same second.
      const bool finer = stands && listed && stands->seen_ns != 0 && listed->seen_ns != 0;
      if (stands && listed && same_stat(*stands, *listed) &&
          (!finer || (stands->ino == listed->ino && stands->seen_ns == listed->seen_ns)))
        still.push_back(path);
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
      if (auto stands = stat_entry(path); stands && same_stat(*stands, have)) new_base_[path] = have;
      ++report_.uploaded;
      tick(done());
    }
    return {};
  }

  const Root& root_;
  const std::filesystem::path& base_dir_;
  const SyncProgress& progress_;
  Cloud cloud_;
  std::unique_ptr<LocalSide> side_;
  std::string key_;
  std::int64_t run_start_ = 0;
  SyncReport report_;
  FileMap base_;       // as the last run left it
  FileMap plan_base_;  // the same without the paths set aside
  Listing local_;
  Listing cloud_listing_;
  FileMap new_base_;
  std::set<std::string> set_aside_;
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
