/*
 * Brings one root in line with the cloud in stages that share the state of one Run: read the base
 * and both listings, drop paths that must not be touched, plan, then transfer and delete, and save
 * the new base last. The plan sees only trimmed listings, while base_ keeps the old entries so
 * that a path left alone can carry its entry over. Conflicts are resolved while the steps are
 * sorted into queues, because resolving one can add uploads and downloads. A stage that fails
 * returns before the new base is saved. The free functions at the end name, read and write the
 * state files under the base folder.
 */
#include "sync/engine.hpp"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>

#include "helpers/text.hpp"
#include "json/json.hpp"
#include "shared/digest.hpp"
#include "sync/engine_run.hpp"
#include "sync/merge.hpp"
#include "sync/parts.hpp"
#include "sync/reasons.hpp"
#include "sync/tar.hpp"
#include "util/atomic_write.hpp"

namespace velk::sync::detail {

// Wall clock, not a steady clock: the value is compared with file times and also used as one.
std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A plain text prefix, not a path component: "a/b" matches "a/bc" as well as "a/b/c", so a folder
// prefix has to end in "/" to mean only that folder.
bool under(const std::vector<std::string>& prefixes, std::string_view path) {
  for (const auto& p : prefixes)
    if (path.starts_with(p)) return true;
  return false;
}

// For a held path the base answers in place of the listing, so that side looks unchanged since the
// last run. Without this, a file missing from the listing there would read as deleted.
std::optional<Entry> entry_of(const Listing& listing, const FileMap& base, std::string_view path) {
  if (under(listing.held, path)) {
    if (auto it = base.find(path); it != base.end()) return it->second;
    return std::nullopt;
  }
  if (auto it = listing.files.find(path); it != listing.files.end()) return it->second;
  return std::nullopt;
}

// A name has to be free in both listings, since a copy is written here and then uploaded under the
// same name.
std::string free_conflict_name(std::string_view path, const Listing& local, const Listing& cloud) {
  const std::string first = conflict_name(path);
  const auto theirs = cloud.files.find(path);
  for (int n = 1;; ++n) {
    std::string candidate = numbered_copy_name(first, n);
    const auto here = local.files.find(candidate);
    const auto there = cloud.files.find(candidate);
    if (here == local.files.end() && there == cloud.files.end()) return candidate;
    // A copy of this very version already stands there (a run that ended before it recorded the
    // copy wrote it): the same name again, and the placement finds the same bytes there.
    if (here != local.files.end() && theirs != cloud.files.end() && same_stat(here->second, theirs->second) &&
        (there == cloud.files.end() || same_stat(there->second, theirs->second)))
      return candidate;
  }
}

// Unlike free_conflict_name, a name that is taken is never reused, even for identical bytes; the
// number simply goes up.
std::string free_local_name(std::string_view path, const Listing& local, const Listing& cloud) {
  const std::string first = conflict_name(path);
  for (int n = 1;; ++n) {
    std::string candidate = numbered_copy_name(first, n);
    // Both marks are 7 characters long, and the search runs from the end, so an earlier " (Cloud"
    // in the file's own name stays as it is.
    if (const auto at = candidate.rfind(" (Cloud"); at != std::string::npos) candidate.replace(at, 7, " (Local");
    if (!local.files.contains(candidate) && !cloud.files.contains(candidate)) return candidate;
  }
}

namespace {

// base_key lets no "." through, so this name can never equal the base file "<key>.json" of any
// root.
std::filesystem::path ancestors_file(const std::filesystem::path& base_dir, std::string_view root_name) {
  return base_dir / (base_key(root_name) + ".merged.json");
}

}  // namespace

// A missing or unreadable file gives an empty map and a value that is not text is passed over; a
// path without an ancestor is then merged with none.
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

// finish() runs before the result is looked at, so a failed run also settles what it set aside and
// its late writes are in the report.
std::expected<SyncReport, Error> Run::go() {
  auto result = work();
  // The versions the run set aside have their last look now, whatever became of the run: those
  // written to since it settled them are kept and named.
  note_late_writes(side_->finish());
  if (!result) return std::unexpected(result.error());
  // old_tags_ does not hold this run's tag, so saving it takes the tag off record. That happens
  // only when the run succeeded and left no parts; otherwise the tag stays and the next run's
  // clean_parts looks for its files.
  if (recorded_tag_ && !side_->left_parts()) save_part_tags(base_dir_, key_, old_tags_);
  return report_;
}

std::expected<void, Error> Run::work() {
  run_start_ = now_seconds();
  base_ = load_base(base_dir_, root_.name);
  old_tags_ = load_part_tags(base_dir_, key_);

  auto scan = side_->scan();
  if (!scan) return std::unexpected(scan.error());
  // A folder that vanished (an unmounted disk, a moved vault) is not a deletion of every file.
  if (scan->root_missing && !base_.empty()) return std::unexpected("folder missing: " + side_->where());
  local_ = std::move(scan->listing);
  // What earlier runs of this root left behind (a kill, a failed write) goes now: only files
  // that carry a tag on record, never a user's own file named like one. The versions they set
  // aside are settled first; what that keeps is on disk before the plan is made.
  if (!old_tags_.empty()) {
    if (auto cleaned = side_->clean_parts(old_tags_); cleaned) {
      const bool kept = !cleaned->empty();
      note_late_writes(std::move(*cleaned));
      // Cleared only once the empty list is on disk. If that fails, the old tags stay in memory
      // and are written again together with the new one.
      if (save_part_tags(base_dir_, key_, {})) old_tags_.clear();
      if (kept) {
        // What was kept may stand under names the first scan did not see, so the plan needs a
        // fresh listing.
        auto again = side_->scan();
        if (!again) return std::unexpected(again.error());
        local_ = std::move(again->listing);
      }
    }
  }

  auto manifest = cloud_.manifest();
  if (!manifest) return std::unexpected(manifest.error());
  cloud_listing_ = std::move(manifest->listing);
  // The root's mark is no file of the root's, here or there.
  std::optional<Entry> listed_mark;
  if (auto it = cloud_listing_.files.find(kRootMark); it != cloud_listing_.files.end()) {
    listed_mark = it->second;
    cloud_listing_.files.erase(it);
  }
  if (auto it = local_.files.find(kRootMark); it != local_.files.end()) local_.files.erase(it);
  for (auto& [path, why] : manifest->bad)
    if (path != kRootMark) set_aside(path, std::string(reason::cloud_entry) + why);
  // Paths this root leaves out here are not its files, whatever the cloud lists.
  std::erase_if(cloud_listing_.files, [&](const auto& item) { return !is_included(root_.files, item.first); });
  // A cloud that lost the root's files, or that is not the one the base was synced with: the base
  // says nothing of it, and a deletion is only carried out for a file the cloud it was synced with
  // still knew. The files here go up as new ones.
  auto lost = judge_root_mark(listed_mark);
  if (!lost) return std::unexpected(lost.error());
  if (*lost && !base_.empty()) {
    base_.clear();
    report_.base_ignored = true;
  }
  // The plan works on a copy because leave_out_set_aside erases from it; keep_old_base still needs
  // the full base_ afterwards.
  plan_base_ = base_;
  leave_out_set_aside();
  if (auto checked = check_contents(); !checked) return std::unexpected(checked.error());
  // Repeated for paths set aside since the first call; the plan must see none of them.
  leave_out_set_aside();
  take_out_marked();

  const auto steps = plan(local_, cloud_listing_, plan_base_);
  if (steps.empty() && marked_.empty()) {
    // next_base replaces new_base_ as a whole, which is why the set-aside paths get their old
    // entries back only after it.
    new_base_ = next_base(local_, plan_base_);
    for (auto& [path, e] : new_base_)
      if (auto marker = cloud_version(path, e); !marker.empty()) e.version = std::move(marker);
    for (const auto& path : set_aside_) keep_old_base(path);
    finish_base();
    put_root_mark();
    if (!same_records(new_base_, base_)) save_base(base_dir_, root_.name, new_base_);
    record_root_mark();
    keep_merge_ancestors();
    return {};
  }
  // Files of this run appear from here on: its tag goes on record before the first of them, so
  // whatever a kill leaves behind is known as the sync's own.
  const std::string tag = new_part_tag();
  // Old tags that could not be cleared stay on the list, or their leftovers would no longer be
  // recognised.
  auto tags = old_tags_;
  tags.push_back(tag);
  if (!save_part_tags(base_dir_, key_, tags)) return std::unexpected("sync state not writable: " + base_dir_.string());
  recorded_tag_ = true;
  side_->set_part_tag(tag);
  // Comes before the conflicts are settled, so that an entry they write or take out has the last
  // word.
  agreed_base(steps);
  if (auto settled = settle_marked(); !settled) return std::unexpected(settled.error());
  if (auto walked = walk(steps); !walked) return std::unexpected(walked.error());
  // Counted after walk, since conflicts add to the queues: one conflict under CloudCopy can mean
  // two uploads, the copy and the file itself.
  total_ = uploads_.size() + downloads_.size() + local_deletes_.size() + cloud_deletes_.size();
  tick(0);
  // Deletions in the cloud come last, so an error in a download, a local deletion or an upload
  // ends the run with these files still in the cloud.
  if (auto d = do_downloads(); !d) return std::unexpected(d.error());
  if (auto d = do_local_deletes(); !d) return std::unexpected(d.error());
  if (auto u = do_uploads(); !u) return std::unexpected(u.error());
  if (!cloud_deletes_.empty()) {
    nlohmann::json body = {{"paths", cloud_deletes_}};
    if (auto sent = cloud_.send("POST", cloud_.url("delete"), body.dump(), "application/json"); !sent)
      return std::unexpected(sent.error());
  }
  finish_base();
  put_root_mark();
  if (save_base(base_dir_, root_.name, new_base_)) record_root_mark();
  keep_merge_ancestors();
  return {};
}

// The old base entry is kept so that the next run sees the same difference and tries again.
// Conflict code also reads set_aside_ as a signal: an empty cloud copy of a path listed there
// means "wait", not "the cloud has no such file".
void Run::set_aside(const std::string& path, std::string why) {
  report_.skipped.emplace_back(path, std::move(why));
  set_aside_.insert(path);
  keep_old_base(path);
}

// With note_copy this keeps each path's share of the count at the larger of 1 (if planned) and its
// number of copies. Planned with one copy counts 1, planned with two counts 2, and an unplanned
// late copy counts 1, even if the path is planned afterwards.
void Run::count_conflict(const std::string& path) {
  auto& [planned, copies] = conflicted_[path];
  if (!planned && copies == 0) ++report_.conflicts;
  planned = true;
}

void Run::note_copy(std::string copy, const std::string& of, bool local) {
  auto& [planned, copies] = conflicted_[of];
  // The first copy of a planned conflict is already paid for: copies becomes 1, and 1 > 1 is
  // false. Without a plan, 1 > 0 counts it.
  if (++copies > (planned ? 1 : 0)) ++report_.conflicts;
  report_.conflict_copies.push_back(ConflictCopy{std::move(copy), of, local});
}

void Run::note_late_writes(std::vector<LateWrite> late) {
  for (auto& w : late) {
    // Kept beside the version now at its path: this computer's version, as a copy of the run's.
    if (!w.kept_as.empty()) note_copy(w.kept_as, w.path, true);
    report_.late_writes.push_back(std::move(w));
  }
}

std::optional<std::string> Run::damage_of(const std::string& path, std::string_view bytes) const {
  if (!root_.damage) return std::nullopt;
  return root_.damage(path, bytes);
}

// Compared by path, side and reason together, so a path can be named once for each side. The path
// itself stays in play: callers may still upload the version that reads.
void Run::name_damaged(const std::string& path, bool in_cloud, std::string why) {
  Damaged d{path, in_cloud, std::move(why)};
  if (std::find(report_.damaged.begin(), report_.damaged.end(), d) == report_.damaged.end())
    report_.damaged.push_back(std::move(d));
}

// Stronger than name_damaged: the path is also out of this run and keeps its old base entry. It is
// listed under damaged, not under skipped.
void Run::leave_damaged(const std::string& path, bool in_cloud, std::string why) {
  name_damaged(path, in_cloud, std::move(why));
  set_aside_.insert(path);
  keep_old_base(path);
}

// Erased from all three maps at once. Gone from only one listing, the path would look like a
// deletion on that side.
void Run::leave_out_set_aside() {
  for (const auto& path : set_aside_) {
    local_.files.erase(path);
    cloud_listing_.files.erase(path);
    plan_base_.erase(path);
  }
}

// With no old entry, one this run may have written is removed too, so the next run does not take
// the path for synced.
void Run::keep_old_base(const std::string& path) {
  if (auto it = base_.find(path); it != base_.end()) new_base_[path] = it->second;
  else new_base_.erase(path);
}

// Records the paths that need no step because both sides already hold the same file. A path
// missing on a side, or differing without a step, gets no entry here.
void Run::agreed_base(const std::vector<SyncStep>& steps) {
  std::set<std::string_view> stepped;
  for (const auto& s : steps) stepped.insert(s.path);
  std::set<std::string_view> all;
  for (const auto* map : {&local_.files, &cloud_listing_.files, &plan_base_})
    for (const auto& [p, e] : *map) all.insert(p);
  for (auto p : all) {
    if (stepped.contains(p)) continue;
    const auto l = entry_of(local_, plan_base_, p);
    const auto r = entry_of(cloud_listing_, plan_base_, p);
    if (!l || !r || *l != *r) continue;
    // The local entry is preferred unless it has no digest; the version marker can only come from
    // the cloud.
    Entry agreed = l->sha256.empty() ? *r : *l;
    agreed.version = r->version;
    new_base_[std::string(p)] = std::move(agreed);
  }
}

// The marker belongs to one version of the file, so it is given only when the placed file matches
// the cloud's entry; otherwise it is empty.
std::string Run::cloud_version(const std::string& path, const Entry& placed) const {
  const auto it = cloud_listing_.files.find(path);
  return it != cloud_listing_.files.end() && same_stat(it->second, placed) ? it->second.version : std::string();
}

void Run::finish_base() {
  std::vector<std::string> need;
  for (auto& [path, e] : new_base_) {
    // With a run start of 1000 and kRacySeconds at 2, a file time of 997 loses its digest, while
    // 998 or later keeps it or has it computed below.
    if (e.mtime < run_start_ - kRacySeconds) e.sha256.clear();
    else if (e.sha256.empty()) need.push_back(path);
  }
  if (need.empty()) return;
  // A file changed since its entry was made no longer matches by stat, and its digest is not
  // taken: it would describe other bytes than the entry does.
  for (auto& [path, e] : side_->digests(need))
    if (auto it = new_base_.find(path); it != new_base_.end() && same_stat(it->second, e)) it->second.sha256 = e.sha256;
}

// Keeps the text of each synced file as the common ancestor for the next three-way merge, so it
// has to run once new_base_ is final. If the files cannot be packed or read, the stored ancestors
// stay as they were.
void Run::keep_merge_ancestors() {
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
    // The text counts only if the file still matches its base entry. One edited meanwhile keeps
    // the older ancestor, since the new text was never synced. Paths no longer in the base drop
    // out.
    const auto got = files->find(path);
    const auto at = packed->entries.find(path);
    if (got != files->end() && at != packed->entries.end() && same_stat(at->second, e)) kept[path] = got->second;
    else if (auto old = ancestors.find(path); old != ancestors.end()) kept[path] = old->second;
  }
  if (kept != ancestors) save_ancestors(base_dir_, root_.name, kept);
}

