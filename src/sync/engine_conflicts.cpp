// A sync run's paths changed on both sides: each root's rule, conflict copies, merges.
#include <algorithm>
#include <optional>
#include <string>

#include "sync/engine_run.hpp"
#include "sync/merge.hpp"
#include "sync/reasons.hpp"
#include "sync/tar.hpp"

namespace velk::sync::detail {

std::expected<std::optional<std::string>, Error> Run::cloud_copy_of(const std::string& path) {
  auto tar = cloud_.download({path});
  if (!tar) return std::unexpected(tar.error());
  auto files = read_tar_files(*tar);
  if (!files) return std::unexpected(files.error());
  auto it = files->find(path);
  if (it == files->end()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(it->second));
}

std::expected<std::optional<std::string>, Error> Run::write_local(const std::string& path, const std::string& contents,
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

std::expected<std::optional<std::string>, Error> Run::write_copy(const std::string& path, std::string bytes,
                                                                 std::int64_t mtime, std::string_view mark,
                                                                 const std::string& name, Expect expect) {
  if (root_.own_copy)
    if (auto own = root_.own_copy(bytes, mark); own && !own->name.empty() && own->name.find('/') == std::string::npos) {
      const auto slash = path.rfind('/');
      // A name of its own: what stands there meanwhile is not this copy's to move aside.
      expect.conflict_name.clear();
      return write_local((slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + own->name,
                         own->bytes, mtime, expect);
    }
  return write_local(name, bytes, mtime, expect);
}

std::expected<std::optional<std::string>, Error> Run::cloud_big_copy_of(const std::string& path, const Entry& want) {
  std::string bytes;
  auto end = cloud_.read_parts(path, want, [&](std::uint64_t, std::string_view part, bool) {
    bytes.append(part);
    return true;
  });
  if (!end) return std::unexpected(end.error());
  if (end->kind == PartsEnd::Kind::complete) return std::optional<std::string>(std::move(bytes));
  set_aside(path, std::string(end->kind == PartsEnd::Kind::missing ? reason::no_parts : reason::changed_in_cloud));
  return std::optional<std::string>();
}

std::optional<std::string> Run::local_contents(const std::string& path) {
  if (auto packed = side_->pack({path}); packed)
    if (auto files = read_tar_files(packed->bytes); files)
      if (auto it = files->find(path); it != files->end()) return std::move(it->second);
  return std::nullopt;
}

std::optional<Entry> Run::stat_entry(const std::string& path) {
  auto now = side_->current({path});
  if (auto it = now.find(path); it != now.end()) return it->second;
  return std::nullopt;
}

void Run::restamp_over(const std::string& path, const std::optional<Entry>& l, const std::optional<Entry>& r) {
  if (!l || !r || !same_stat(*l, *r)) return;
  adopt_mtime(path, std::max(now_seconds(), l->mtime + 1));
}

std::expected<bool, Error> Run::keep_dropped(const std::string& path, const Entry& l) {
  const auto ours = local_contents(path);
  if (!ours) return true;  // gone since the scan: nothing to keep
  Expect fresh;
  fresh.kind = Expect::Kind::absent;
  auto wrote = write_copy(path, *ours, l.mtime, " (Local)", free_local_name(path, local_, cloud_listing_), fresh);
  if (!wrote) return std::unexpected(wrote.error());
  if (!*wrote) return false;
  note_copy(**wrote, path, true);
  uploads_.push_back(**wrote);
  return true;
}

std::expected<void, Error> Run::keep_both(const std::string& path, const std::optional<Entry>& l, const std::optional<Entry>& r) {
  Expect fresh;
  fresh.kind = Expect::Kind::absent;
  fresh.conflict_name = free_conflict_name(path, local_, cloud_listing_);
  std::optional<std::string> wrote;
  // (A root that checks its files reads the cloud's version whole, as one that makes copies of
  // their own does.)
  if (r && r->size > kBigFileThreshold && !root_.own_copy && !root_.damage) {
    auto copy = copy_in_parts(path, *r, fresh);
    if (!copy) return std::unexpected(copy.error());
    if (!*copy) return {};
    wrote = **copy;
  } else {
    auto copy = r && r->size > kBigFileThreshold ? cloud_big_copy_of(path, *r) : cloud_copy_of(path);
    if (!copy) return std::unexpected(copy.error());
    // A big one whose parts did not come as one version waits for the next run.
    if (!*copy && set_aside_.contains(path)) return {};
    // The same bytes on both sides (two devices made the same file): one copy is enough.
    if (*copy && r && local_contents(path) == **copy && adopt_mtime(path, r->mtime)) {
      new_base_[path] = *r;
      return {};
    }
    // No copy of a version that does not read: this computer's, which does, stays and goes up.
    if (*copy)
      if (auto why = damage_of(path, **copy)) {
        name_damaged(path, true, std::move(*why));
        restamp_over(path, l, r);
        uploads_.push_back(path);
        return {};
      }
    if (*copy) {
      auto placed = write_copy(path, std::move(**copy), r ? r->mtime : 0, " (Cloud)", fresh.conflict_name, fresh);
      if (!placed) return std::unexpected(placed.error());
      if (!*placed) {
        set_aside(path, std::string(reason::conflict_copy_not_written));
        return {};
      }
      wrote = *placed;
    }
  }
  if (wrote) {
    note_copy(*wrote, path, false);
    uploads_.push_back(*wrote);
  }
  restamp_over(path, l, r);
  uploads_.push_back(path);
  return {};
}

std::expected<std::optional<std::string>, Error> Run::copy_in_parts(const std::string& path, const Entry& want,
                                                                    const Expect& fresh) {
  auto transfer = side_->begin_download(fresh.conflict_name, want.size, fresh);
  if (!transfer) {
    set_aside(path, transfer.error());
    return std::nullopt;
  }
  std::optional<Placement> placed;
  std::string failure;
  auto end = cloud_.read_parts(path, want, [&](std::uint64_t offset, std::string_view bytes, bool executable) {
    auto written = (*transfer)->write(offset, want.mtime, executable, bytes);
    if (!written) failure = written.error();
    else if (*written) placed = std::move(**written);
    return written.has_value();
  });
  if (!end) return std::unexpected(end.error());
  switch (end->kind) {
    case PartsEnd::Kind::complete:
      if (placed && placed->how == Placement::How::replaced) return std::optional<std::string>(fresh.conflict_name);
      if (placed && !placed->copy.empty()) return std::optional<std::string>(placed->copy);
      set_aside(path, std::string(reason::conflict_copy_not_written));
      break;
    case PartsEnd::Kind::stopped: set_aside(path, failure); break;
    case PartsEnd::Kind::missing:
      set_aside(path, std::string(reason::no_parts));
      break;
    case PartsEnd::Kind::changed:
      set_aside(path, std::string(reason::changed_in_cloud));
      break;
  }
  return std::nullopt;
}

std::expected<void, Error> Run::resolve_conflict(const std::string& path) {
  // A version here that does not read goes nowhere; the cloud's good copy takes its place only
  // once its bytes are kept (mend_found).
  if (root_.damage)
    if (const auto ours = local_contents(path))
      if (auto why = damage_of(path, *ours)) return mend_found(path, *ours, seen_at(path, local_), std::move(*why));
  count_conflict(path);
  const auto l = entry_of(local_, plan_base_, path);
  const auto r = entry_of(cloud_listing_, plan_base_, path);
  switch (effective_rule()) {
    case ConflictRule::LocalWins:
      restamp_over(path, l, r);
      uploads_.push_back(path);
      return {};
    case ConflictRule::NewerWins:
      if (r && (!l || r->mtime > l->mtime)) {
        // The cloud's later version is looked at before this computer's is set aside for it.
        if (root_.damage) {
          auto theirs = r->size > kBigFileThreshold ? cloud_big_copy_of(path, *r) : cloud_copy_of(path);
          if (!theirs) return std::unexpected(theirs.error());
          if (!*theirs && set_aside_.contains(path)) return {};
          if (*theirs)
            if (auto why = damage_of(path, **theirs)) {
              // It does not read: this computer's version, which does, stays and goes up.
              if (!l) {
                leave_damaged(path, true, std::move(*why));
                return {};
              }
              name_damaged(path, true, std::move(*why));
              uploads_.push_back(path);
              return {};
            }
        }
        // A device whose clock runs ahead wins by time alone: the change it overrides stays.
        if (l) {
          auto kept = keep_dropped(path, *l);
          if (!kept) return std::unexpected(kept.error());
          if (!*kept) {
            set_aside(path, std::string(reason::local_not_kept));
            return {};
          }
        }
        downloads_.push_back(path);
        return {};
      }
      // This version is newer by its time, or a tie says nothing about which is: the cloud's
      // version stays beside it either way. A device whose clock runs ahead wins by time alone, so
      // what it replaces may well be the later change.
      return keep_both(path, l, r);
    case ConflictRule::CloudCopy:
      return keep_both(path, l, r);
    case ConflictRule::MergeChats:
    case ConflictRule::MergeHeartbeats: {
      auto theirs = cloud_copy_of(path);
      if (!theirs) return std::unexpected(theirs.error());
      // A cloud version that does not read is merged into nothing: this computer's goes up, as it
      // does after any merge that gives no result.
      if (*theirs)
        if (auto why = damage_of(path, **theirs)) {
          name_damaged(path, true, std::move(*why));
          uploads_.push_back(path);
          return {};
        }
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
          set_aside(path, std::string(reason::changed_here));
          return {};
        }
      }
      uploads_.push_back(path);
      return {};
    }
  }
  return {};
}
}  // namespace velk::sync::detail
