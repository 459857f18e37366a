#pragma once
// One run of the sync engine, spread over three files along its steps: engine.cpp (the run and
// its base), engine_conflicts.cpp (paths changed on both sides) and engine_transfers.cpp
// (contents compared, files moved). Internal to the sync module.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "sync/cloud_calls.hpp"
#include "sync/engine.hpp"
#include "sync/local_side.hpp"
#include "sync/place.hpp"

namespace velk::sync::detail {

using Error = std::string;

// How often a download in parts starts again when the cloud's file changes during it.
inline constexpr int kPartRestarts = 3;

std::int64_t now_seconds();
bool under(const std::vector<std::string>& prefixes, std::string_view path);
// A side's entry for a path: the base's under one of its held prefixes, else its own.
std::optional<Entry> entry_of(const Listing& listing, const FileMap& base, std::string_view path);
inline bool same_stat(const Entry& a, const Entry& b) { return a.size == b.size && a.mtime == b.mtime; }
// A conflict name free on both sides: " (Cloud)", then " (Cloud 2)", " (Cloud 3)", ...
std::string free_conflict_name(std::string_view path, const Listing& local, const Listing& cloud);
// The same for a local version the run does not keep at its path: " (Local)", " (Local 2)", ...
std::string free_local_name(std::string_view path, const Listing& local, const Listing& cloud);
// The last agreed text of each file of a merging root: <key>.merged.json beside the base.
std::map<std::string, std::string> load_ancestors(const std::filesystem::path& base_dir, std::string_view root_name);
void save_ancestors(const std::filesystem::path& base_dir, std::string_view root_name,
                    const std::map<std::string, std::string>& texts);

// The root's mark as this computer last synced with it: its id and the cloud's entry for it.
struct RootMark {
  std::string id;
  std::uint64_t size = 0;
  std::int64_t mtime = 0;
  // A digest of the cloud's listing as the mark's writer found it, without a mark; empty for a
  // mark of an older program.
  std::string found;
};
// The digest a mark names: every listed path with its size and time, and the held prefixes.
std::string listing_digest(const Listing& listing);
// <key>.root.json beside the base; none when missing or unreadable.
std::optional<RootMark> load_root_mark(const std::filesystem::path& base_dir, std::string_view root_name);
void save_root_mark(const std::filesystem::path& base_dir, std::string_view root_name, const RootMark& mark);

class Run {
 public:
  Run(const Remote& remote, const Root& root, const std::filesystem::path& base_dir, const SyncProgress& progress)
      : root_(root), base_dir_(base_dir), progress_(progress), cloud_(remote, root.name),
        side_(root.side ? root.side() : folder_side(root.files)), key_(base_key(root.name)) {
    report_.root = root.name;
  }
  std::expected<SyncReport, Error> go();
  // What the run has done so far.
  const SyncReport& report() const { return report_; }

 private:
  // Everything but the last look at what the run set aside.
  std::expected<void, Error> work();

  // A path this run leaves alone: it keeps what the base knew of it, so the next run plans it
  // afresh instead of taking its absence from the base for news.
  void set_aside(const std::string& path, std::string why);

  // The plan does not see the paths set aside.
  void leave_out_set_aside();

  void keep_old_base(const std::string& path);

  // A copy the run made: named in the report and counted among its conflicts where the plan did
  // not count its path already.
  void note_copy(std::string copy, const std::string& of, bool local);
  // A path the plan marked as a conflict.
  void count_conflict(const std::string& path);
  void note_late_writes(std::vector<LateWrite> late);

  // Why these bytes do not read as the file at `path` is (the root's check); none without one.
  std::optional<std::string> damage_of(const std::string& path, std::string_view bytes) const;
  // A version that does not read as what it is: named; the path is left as it is for this run,
  // and tried (and checked) again by the next.
  void leave_damaged(const std::string& path, bool in_cloud, std::string why);
  // The same without leaving the path: the cloud's version is named, this computer's goes on.
  void name_damaged(const std::string& path, bool in_cloud, std::string why);

