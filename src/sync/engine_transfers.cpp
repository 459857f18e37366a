// A sync run's contents compared by digest and its files moved: tar batches, parts, deletions.
#include <algorithm>
#include <utility>
#include <vector>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "shared/digest.hpp"
#include "sync/chunks.hpp"
#include "sync/engine_run.hpp"
#include "sync/reasons.hpp"
#include "sync/tar.hpp"

namespace velk::sync::detail {

// Puts digests into both listings where the stat alone cannot tell whether contents are equal.
// Local files are hashed first, then the cloud's: small files from tar batches, big ones in parts.
// A big file found changed in the cloud during this gets its listing entry replaced or erased, so
// later steps must read the listing afresh.
std::expected<void, Error> Run::check_contents() {
  std::vector<std::string> here, there;
  // The views borrow the keys of the two maps. cloud_digest_in_parts can erase an entry further
  // down, which works because this set is not read after the loop; the paths kept for later are
  // copied into strings.
  std::set<std::string_view> all;
  for (const auto* map : {&local_.files, &cloud_listing_.files})
    for (const auto& [p, e] : *map) all.insert(p);
  for (auto p : all) {
    if (under(local_.held, p) || under(cloud_listing_.held, p)) continue;
    const auto l = local_.files.find(p);
    const auto r = cloud_listing_.files.find(p);
    const auto x = plan_base_.find(p);
    const bool has_l = l != local_.files.end(), has_r = r != cloud_listing_.files.end(), has_x = x != plan_base_.end();
    // An edit can leave the stat as the base has it, and then only the digest shows it. A base
    // without a digest offers nothing to compare with, so hashing would be wasted.
    bool need_here = has_x && !x->second.sha256.empty() && has_l && same_stat(l->second, x->second);
    bool need_there = false;
    // Both sides have the same stat, but the base does not vouch for it. A file that two devices
    // created alike before the first sync, for example, has no base, and only the contents tell
    // whether it is one file or a conflict.
    if (has_l && has_r && same_stat(l->second, r->second) && (!has_x || !same_stat(l->second, x->second)))
      need_here = need_there = true;
    if (need_here) here.emplace_back(p);
    // A cloud that names its versions' digests needs no copy fetched to be compared.
    if (need_there && r->second.sha256.empty()) there.emplace_back(p);
  }
  // The digest counts only if the file still has the stat it was listed with. One that changed in
  // between keeps its listed entry, without a digest of newer content.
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
      // A body of another length than listed belongs to another version, so its digest is not
      // attached. Such a path, like one the answer leaves out, stays without a digest.
      if (got != files->end() && got->second.size() == it->second.size) it->second.sha256 = shared::sha256_hex(got->second);
    }
  }
  for (const auto& path : big_files(there, cloud_listing_.files))
    if (auto read = cloud_digest_in_parts(path); !read) return read;
  return {};
}

// Hashes the cloud's version of one big file as the parts arrive, without keeping them. Only a
// failed transfer is an error; a version that is missing or has changed is settled in the switch
// and the run goes on. The path must be in the cloud's listing, since at throws otherwise.
std::expected<void, Error> Run::cloud_digest_in_parts(const std::string& path) {
  const Entry want = cloud_listing_.files.at(path);
  shared::Sha256Stream hash;
  auto end = cloud_.read_parts(path, want, [&](std::uint64_t, std::string_view bytes, bool) {
    hash.update(bytes);
    return true;
  });
  if (!end) return std::unexpected(end.error());
  switch (end->kind) {
    case PartsEnd::Kind::complete: cloud_listing_.files[path].sha256 = hash.hex(); break;
    case PartsEnd::Kind::missing:
      set_aside(path, std::string(reason::no_parts));
      break;
    case PartsEnd::Kind::changed:
      // The listing takes over the version the cloud has now, or drops the path if there is none.
      // That version is not read in its turn here.
      if (end->now) cloud_listing_.files[path] = *end->now;
      else cloud_listing_.files.erase(path);
      break;
    // The callback above returns true for each piece, so it never asks for a stop itself.
    case PartsEnd::Kind::stopped: break;
  }
  return {};
}

// Settles a download that met a changed local file. Without a copy name the path is just set
// aside. With one, both names go up: n.md kept beside "n (Cloud).md" adds these two to uploads_.
// do_uploads must therefore run after the downloads, and the entry it records for the path then
// replaces the old base.
void Run::kept_local(const std::string& path, const std::string& copy, bool local_copy) {
  if (copy.empty()) {
    set_aside(path, std::string(reason::changed_here));
    return;
  }
  note_copy(copy, path, local_copy);
  uploads_.push_back(copy);
  uploads_.push_back(path);
  keep_old_base(path);
}

