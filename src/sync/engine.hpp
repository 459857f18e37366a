#pragma once
// The cloud sync engine: one run brings one root in line with the cloud. It compares the files
// here, the cloud's manifest and the base saved by the last run, resolves what changed on both
// sides by the root's rule, moves files in tar batches or 32 MiB parts, and saves the new base.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sync/local_side.hpp"
#include "sync/paths.hpp"
#include "sync/plan.hpp"
#include "sync/settings_push.hpp"

namespace velk::sync {

enum class ConflictRule : std::uint8_t { CloudCopy = 0, LocalWins = 1, MergeChats = 2, NewerWins = 3, MergeHeartbeats = 4 };

// A conflict copy made a file of its own: its name in the folder of the file it copies, and its
// bytes.
struct OwnCopy {
  std::string name;
  std::string bytes;
};

// Why the bytes of a file do not read as what the root's store takes that file for (a chat, the
// heartbeat list, a code session), by the store's own reader; none when they do, or when the path
// is no record of the store.
using DamageCheck = std::function<std::optional<std::string>(std::string_view path, std::string_view bytes)>;

struct Root {
  std::string name;  // the root's name towards the cloud ("chats", "memory:<project>", ...)
  SyncRoot files;
  ConflictRule rule = ConflictRule::CloudCopy;
  // Where the files are reached; none means the host folder `files`.
  std::function<std::unique_ptr<LocalSide>()> side = {};
  // For files that name themselves inside (a code session carries its id): a conflict copy of the
  // version `bytes`, marked " (Cloud)" or " (Local)", made a file of its own. A copy under the
  // conflict name would still name the original, and two files would claim one record. None keeps
  // the copy as it is under the conflict name. Set, no other kind of copy is made: a download that
  // finds the file changed meanwhile leaves it to the next run.
  std::function<std::optional<OwnCopy>(std::string_view bytes, std::string_view mark)> own_copy = {};
  // For roots of a store's records. Set, no version that does not read as what it is is sent or
  // written here: this computer's goes nowhere and stays where it is (unless keep_damaged lets the
  // cloud's good copy take its place), the cloud's is not placed, and each is named
  // (SyncReport::damaged); the versions that do read stay as they are.
  DamageCheck damage = {};
  // Keeps the bytes of this computer's version of a path that does not read (by `damage`) where
  // the store keeps such bytes, and tells it, before the cloud's good copy takes its place in the
  // same run; false when they could not be kept (then nothing is told, and the version stays as
  // `damage` says). Unset, such a version only stays and is named.
  std::function<bool(const std::string& path, std::string_view bytes, const std::string& why)> keep_damaged = {};
  // Paths whose store could not read its file and runs on its fallback (marked damaged): what
  // stands here is no version of the user's. Nothing of it goes up while the cloud holds a good
  // copy; that copy is fetched and takes the path (a root that merges merges what was made here
  // since into it, with nothing counted as deleted); a path gone here is fetched again, never
  // deleted in the cloud. Where the cloud holds none, this computer's version, when it reads, is
  // all there is and goes up. Each path so settled is named in SyncReport::mended.
  std::vector<std::string> marked = {};
};

// A copy the run made beside a file, and whose version it holds.
struct ConflictCopy {
  std::string path;  // the copy
  std::string of;    // the file whose other version it is
  bool local = false;  // this computer's version, kept beside the cloud's; else the cloud's
  bool operator==(const ConflictCopy&) const = default;
};

// A version that does not read as what it is, and why.
struct Damaged {
  std::string path;
  bool in_cloud = false;  // the cloud's version (not placed here); else this computer's (not sent)
  std::string why;
  bool operator==(const Damaged&) const = default;
};

struct Remote {
  CloudAccess access;
  std::function<std::uint64_t()> epoch;           // read for every request
  std::chrono::milliseconds transfer_total{900'000};  // a batch or part request
};

struct SyncReport {
  std::string root;
  std::uint64_t uploaded = 0;
  std::uint64_t downloaded = 0;
  std::uint64_t deleted = 0;    // local files; deletions in the cloud are not counted
  // Paths the plan marked as conflicts, and those a late write or a kept edit gave a copy: every
  // copy the run made is counted here.
  std::uint64_t conflicts = 0;
  std::vector<ConflictCopy> conflict_copies;  // every copy written here, late writes' included
  std::vector<Damaged> damaged;
  // Marked paths (Root::marked) settled by this run, and versions here it found damaged and put
  // the cloud's good copy in place of (kept and told by Root::keep_damaged first, so not named in
  // `damaged`).
  std::vector<std::string> mended;
  // The base was left out: the cloud is not the one it was synced with (the root's mark is gone
  // or another: a cloud that lost the files), so nothing it lacks is taken for a deletion.
  bool base_ignored = false;
  std::vector<std::string> unreadable;       // local files that could not be read and stayed behind
  // Paths this run left as they were, with the reason: an entry of the cloud's the sync cannot
  // use, a file it could not write, a file changed here while the run worked on it. Each is
  // tried again by the next run; the rest of the root went on.
  std::vector<std::pair<std::string, std::string>> skipped;
  // Records merged with a value kept from this side where both sides changed it.
  std::vector<std::string> notes;
  // Files written to after the run (or a run before it that was stopped) had set their old
  // version aside and settled it: kept at their paths or beside them, and named.
  std::vector<LateWrite> late_writes;
};

using SyncProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;

// `base_dir` holds the base listings (<data>/cloud/base). Errors: check_epoch's texts
// ("stale_epoch", "cloud_busy", "HTTP <status>: ..."), the transport's, "<path>: unvollständig"
// for a part answer that ends early, or the local operation's. On an error, `so_far` (when given)
// receives what the run had done before it: the files it placed or removed here stay.
std::expected<SyncReport, std::string> run_cloud_sync(const Remote& remote, const Root& root,
                                                      const std::filesystem::path& base_dir,
                                                      const SyncProgress& progress = {},
                                                      SyncReport* so_far = nullptr);

// The file each synced root keeps in the cloud to tell a root a person emptied from a cloud that
// lost its files. Never a file of the root's on either side.
inline constexpr std::string_view kRootMark = ".velk-root";

// Byte-wise percent encoding: A-Z a-z 0-9 - . _ ~ stay, everything else "%XX" upper-case.
std::string url_encode(std::string_view text);
// The root's base file name without ".json": every byte outside A-Z a-z 0-9 - becomes "_".
std::string base_key(std::string_view root_name);
// What a run last synced belongs to the account it was synced with: each account (a cloud address
// and an email) keeps its bases in a folder of its own below `bases` (<data>/cloud/base), so
// signing in with another account starts from no base and deletes nothing here. Never moves a
// file and never fails; the folder may not exist yet.
std::filesystem::path account_bases(const std::filesystem::path& bases, std::string_view cloud, std::string_view email);
// Bases an older program kept directly in `bases`, claimed once, when the program starts: by the
// account its cloud state names then (the one signed in when they were written), moved into that
// account's folder. With no account named, or one that has a folder already, nobody can say whose
// they are: they go to kUnclaimedBases, which no account reads, so every account starts from no
// base (each file here new, nothing deleted). Answers where they went, or nothing when there were
// none.
inline constexpr std::string_view kUnclaimedBases = "unclaimed";
std::optional<std::filesystem::path> claim_older_bases(const std::filesystem::path& bases, std::string_view cloud,
                                                       std::string_view email);
// The name an account's synced state goes by: "account-" and 24 hex digits of SHA-256 over the
// cloud address (no trailing "/") and the email, both in lower case. It tells nothing of either.
std::string account_key(std::string_view cloud, std::string_view email);

// The paths of `files` (absolute, as the stores name them) that lie inside the root and take part
// in its sync, as the root names them.
std::vector<std::string> marked_paths(const SyncRoot& root, const std::vector<std::filesystem::path>& files);

// Never an error: a missing or damaged base is empty.
FileMap load_base(const std::filesystem::path& base_dir, std::string_view root_name);
bool save_base(const std::filesystem::path& base_dir, std::string_view root_name, const FileMap& base);

// A base entry written at most this many seconds before the run that records it, by this
// computer's clock, keeps its content digest: an edit here later in the same second with the same
// size is seen by its content. Big files get theirs as their parts are read or received.
inline constexpr std::int64_t kRacySeconds = 2;

}  // namespace velk::sync
