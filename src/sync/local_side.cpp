/*
 * Carries out a sync run's file work in a host folder by passing the side's root to the shared
 * scan, archive, chunk and placement functions and turning their IoErrors into plain strings.
 * State links the calls: scan() stores the part files it met, and clean_parts() works from that
 * list, so a scan has to come first. Downloads, unpack() and remove() add the versions they set
 * aside to one list, which finish() settles and left_parts() reports on. The part tag is read at
 * the moment of each such call, so set_part_tag() affects only the work begun after it.
 */
#include "sync/local_side.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "shared/digest.hpp"
#include "sync/chunks.hpp"
#include "sync/parts.hpp"
#include "sync/scan.hpp"

namespace velk::sync {
namespace {

std::string text_of(const IoError& e) { return e.message; }

// Forwards pieces to a Download and records what the final placement displaced. It holds a
// reference to the side's list, so the side must outlive each download it hands out.
class FolderDownload final : public LocalDownload {
 public:
  FolderDownload(Download d, std::string path, std::string stamp, std::vector<Held>& held)
      : d_(std::move(d)), path_(std::move(path)), stamp_(std::move(stamp)), held_(held) {}
  std::expected<std::optional<Placement>, std::string> write(std::uint64_t offset, std::int64_t mtime, bool executable,
                                                             std::string_view bytes) override {
    auto placed = d_.write(offset, mtime, executable, bytes);
    if (!placed) return std::unexpected(text_of(placed.error()));
    // Two empties are told apart: no placement yet means more pieces are due, while a placement
    // with an empty `displaced` set nothing aside. This must run before the return below moves the
    // placement out.
    if (*placed && !(*placed)->displaced.empty()) held_.push_back(Held{(*placed)->displaced, path_, stamp_});
    return std::move(*placed);
  }

 private:
  Download d_;
  std::string path_, stamp_;
  std::vector<Held>& held_;  // the side's
};

class FolderSide final : public LocalSide {
 public:
  explicit FolderSide(SyncRoot root) : root_(std::move(root)) {}

  std::string where() const override { return root_.root.string(); }

  void set_part_tag(std::string tag) override { tag_ = std::move(tag); }

  std::expected<LocalScan, std::string> scan() override {
    auto scan = scan_folder(root_);
    if (!scan) return std::unexpected(text_of(scan.error()));
    // Replaces the earlier list rather than adding to it; a failed scan returned above and leaves
    // the old list in place.
    parts_ = std::move(scan->parts);
    return LocalScan{std::move(scan->listing), scan->root_missing};
  }

  // The path plays no part: the identity is inode, size and nanosecond time, so the entry must
  // have these filled in. Entries from current() do; those from digests() carry no inode or
  // nanosecond time.
  std::string stamp_of(const std::string&, const Entry& seen) const override {
    return file_stamp(seen.ino, seen.size, seen.seen_ns);
  }

  std::expected<std::vector<LateWrite>, std::string> clean_parts(const std::vector<std::string>& tags) override {
    const std::set<std::string> recorded(tags.begin(), tags.end());
    std::vector<std::string> theirs;
    std::set<std::string> unsettled;  // held versions whose note stays: never removed unseen
    std::vector<LateWrite> late;
    for (const auto& path : parts_) {
      const auto slash = path.rfind('/');
      const auto name = slash == std::string::npos ? path : path.substr(slash + 1);
      const auto tag = part_tag_of(name);
      // Part files under a tag that was not passed in are left alone, since they may belong to
      // another run.
      if (!tag || !recorded.contains(*tag)) continue;
      if (!is_note_name(name)) {
        theirs.push_back(path);
        continue;
      }
      // For a note directly in the root, `slash` is npos and npos + 1 wraps to 0, so the folder
      // prefix is empty and the held name stands alone.
      const std::string held = path.substr(0, slash + 1) + held_of_note(name);
      auto note = read_note(root_, path);
      // An unreadable note becomes a success with no late write, so it passes the failure check
      // and is queued for removal below.
      auto settled = note ? settle_held_in(root_, *note) : IoResult<std::optional<LateWrite>>(std::optional<LateWrite>());
      if (!settled) {
        unsettled.insert(held);
        continue;
      }
      if (*settled) late.push_back(std::move(**settled));
      if (!note) theirs.push_back(path);  // unreadable: nothing to settle by it
    }
    // Filtering waits until the loop is done because a held version can come before its note in
    // the list and already be queued when settling fails.
    std::erase_if(theirs, [&](const std::string& p) { return unsettled.contains(p); });
    auto removed = remove_parts(root_, theirs);
    if (!removed) return std::unexpected(text_of(removed.error()));
    return late;
  }

  // Every failed step removes its own temporary at once (an unfinished Download when dropped); a
  // version set aside stays only when its last look failed.
  bool left_parts() const override { return !held_.empty(); }

  // Versions that fail to settle go back into the list, so left_parts() stays true and another
  // call tries them again.
  std::vector<LateWrite> finish() override {
    std::vector<LateWrite> late;
    std::vector<Held> unsettled;
    for (auto& held : held_) {
      auto settled = settle_held_in(root_, held);
      if (!settled) unsettled.push_back(std::move(held));
      else if (*settled) late.push_back(std::move(**settled));
    }
    held_ = std::move(unsettled);
    return late;
  }

  std::expected<Packed, std::string> pack(const std::vector<std::string>& paths) override {
    auto packed = pack_tar(root_, paths);
    if (!packed) return std::unexpected(text_of(packed.error()));
    return std::move(*packed);
  }

