/*
 * Unpacks a tar archive entry by entry through a libarchive reader and a disk writer. Each entry's
 * name, type and link target are checked as the archive gives them, then its paths are rewritten
 * to lie under the target folder and its data is copied. The first failure ends the loop, and the
 * partly filled folder is removed.
 */
#include "util/unpack.hpp"

#include "util/archive_copy.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <optional>
#include <system_error>

namespace velk::util {
namespace {

namespace fs = std::filesystem;

// A path inside the archive that stays inside the folder it is unpacked to.
bool stays_inside(const fs::path& relative) {
  // The check is made on the text alone, without looking at the disk: "a/../../escape" normalizes
  // to "../escape" and is refused, while "a/../b" becomes "b" and passes.
  if (relative.empty() || relative.is_absolute()) return false;
  fs::path normal = relative.lexically_normal();
  return !normal.empty() && *normal.begin() != "..";
}

}  // namespace

// Copies the text, because libarchive's string belongs to the handle and would not outlive it.
std::string archive_error(archive* a, std::string_view fallback) {
  const char* text = archive_error_string(a);
  return text ? std::string(text) : std::string(fallback);
}

// Moves one entry's data after its header has been written. The flag in a failure is true when the
// writer failed and false when the reader did; results of ARCHIVE_WARN or better do not stop the
// copy.
std::optional<EntryCopyFailure> copy_entry_data(archive* reader, archive* writer) {
  const void* block = nullptr;
  std::size_t size = 0;
  la_int64_t offset = 0;
  for (;;) {
    int r = archive_read_data_block(reader, &block, &size, &offset);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return EntryCopyFailure{false, archive_error(reader, "broken archive")};
    // Passing the offset on keeps the gaps of a sparse file in place.
    if (archive_write_data_block(writer, block, size, offset) < ARCHIVE_WARN) {
      return EntryCopyFailure{true, archive_error(writer, "cannot write")};
    }
  }
  if (archive_write_finish_entry(writer) < ARCHIVE_WARN) return EntryCopyFailure{true, archive_error(writer, "cannot write")};
  return std::nullopt;
}

std::expected<void, std::string> unpack_tar(const fs::path& archive_path, const fs::path& into) {
  std::error_code ec;
  fs::remove_all(into, ec);
  fs::create_directories(into, ec);
  if (ec) return std::unexpected(ec.message());

  archive* reader = archive_read_new();
  archive_read_support_filter_all(reader);
  archive_read_support_format_tar(reader);
  archive* writer = archive_write_disk_new();
  // Every entry is checked below and written under `into` by its full path; links may only point
  // inside the archive, so writing through them stays inside too.
  archive_write_disk_set_options(writer, ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                             ARCHIVE_EXTRACT_SECURE_SYMLINKS);
  std::optional<std::string> failure;
  if (archive_read_open_filename(reader, archive_path.c_str(), 1 << 16) != ARCHIVE_OK) {
    failure = archive_error(reader, "cannot open the archive");
  }
  archive_entry* entry = nullptr;
  while (!failure) {
    int rc = archive_read_next_header(reader, &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN) {
      failure = archive_error(reader, "broken archive");
      break;
    }
    // An entry without a name becomes an empty path, which `stays_inside` refuses.
    fs::path name = archive_entry_pathname(entry) ? archive_entry_pathname(entry) : "";
    auto type = archive_entry_filetype(entry);
    if (!stays_inside(name)) {
      failure = "entry outside the archive: " + name.string();
      break;
    }
    const char* hardlink = archive_entry_hardlink(entry);
    // A hard link entry may carry no file type of its own; it is checked by its target below.
    if (hardlink == nullptr && type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK) {
      failure = "special file in the archive: " + name.string();
      break;
    }
    if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      // A symbolic link's target is relative to the link's own folder: "a/b" pointing to "../c"
      // resolves to "c" and passes. Joining an absolute target discards the parent, so the
      // absolute-path check catches it.
      if (target == nullptr || !stays_inside(name.parent_path() / target)) {
        failure = "link out of the archive: " + name.string();
        break;
      }
    }
    if (hardlink != nullptr) {
      // A hard link's target is named from the archive's root, not from the entry's folder. It
      // needs the same `into` prefix as the entry's path, or it would be looked up from the
      // working directory.
      if (!stays_inside(hardlink)) {
        failure = "link out of the archive: " + name.string();
        break;
      }
      archive_entry_set_hardlink(entry, (into / hardlink).c_str());
    }
    archive_entry_set_pathname(entry, (into / name).c_str());
    if (archive_write_header(writer, entry) < ARCHIVE_WARN) {
      failure = archive_error(writer, "cannot write");
      break;
    }
    if (auto f = copy_entry_data(reader, writer)) failure = std::move(f->text);
  }
  // Freeing the writer also closes it, which applies directory times and permissions it had put
  // off. That has to happen before the folder is removed or handed to the caller.
  archive_read_free(reader);
  archive_write_free(writer);
  if (failure) {
    fs::remove_all(into, ec);
    return std::unexpected(*failure);
  }
  return {};
}

}  // namespace velk::util