// base_ is also empty when work() dropped it over the root mark, so LocalWins gives way to
// CloudCopy in that run too.
ConflictRule Run::effective_rule() const {
  // Without a base nobody knows which side is newer: keep both rather than overwrite the cloud.
  if (base_.empty() && root_.rule == ConflictRule::LocalWins) return ConflictRule::CloudCopy;
  return root_.rule;
}

// Decides whether a write that finds the file changed may put its version beside it. LocalWins is
// included although resolving its conflicts makes no copy, because a plain download can still meet
// a late edit.
bool Run::copies_allowed() const {
  if (root_.own_copy) return false;
  const auto rule = effective_rule();
  return rule == ConflictRule::CloudCopy || rule == ConflictRule::LocalWins;
}

// States what the scan saw at the path, so that a write can tell an edit made since. For a held
// path the listing cannot say, and the default Expect is returned without a conflict name.
Expect Run::expect_at(const std::string& path) const {
  Expect e;
  if (under(local_.held, path)) return e;
  if (auto it = local_.files.find(path); it != local_.files.end()) {
    e.kind = Expect::Kind::file;
    e.stamp = side_->stamp_of(path, it->second);
  } else {
    // Absence is an expectation as well: a file created here after the scan must not pass for the
    // one that was planned for.
    e.kind = Expect::Kind::absent;
  }
  if (copies_allowed()) e.conflict_name = free_conflict_name(path, local_, cloud_listing_);
  return e;
}