  std::expected<Applied, std::string> unpack(std::string_view archive, const Expectation& expect) override {
    auto applied = apply_tar(root_, archive, ApplyOptions{tag_, expect});
    if (!applied) return std::unexpected(text_of(applied.error()));
    // Copied, not moved, because the caller receives `applied` with its own held list intact.
    held_.insert(held_.end(), applied->held.begin(), applied->held.end());
    return std::move(*applied);
  }

  std::expected<std::unique_ptr<LocalDownload>, std::string> begin_download(std::string_view path, std::uint64_t total,
                                                                            Expect expect) override {
    // Taken before `expect` is moved into begin() on the next line; the download needs it later to
    // record a displaced version.
    std::string stamp = expect.stamp;
    auto d = Download::begin(root_, path, total, tag_, std::move(expect));
    if (!d) return std::unexpected(text_of(d.error()));
    return std::make_unique<FolderDownload>(std::move(*d), std::string(path), std::move(stamp), held_);
  }

  std::expected<LocalChunk, std::string> read_chunk(std::string_view path, std::uint64_t offset) override {
    // The qualifier is required: inside the class the plain name finds this member and hides the
    // free function.
    auto chunk = sync::read_chunk(root_, path, offset, kMaxReadChunk);
    if (!chunk) return std::unexpected(text_of(chunk.error()));
    return LocalChunk{std::move(*chunk), is_executable(root_, path)};
  }

  // Returns a value on every path here; the outcome of the batch is in Removed itself, not in the
  // error string.
  std::expected<Removed, std::string> remove(const std::vector<Removal>& files) override {
    auto removed = remove_checked(root_, files, tag_);
    held_.insert(held_.end(), removed.held.begin(), removed.held.end());
    return removed;
  }

  FileMap current(const std::vector<std::string>& paths) override {
    FileMap out;
    for (const auto& path : paths) {
      auto normal = check_rel_path(path);
      if (!normal) continue;
      auto file = open_for_read(root_, *normal);
      struct stat st{};
      if (!file || ::fstat(file->get(), &st) != 0) continue;
      // Keyed by the path as the caller spelled it, not the normalised form, so lookups with the
      // same string work. The digest stays empty.
      out[path] = Entry{static_cast<std::uint64_t>(st.st_size), mtime_seconds(st.st_mtim), {},
                        static_cast<std::uint64_t>(st.st_ino), nanoseconds(st.st_mtim)};
    }
    return out;
  }

  FileMap digests(const std::vector<std::string>& paths) override {
    FileMap out;
    // One 1 MiB buffer serves all the files in the batch.
    std::string block(1u << 20, '\0');
    for (const auto& path : paths) {
      auto normal = check_rel_path(path);
      if (!normal) continue;
      auto file = open_for_read(root_, *normal);
      struct stat st{};
      if (!file || ::fstat(file->get(), &st) != 0 || static_cast<std::uint64_t>(st.st_size) > kMaxSyncFileSize) continue;
      // Read a block at a time: a big file never sits in memory whole.
      shared::Sha256Stream hash;
      const auto size = static_cast<std::uint64_t>(st.st_size);
      std::uint64_t got = 0;
      while (got < size) {
        // Never reads past the size seen at the start: with full reads, 2,500,000 bytes arrive as
        // 1,048,576, 1,048,576 and 402,848. A short read just advances `got` by less.
        const auto n = ::pread(file->get(), block.data(), std::min<std::uint64_t>(block.size(), size - got), static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        // An error or an early end of file leaves `got` below `size`, and the check after the loop
        // then drops the path.
        if (n <= 0) break;
        hash.update(std::string_view(block.data(), static_cast<std::size_t>(n)));
        got += static_cast<std::uint64_t>(n);
      }
      // A second look through the same descriptor: growth shows in the size, a rewrite of equal
      // length in the modification time.
      struct stat after{};
      // Changed while read: its digest would describe neither version.
      if (got != size || ::fstat(file->get(), &after) != 0 || after.st_size != st.st_size ||
          after.st_mtim.tv_sec != st.st_mtim.tv_sec || after.st_mtim.tv_nsec != st.st_mtim.tv_nsec)
        continue;
      out[path] = Entry{size, mtime_seconds(st.st_mtim), hash.hex()};
    }
    return out;
  }

  // A rejected path, an unresolved folder, a failed open and a failed time change all give the
  // same false.
  bool set_mtime(std::string_view path, std::int64_t mtime) override {
    auto normal = check_rel_path(path);
    if (!normal) return false;
    auto split = split_rel_path(*normal);
    if (!split) return false;
    auto dir = resolve_dir(root_, split->first, false);
    if (!dir) return false;
    auto file = open_in_dir(*dir, split->second, OpenMode::write_existing);
    return file && sync::set_mtime(*file, mtime).has_value();
  }

 private:
  SyncRoot root_;
  // Starts with a fresh tag, so temporaries are tagged even if set_part_tag() is never called.
  std::string tag_ = new_part_tag();
  std::vector<std::string> parts_;  // the sync's own files the last scan found
  std::vector<Held> held_;          // versions this run set aside, until its last look
};

}  // namespace

// The side keeps its own copy of the root, so the caller's object need not outlive it.
std::unique_ptr<LocalSide> folder_side(const SyncRoot& root) { return std::make_unique<FolderSide>(root); }

}  // namespace velk::sync
