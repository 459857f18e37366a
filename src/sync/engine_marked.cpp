// A sync run's paths whose store runs on its fallback (Root::marked): the cloud's good copy is
// fetched and takes the path; nothing of the fallback goes over it.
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
    auto wrote = write_local(path, bytes, mtime, expect);
    if (!wrote) return std::unexpected(wrote.error());
    if (!*wrote || **wrote != path) {
      set_aside(path, std::string(reason::changed_here));
      continue;
    }
    ++report_.downloaded;
    if (send) {
      uploads_.push_back(path);
    } else {
      Entry placed = *m.there;
      new_base_[path] = std::move(placed);
    }
    report_.mended.push_back(path);
  }
  return {};
}

}  // namespace velk::sync::detail