  // A version here this run found damaged (`ours`, as the check read it; `expect`, what the scan
  // saw there): where the cloud holds a version that reads and Root::keep_damaged kept the bytes,
  // that version takes its place now; otherwise it is left as leave_damaged says.
  std::expected<void, Error> mend_found(const std::string& path, std::string_view ours, const Expect& expect,
                                        std::string why);
  // The file at `path` as `listing` (a scan's) saw it, with no other place for a version written
  // there; no check at all (Kind::any) where it saw none.
  Expect seen_at(const std::string& path, const Listing& listing) const;
  // The cloud's good copy of a store's record written over what the scan saw at the path (a change
  // made meanwhile stays, and the path waits for the next run); `send`: it holds more than the
  // cloud's and goes up. Whether it landed.
  std::expected<bool, Error> put_good_copy(const std::string& path, const std::string& bytes, std::int64_t mtime,
                                           const Entry& there, const Expect& expect, bool send);

  // The marked paths (Root::marked) stay out of the plan: their entries are kept aside here.
  void take_out_marked();
  // Each marked path settled as Root::marked says, or left for the next run.
  std::expected<void, Error> settle_marked();

  // Where size and time agree but the content may not, the contents decide: a file here whose base
  // entry was written within the same second as its run (it kept its digest) is read again, and
  // where both sides reached the same size and time, from a known base or from none (a file made
  // on both devices), the cloud's copy is fetched to compare. A cloud entry unchanged since the
  // base is never fetched: the base holds the cloud entry the last run placed or sent, and every
  // version this program sends over one of the same size and time gets a time of its own first
  // (restamp_over).
  std::expected<void, Error> check_contents();

  // A big file's digest in the cloud, read part by part. A file the cloud replaces meanwhile is
  // planned with the entry it lists now (its size or time differ, so no digest is needed); one
  // whose parts the cloud cannot serve is set aside.
  std::expected<void, Error> cloud_digest_in_parts(const std::string& path);

  // Paths without a step stand equal on both sides: they start the new base. Everything that
  // moves in this run joins it only once it really moved.
  void agreed_base(const std::vector<SyncStep>& steps);

  // The cloud's marker of the version placed or found at a path with this size and time, as the
  // manifest of this run lists it; empty when it lists none or another version.
  std::string cloud_version(const std::string& path, const Entry& placed) const;

  // Digests for the entries recorded within their own second by this computer's clock: an edit
  // here may still follow in that second. Older ones no longer need them.
  void finish_base();

  // The merged copy of each file of a heartbeat root as both sides last agreed on it: the next
  // merge tells from it which side changed a field.
  void keep_merge_ancestors();

  ConflictRule effective_rule() const;

  bool copies_allowed() const;

  // What the plan saw at a path, for the check before the cloud's version replaces it. Roots that
  // merge or take the newer side leave a path that changed meanwhile to the next run's rule.
  Expect expect_at(const std::string& path) const;

  std::expected<std::optional<std::string>, Error> cloud_copy_of(const std::string& path);

  // Writes one file of the run's own making; the path where it landed, or none when the check
  // kept the local file.
  std::expected<std::optional<std::string>, Error> write_local(const std::string& path, const std::string& contents,
                                                               std::int64_t mtime, Expect expect);

  std::optional<std::string> local_contents(const std::string& path);

  // Writes a conflict copy of `path` holding `bytes` under `name` as `expect` says, or as a file of
  // its own where the root makes one (root_.own_copy). Where it landed, or none.
  std::expected<std::optional<std::string>, Error> write_copy(const std::string& path, std::string bytes,
                                                              std::int64_t mtime, std::string_view mark,
                                                              const std::string& name, Expect expect);