// Fetches the small files in tar batches, then the big ones singly. Within a batch, settled
// collects the paths that have an outcome, and the asked paths left over keep their old base.
// Conflicts add to uploads_ through kept_local.
std::expected<void, Error> Run::do_downloads() {
  for (const auto& batch : tar_batches(downloads_, cloud_listing_.files)) {
    auto tar = cloud_.download(batch);
    if (!tar) return std::unexpected(tar.error());
    std::set<std::string> asked(batch.begin(), batch.end());
    // The cloud's versions that do not read as what they are stay out of the root.
    std::set<std::string> refused;
    if (root_.damage) {
      auto files = read_tar_files(*tar);
      if (!files) return std::unexpected(files.error());
      for (const auto& [path, bytes] : *files)
        if (asked.contains(path))
          if (auto why = damage_of(path, bytes)) {
            leave_damaged(path, true, std::move(*why));
            refused.insert(path);
            // unpack's callback answers nullopt for a path no longer in asked, which is what keeps
            // the damaged version from being written. The check therefore has to finish before
            // unpack starts.
            asked.erase(path);
          }
    }
    auto applied = side_->unpack(*tar, [&](const std::string& path) -> std::optional<Expect> {
      if (!asked.contains(path)) return std::nullopt;
      return expect_at(path);
    });
    if (!applied) return std::unexpected(applied.error());
    std::set<std::string> settled;
    for (auto& [path, e] : side_->current(applied->written)) {
      e.version = cloud_version(path, e);
      new_base_[path] = std::move(e);
    }
    // Taken from written and not from current's answer, so a file that was placed does not fall
    // through to keep_old_base below even if current does not name it.
    for (const auto& path : applied->written) settled.insert(path);
    for (const auto& [path, copy] : applied->kept) {
      kept_local(path, copy, std::ranges::find(applied->local_copies, copy) != applied->local_copies.end());
      settled.insert(path);
    }
    settled.insert(refused.begin(), refused.end());
    for (const auto& [path, why] : applied->skipped) {
      // A refused path also got nullopt from the callback and can turn up here as skipped;
      // leave_damaged has dealt with it already.
      if (refused.contains(path)) continue;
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
    // A damage check needs the whole content before anything is placed, so such a root takes the
    // way that holds the file in memory. Other roots write each part as it arrives.
    auto placed = root_.damage ? download_checked(path) : download_in_parts(path);
    if (!placed) return std::unexpected(placed.error());
    if (!*placed) continue;
    ++report_.downloaded;
    tick(report_.downloaded);
  }
  return {};
}

// Returns true when the file was placed or kept_local settled it, false when the path was set
// aside, and an error when the transfer failed. A version that changes midway is fetched anew: if
// kPartRestarts were 2, there would be up to three attempts.
std::expected<bool, Error> Run::download_in_parts(const std::string& path) {
  for (int attempt = 0; attempt <= kPartRestarts; ++attempt) {
    const auto listed = cloud_listing_.files.find(path);
    // After a change the path may have left the listing or shrunk to the threshold or below. It is
    // then set aside as changed in the cloud, just as when the attempts run out.
    if (listed == cloud_listing_.files.end() || listed->second.size <= kBigFileThreshold) break;
    const Entry want = listed->second;
    // Dropped at the end of each attempt, with its part file.
    auto transfer = side_->begin_download(path, want.size, expect_at(path));
    if (!transfer) {
      set_aside(path, transfer.error());
      return false;
    }
    shared::Sha256Stream hash;
    std::optional<Placement> placed;
    std::string failure;
    auto end = cloud_.read_parts(path, want, [&](std::uint64_t offset, std::string_view bytes, bool executable) {
      auto wrote = (*transfer)->write(offset, want.mtime, executable, bytes);
      if (!wrote) {
        failure = wrote.error();
        // Stops read_parts, which then ends as stopped; failure carries the reason to that case.
        return false;
      }
      hash.update(bytes);
      if (*wrote) placed = std::move(**wrote);
      return true;
    });
    if (!end) return std::unexpected(end.error());
    switch (end->kind) {
      case PartsEnd::Kind::complete:
        // All parts were read, yet no write reported a placement, so there is nothing a base entry
        // could describe.
        if (!placed) {
          set_aside(path, std::string(reason::not_placed));
          return false;
        }
        if (placed->how == Placement::How::replaced) {
          Entry got = want;
          // The hash ran over the same bytes that were written, so the file need not be read again
          // for its base entry.
          got.sha256 = hash.hex();
          new_base_[path] = got;
        } else {
          kept_local(path, placed->copy, placed->local_copy);
        }
        return true;
      case PartsEnd::Kind::stopped: set_aside(path, failure); return false;
      case PartsEnd::Kind::missing:
        set_aside(path, std::string(reason::no_parts));
        return false;
      case PartsEnd::Kind::changed:
        // The next attempt looks the path up again and so fetches this newer version, with a new
        // hash and a new part file.
        if (end->now) cloud_listing_.files[path] = *end->now;
        else cloud_listing_.files.erase(path);
        break;
    }
  }
  set_aside(path, std::string(reason::changed_in_cloud));
  return false;
}

// Takes one big file whole into memory, checks it, and places it through unpack as a tar of one
// file, so local changes are met as in a batch. Unlike download_in_parts, a local file kept
// without a copy counts as false, so it is not added to the downloads.
std::expected<bool, Error> Run::download_checked(const std::string& path) {
  const auto listed = cloud_listing_.files.find(path);
  if (listed == cloud_listing_.files.end()) return false;
  const Entry want = listed->second;
  auto bytes = cloud_big_copy_of(path, want);
  if (!bytes) return std::unexpected(bytes.error());
  if (!*bytes) return false;
  if (auto why = damage_of(path, **bytes)) {
    leave_damaged(path, true, std::move(*why));
    return false;
  }
  auto applied = side_->unpack(single_file_tar(path, **bytes, want.mtime), [&](const std::string& p) -> std::optional<Expect> {
    if (p != path) return std::nullopt;
    return expect_at(path);
  });
  if (!applied) return std::unexpected(applied.error());
  if (!applied->skipped.empty()) {
    // The tar holds a single file, so the first entry of each result list is about this path.
    set_aside(path, applied->skipped.front().second);
    return false;
  }
  if (!applied->kept.empty()) {
    const std::string copy = applied->kept.front().second;
    kept_local(path, copy, std::ranges::find(applied->local_copies, copy) != applied->local_copies.end());
    return !copy.empty();
  }
  // Neither skipped, kept nor written: the path stays as it was for the next run, like a batch
  // path missing from the answer.
  if (applied->written.empty()) {
    keep_old_base(path);
    return false;
  }
  for (auto& [p, e] : side_->current({path})) {
    e.version = cloud_version(p, e);
    new_base_[p] = std::move(e);
  }
  return true;
}

// Removes the planned files and sorts the outcomes. Edited files join uploads_, so this has to run
// before do_uploads.
std::expected<void, Error> Run::do_local_deletes() {
  if (local_deletes_.empty()) return {};
  // Each file goes only as the listing saw it, checked where it was moved aside (LocalSide::remove).
  // One in a folder held back here was not looked at: it stays until the folder is listed again.
  std::vector<Removal> files;
  for (const auto& path : local_deletes_) {
    const auto listed = local_.files.find(path);
    // An empty stamp means the file must not be removed: it is not in the listing, lies in a held
    // folder, or stamp_of gave none for the entry listed.
    std::string stamp = listed == local_.files.end() || under(local_.held, path) ? std::string()
                                                                                 : side_->stamp_of(path, listed->second);
    if (stamp.empty()) {
      keep_old_base(path);
      continue;
    }
    files.push_back(Removal{path, std::move(stamp)});
  }
  auto removed = side_->remove(files);
  if (!removed) return std::unexpected(removed.error());
  report_.deleted += removed->removed.size();
  // A user's edit beats another device's deletion: the edited file goes up as the newer version,
  // with whatever took its path meanwhile.
  for (const auto& [path, kept_as] : removed->kept) {
    report_.skipped.emplace_back(path, std::string(reason::kept_over_delete));
    uploads_.push_back(path);
    if (kept_as.empty()) continue;
    // The edited version under another name, a new file having taken its path meanwhile.
    note_copy(kept_as, path, true);
    uploads_.push_back(kept_as);
  }
  for (const auto& [path, why] : removed->skipped) set_aside(path, why);
  tick(report_.downloaded + report_.deleted);
  return {};
}

// Sends small files in tar batches and big ones in parts. The folder is scanned again first
// because downloads and deletions have changed it since local_ was listed, and copies made under
// new names can only be found in a new listing.
std::expected<void, Error> Run::do_uploads() {
  if (uploads_.empty()) return {};
  auto fresh = side_->scan();
  if (!fresh) return std::unexpected(fresh.error());
  const FileMap& now = fresh->listing.files;
  const auto done = [&] { return report_.uploaded + report_.downloaded + report_.deleted; };
  for (auto batch : tar_batches(uploads_, now)) {
    auto packed = side_->pack(batch);
    if (!packed) return std::unexpected(packed.error());
    // What goes up is what was packed: each file as packed is checked, and one that does not read
    // as what it is stays out (the batch is packed again without it).
    while (root_.damage && !packed->entries.empty()) {
      auto files = read_tar_files(packed->bytes);
      if (!files) return std::unexpected(files.error());
      std::vector<std::string> bad;
      for (const auto& [path, bytes] : *files)
        if (auto why = damage_of(path, bytes)) {
          // Mended or not, the path goes into bad and stays out of this upload; only a failure of
          // mend_found itself ends the run.
          if (auto mended = mend_found(path, bytes, seen_at(path, fresh->listing), std::move(*why)); !mended)
            return std::unexpected(mended.error());
          bad.push_back(path);
        }
      if (bad.empty()) break;
      std::erase_if(batch, [&](const std::string& p) { return std::ranges::find(bad, p) != bad.end(); });
      packed = side_->pack(batch);
      if (!packed) return std::unexpected(packed.error());
    }
    // Read after the last packing, so a file that was unreadable in several rounds is reported
    // once.
    for (auto& u : packed->unreadable) report_.unreadable.push_back(std::move(u));
    if (packed->entries.empty()) continue;
    auto sent = cloud_.send("POST", cloud_.url("upload"), std::move(packed->bytes), "application/x-tar", true);
    if (!sent) return std::unexpected(sent.error());
    // Comes after the send's error return, so an entry enters the base only once the cloud has
    // accepted the batch.
    for (const auto& [path, e] : packed->entries) new_base_[path] = e;
    report_.uploaded += packed->entries.size();
    tick(done());
  }
  for (const auto& path : big_files(uploads_, now)) {
    const Entry have = now.at(path);
    std::uint64_t offset = 0;
    bool unreadable = false, damaged = false;
    shared::Sha256Stream hash;  // the content as it was read, for the base
    // Each part carries its own offset and the whole file's size and time. A file of 25 bytes read
    // in pieces of 10 goes up at offsets 0, 10 and 20, each with total=25.
    const auto send_part = [&](std::uint64_t at, LocalChunk chunk) -> std::expected<void, Error> {
      const auto address = cloud_.part_url(path, at) + "&total=" + std::to_string(have.size) +
                           "&mtime=" + std::to_string(have.mtime) + "&exec=" + (chunk.executable ? "true" : "false");
      auto sent = cloud_.send("POST", address, std::move(chunk.bytes), "application/octet-stream", true);
      if (!sent) return std::unexpected(sent.error());
      return {};
    };
    // A root that checks its files reads the whole file first: only a version that reads goes up,
    // and the parts sent are the ones checked.
    std::vector<std::pair<std::uint64_t, LocalChunk>> whole;
    while (offset < have.size) {
      auto chunk = side_->read_chunk(path, offset);
      if (!chunk) {
        unreadable = true;
        break;
      }
      // The file has become shorter than the scan saw. Without this return, offset would stand
      // still and the loop would never end.
      if (chunk->bytes.empty()) return std::unexpected(path + ": unvollständig");
      hash.update(chunk->bytes);
      // Taken before either branch below moves the chunk away, since offset still needs the
      // length.
      const std::uint64_t n = chunk->bytes.size();
      if (root_.damage) {
        whole.emplace_back(offset, std::move(*chunk));
      } else if (auto sent = send_part(offset, std::move(*chunk)); !sent) {
        return sent;
      }
      offset += n;
    }
    if (!unreadable && root_.damage) {
      std::string bytes;
      for (const auto& [at, chunk] : whole) bytes += chunk.bytes;
      if (auto why = damage_of(path, bytes)) {
        if (auto mended = mend_found(path, bytes, seen_at(path, fresh->listing), std::move(*why)); !mended)
          return std::unexpected(mended.error());
        damaged = true;
      } else {
        for (auto& [at, chunk] : whole)
          if (auto sent = send_part(at, std::move(chunk)); !sent) return sent;
      }
    }
    if (damaged) continue;
    if (unreadable) {
      report_.unreadable.push_back(path);
      continue;
    }
    // Changed while it was read: the cloud may hold a mix, so it goes again next run.
    if (auto stands = stat_entry(path); stands && same_stat(*stands, have)) {
      Entry sent = have;
      sent.sha256 = hash.hex();
      new_base_[path] = sent;
    }
    ++report_.uploaded;
    tick(done());
  }
  return {};
}
}  // namespace velk::sync::detail