// Only conflicts do their work here and may already write files; the other steps are queued for
// the stages in work().
std::expected<void, Error> Run::walk(const std::vector<SyncStep>& steps) {
  for (const auto& step : steps) {
    switch (step.kind) {
      case SyncAction::Upload:
        // Changed here to the same size within the second the cloud's entry names: told apart
        // only by its digest, which the cloud may not list.
        restamp_over(step.path, entry_of(local_, plan_base_, step.path), entry_of(cloud_listing_, plan_base_, step.path));
        uploads_.push_back(step.path);
        break;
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

// The callback is optional, and calling an empty std::function would throw.
void Run::tick(std::uint64_t done) {
  if (progress_) progress_(done, total_);
}
}  // namespace velk::sync::detail

namespace velk::sync {

std::expected<SyncReport, std::string> run_cloud_sync(const Remote& remote, const Root& root,
                                                      const std::filesystem::path& base_dir, const SyncProgress& progress,
                                                      SyncReport* so_far) {
  detail::Run run(remote, root, base_dir, progress);
  auto result = run.go();
  // On an error the result carries only the message, so what was done up to then is handed over
  // separately.
  if (!result && so_far) *so_far = run.report();
  return result;
}

std::string url_encode(std::string_view text) { return helpers::percent_encode(text); }

std::string base_key(std::string_view root_name) {
  std::string out;
  // "memory:é" becomes "memory__": one "_" for the colon and one for é, whose second byte is
  // skipped as a continuation byte. The bytes are unsigned so that the mask and range checks work
  // above 127.
  for (unsigned char c : root_name) {
    if ((c & 0xC0) == 0x80) continue;  // one "_" per character, not per byte
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    out += keep ? static_cast<char>(c) : '_';
  }
  return out;
}

// Changing how the key is built would give every account a new folder, and with it an empty base.
std::string account_key(std::string_view cloud, std::string_view email) {
  auto lower = [](std::string_view text) {
    std::string out(text);
    // Only ASCII letters are lowered, so the key does not depend on the locale; other bytes go
    // into the hash unchanged.
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  };
  while (cloud.ends_with('/')) cloud.remove_suffix(1);
  // The line break keeps the two parts apart: without it, "ab" with "c" and "a" with "bc" would
  // share a key.
  return "account-" + shared::sha256_hex(lower(cloud) + "\n" + lower(email)).substr(0, 24);
}

std::filesystem::path account_bases(const std::filesystem::path& bases, std::string_view cloud, std::string_view email) {
  return bases / account_key(cloud, email);
}

std::optional<std::filesystem::path> claim_older_bases(const std::filesystem::path& bases, std::string_view cloud,
                                                       std::string_view email) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // Collected first and moved later, so the folder does not change while it is being iterated.
  // Only regular files count, which leaves account folders where they are.
  std::vector<fs::path> older;
  for (fs::directory_iterator it(bases, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file(ec)) older.push_back(it->path());
  if (older.empty()) return std::nullopt;
  fs::path to = account_bases(bases, cloud, email);
  if (email.empty() || fs::exists(to, ec)) {
    // Tried in the order "unclaimed", "unclaimed-1", "unclaimed-2" until a name is free.
    to = bases / kUnclaimedBases;
    // Unclaimed bases of an earlier start are kept beside these, never overwritten.
    for (int n = 1; fs::exists(to, ec); ++n) to = bases / (std::string(kUnclaimedBases) + "-" + std::to_string(n));
  }
  fs::create_directories(to, ec);
  for (const auto& file : older) fs::rename(file, to / file.filename(), ec);
  return to;
}

// Works on the path text alone, so a marked file that is already gone from the disk can still be
// named.
std::vector<std::string> marked_paths(const SyncRoot& root, const std::vector<std::filesystem::path>& files) {
  std::vector<std::string> out;
  const auto folder = root.root.lexically_normal();
  for (const auto& file : files) {
    const auto rel = file.lexically_normal().lexically_relative(folder);
    // For the folder /d/chats, /d/chats/a.json gives "a.json", while /d/other/x gives "../other/x"
    // and is dropped. The empty check has to come first, because begin() of an empty path must not
    // be dereferenced.
    if (rel.empty() || rel.is_absolute() || *rel.begin() == "..") continue;
    auto path = check_rel_path(rel.generic_string());
    if (path && is_included(root, *path)) out.push_back(std::move(*path));
  }
  return out;
}

// An empty base is more than a lack of data: the run then deletes nothing on its account, and a
// missing root folder is no longer an error.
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
  // A failure here is not checked by itself; it shows as a failed write in the result.
  std::filesystem::create_directories(base_dir, ec);
  return util::write_atomic(base_dir / (base_key(root_name) + ".json"), write_file_map(base)).has_value();
}

}  // namespace velk::sync