  // The cloud's version of a big file read whole, for a root that makes its copies files of their
  // own; none (the path set aside) when its parts cannot be read as one version.
  std::expected<std::optional<std::string>, Error> cloud_big_copy_of(const std::string& path, const Entry& want);

  bool adopt_mtime(const std::string& path, std::int64_t mtime) { return side_->set_mtime(path, mtime); }

  std::optional<Entry> stat_entry(const std::string& path);

  // A version sent over one of the same size and time but another content gets a time of its own
  // first, never earlier than its own: another device, whose base holds that size and time, would
  // never see it change, and a download under way there could not tell its parts apart.
  void restamp_over(const std::string& path, const std::optional<Entry>& l, const std::optional<Entry>& r);

  // The local file stays and goes up; the cloud's version is written beside it under a conflict
  // name and goes up too. A cloud version that cannot be fetched whole leaves the path to the
  // next run: sending the local file over it would lose it.
  std::expected<void, Error> keep_both(const std::string& path, const std::optional<Entry>& l, const std::optional<Entry>& r);
  // The local version of a path whose cloud version wins by its later time: written beside under a
  // local conflict name and sent up, so no device loses it. False: it could not be written, and
  // the path waits for the next run.
  std::expected<bool, Error> keep_dropped(const std::string& path, const Entry& l);

  // The cloud's version of a big file, fetched in parts into a conflict copy; where it landed, or
  // none when the path was set aside.
  std::expected<std::optional<std::string>, Error> copy_in_parts(const std::string& path, const Entry& want,
                                                                 const Expect& fresh);

  std::expected<void, Error> resolve_conflict(const std::string& path);

  std::expected<void, Error> walk(const std::vector<SyncStep>& steps);

  void tick(std::uint64_t done);

  // A download that found the local file changed since the plan: the local edit stays. With a
  // conflict copy both versions go up in this run; without one the next run resolves the path.
  void kept_local(const std::string& path, const std::string& copy, bool local_copy);

  std::expected<void, Error> do_downloads();

  // One big file in 32 MiB parts; whether it was placed. A failure of this file's own (its folder
  // busy with another transfer, a write that fails, parts the cloud cannot serve) sets it aside; a
  // failing cloud ends the run. A file the cloud replaces during the transfer starts again with
  // the version the cloud lists now, a few times at most, then waits for the next run.
  std::expected<bool, Error> download_in_parts(const std::string& path);
  // A big file of a root that checks its files: read whole, checked, then written as one; whether
  // it was placed.
  std::expected<bool, Error> download_checked(const std::string& path);

  std::expected<void, Error> do_local_deletes();

  std::expected<void, Error> do_uploads();

  // Whether the base says nothing of the cloud's files: the root's mark (the cloud's entry for it,
  // taken out of the listing) is gone or another than the one on record. An unknown mark is
  // fetched to read its id.
  std::expected<bool, Error> judge_root_mark(const std::optional<Entry>& listed);
  // A root without a mark in the cloud gets one, after the run's own files went up.
  void put_root_mark();
  // The mark the cloud now holds goes on record, after the base.
  void record_root_mark();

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
  struct Marked {
    std::string path;
    std::optional<Entry> here, there;
  };
  std::vector<Marked> marked_;
  std::vector<std::string> old_tags_;  // tags on record of earlier runs whose files may remain
  bool recorded_tag_ = false;          // this run's tag is on record
  std::vector<std::string> uploads_, downloads_, local_deletes_, cloud_deletes_;
  // Per path: whether the plan marked it a conflict, and the copies made of it. The report counts
  // each path once, and each copy beyond its first once more.
  std::map<std::string, std::pair<bool, int>> conflicted_;
  std::uint64_t total_ = 0;
  std::optional<RootMark> known_mark_, mark_now_;
  std::string found_;  // listing_digest of the cloud's listing as this run found it
  bool put_mark_ = false;
};

}  // namespace velk::sync::detail
