// A sync run's paths whose store runs on its fallback (Root::marked), and the versions here the run
// finds damaged: the cloud's good copy is fetched and takes the path; nothing of what stood here
// goes over it.
#include <algorithm>

#include "sync/engine_run.hpp"
#include "sync/merge.hpp"
#include "sync/reasons.hpp"

namespace velk::sync::detail {

void Run::take_out_marked() {
  for (const auto& path : root_.marked) {
    if (set_aside_.contains(path) || !is_included(root_.files, path)) continue;
    Marked m;
    m.path = path;
    if (auto it = local_.files.find(path); it != local_.files.end()) m.here = it->second;
    if (auto it = cloud_listing_.files.find(path); it != cloud_listing_.files.end()) m.there = it->second;
    local_.files.erase(path);
    cloud_listing_.files.erase(path);
    plan_base_.erase(path);
    marked_.push_back(std::move(m));
  }
}

std::expected<void, Error> Run::settle_marked() {
  for (const auto& m : marked_) {
    const std::string& path = m.path;
    const auto ours = m.here ? local_contents(path) : std::nullopt;
    const bool ours_reads = ours && !damage_of(path, *ours);
    if (!m.there) {
      // The cloud holds no version: this computer's, when it reads, is all there is of the file.
      if (ours_reads) uploads_.push_back(path);
      else keep_old_base(path);
      if (ours && !ours_reads) name_damaged(path, false, *damage_of(path, *ours));
      if (ours_reads || !m.here) report_.mended.push_back(path);
      continue;
    }
    // (A store's record is never this big; one that is waits, unchecked, for the user.)
    if (m.there->size > kBigFileThreshold) {
      set_aside(path, std::string(reason::not_placed));
      continue;
    }
    auto theirs = cloud_copy_of(path);
    if (!theirs) return std::unexpected(theirs.error());
    if (!*theirs) {
      set_aside(path, std::string(reason::not_placed));
      continue;
    }
    if (auto why = damage_of(path, **theirs)) {
      // No good copy anywhere yet: both stay as they are, and the mark with them.
      name_damaged(path, true, std::move(*why));
      if (ours && !ours_reads) name_damaged(path, false, *damage_of(path, *ours));
      keep_old_base(path);
      continue;
    }
    std::string bytes = std::move(**theirs);
    std::int64_t mtime = m.there->mtime;
    bool send = false;
    // What was made here on the fallback joins the good copy; with no ancestor nothing of the
    // cloud's counts as deleted here.
    if (ours_reads && *ours != bytes) {
      std::optional<std::string> merged;
      if (root_.rule == ConflictRule::MergeHeartbeats) merged = merge_heartbeat(*ours, bytes);
      else if (root_.rule == ConflictRule::MergeChats) merged = merge_chat(*ours, bytes);
      if (merged && *merged != bytes) {
        bytes = std::move(*merged);
        mtime = now_seconds();
        send = true;
      }
    }
    // Written only over what the scan saw: a change made meanwhile waits for the next run.
    Expect expect;
    if (m.here) {
      expect.kind = Expect::Kind::file;
      expect.stamp = side_->stamp_of(path, *m.here);
    } else {
      expect.kind = Expect::Kind::absent;
    }
    auto placed = put_good_copy(path, bytes, mtime, *m.there, expect, send);
    if (!placed) return std::unexpected(placed.error());
    if (*placed) report_.mended.push_back(path);
  }
  return {};
}

std::expected<bool, Error> Run::put_good_copy(const std::string& path, const std::string& bytes, std::int64_t mtime,
                                              const Entry& there, const Expect& expect, bool send) {
  auto wrote = write_local(path, bytes, mtime, expect);
  if (!wrote) return std::unexpected(wrote.error());
  if (!*wrote || **wrote != path) {
    set_aside(path, std::string(reason::changed_here));
    return false;
  }
  ++report_.downloaded;
  if (send) uploads_.push_back(path);
  else new_base_[path] = there;
  return true;
}

Expect Run::seen_at(const std::string& path, const Listing& listing) const {
  Expect e;
  if (under(listing.held, path)) return e;
  if (auto it = listing.files.find(path); it != listing.files.end()) {
    e.kind = Expect::Kind::file;
    e.stamp = side_->stamp_of(path, it->second);
  }
  return e;
}

std::expected<void, Error> Run::mend_found(const std::string& path, std::string_view ours, const Expect& expect,
                                           std::string why) {
  // Left as it is first: whatever ends the mending (a cloud that fails, no good copy there) leaves
  // it named and out of this run.
  leave_damaged(path, false, why);
  const auto there = cloud_listing_.files.find(path);
  if (!root_.keep_damaged || expect.kind != Expect::Kind::file || expect.stamp.empty() ||
      under(cloud_listing_.held, path) || there == cloud_listing_.files.end() || there->second.size > kBigFileThreshold)
    return {};
  const Entry want = there->second;
  auto theirs = cloud_copy_of(path);
  if (!theirs) return std::unexpected(theirs.error());
  // Replaced in the cloud since its listing: the next run looks at the version it lists then.
  if (!*theirs || (*theirs)->size() != want.size) return {};
  if (auto bad = damage_of(path, **theirs)) {
    name_damaged(path, true, std::move(*bad));
    return {};
  }
  if (!root_.keep_damaged(path, ours, why)) return {};
  // Kept and told by the store's keeper: from here on it is a marked path put right.
  std::erase(report_.damaged, Damaged{path, false, why});
  set_aside_.erase(path);
  auto placed = put_good_copy(path, **theirs, want.mtime, want, expect, false);
  if (!placed) return std::unexpected(placed.error());
  if (*placed) report_.mended.push_back(path);
  return {};
}

}  // namespace velk::sync::detail
