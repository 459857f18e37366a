// A sync run's contents compared by digest and its files moved: tar batches, parts, deletions.
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "shared/digest.hpp"
#include "sync/chunks.hpp"
#include "sync/engine_run.hpp"
#include "sync/reasons.hpp"
#include "sync/tar.hpp"

namespace velk::sync::detail {

std::expected<void, Error> Run::check_contents() {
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
    bool need_here = has_x && !x->second.sha256.empty() && has_l && same_stat(l->second, x->second);
    bool need_there = false;
    if (has_l && has_r && same_stat(l->second, r->second) && (!has_x || !same_stat(l->second, x->second)))
      need_here = need_there = true;
    if (need_here) here.emplace_back(p);
    // A cloud that names its versions' digests needs no copy fetched to be compared.
    if (need_there && r->second.sha256.empty()) there.emplace_back(p);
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
  for (const auto& path : big_files(there, cloud_listing_.files))
    if (auto read = cloud_digest_in_parts(path); !read) return read;
  return {};
}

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
      if (end->now) cloud_listing_.files[path] = *end->now;
      else cloud_listing_.files.erase(path);
      break;
    case PartsEnd::Kind::stopped: break;
  }
  return {};
}

void Run::kept_local(const std::string& path, const std::string& copy) {
  if (copy.empty()) {
    set_aside(path, std::string(reason::changed_here));
    return;
  }
  ++report_.conflicts;
  report_.conflict_copies.push_back(copy);
  uploads_.push_back(copy);
  uploads_.push_back(path);
  keep_old_base(path);
}

std::expected<void, Error> Run::do_downloads() {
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
    for (auto& [path, e] : side_->current(applied->written)) {
      e.version = cloud_version(path, e);
      new_base_[path] = std::move(e);
    }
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
    if (!*placed) continue;
    ++report_.downloaded;
    tick(report_.downloaded);
  }
  return {};
}

std::expected<bool, Error> Run::download_in_parts(const std::string& path) {
  for (int attempt = 0; attempt <= kPartRestarts; ++attempt) {
    const auto listed = cloud_listing_.files.find(path);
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
        return false;
      }
      hash.update(bytes);
      if (*wrote) placed = std::move(**wrote);
      return true;
    });
    if (!end) return std::unexpected(end.error());
    switch (end->kind) {
      case PartsEnd::Kind::complete:
        if (!placed) {
          set_aside(path, std::string(reason::not_placed));
          return false;
        }
        if (placed->how == Placement::How::replaced) {
          Entry got = want;
          got.sha256 = hash.hex();
          new_base_[path] = got;
        } else {
          kept_local(path, placed->copy);
        }
        return true;
      case PartsEnd::Kind::stopped: set_aside(path, failure); return false;
      case PartsEnd::Kind::missing:
        set_aside(path, std::string(reason::no_parts));
        return false;
      case PartsEnd::Kind::changed:
        if (end->now) cloud_listing_.files[path] = *end->now;
        else cloud_listing_.files.erase(path);
        break;
    }
  }
  set_aside(path, std::string(reason::changed_in_cloud));
  return false;
}

std::expected<void, Error> Run::do_local_deletes() {
  if (local_deletes_.empty()) return {};
  // Each file goes only as the listing saw it, checked where it was moved aside (LocalSide::remove).
  // One in a folder held back here was not looked at: it stays until the folder is listed again.
  std::vector<Removal> files;
  for (const auto& path : local_deletes_) {
    const auto listed = local_.files.find(path);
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
    if (!kept_as.empty()) uploads_.push_back(kept_as);
  }
  for (const auto& [path, why] : removed->skipped) set_aside(path, why);
  tick(report_.downloaded + report_.deleted);
  return {};
}

std::expected<void, Error> Run::do_uploads() {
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
    shared::Sha256Stream hash;  // the content as it was read, for the base
    while (offset < have.size) {
      auto chunk = side_->read_chunk(path, offset);
      if (!chunk) {
        unreadable = true;
        break;
      }
      if (chunk->bytes.empty()) return std::unexpected(path + ": unvollständig");
      hash.update(chunk->bytes);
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
