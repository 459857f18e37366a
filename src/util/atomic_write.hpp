#pragma once
// Replaces a file whole: readers, crashes and power cuts see the old file or the new one.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace velk::util {

// Writes `contents` to a temporary file of its own in the target's folder
// (".<name>.velk<pid>-<16 hex digits>.tmp", hidden and never shared with another write), fsyncs
// it, renames it over `path` and fsyncs the folder. Writes of one target from any thread of this
// process take turns, so each acknowledged write leaves one whole text and the last one stays.
// On any failure the temporary file is removed and the target is left as it was. The error is a
// readable text naming the failed step and the system's reason ("rename … -> a.json: Is a
// directory"). The parent folder must exist; nothing is created but the file. A new file is
// readable by the user only; a replaced file keeps the permission bits of the file it replaces.
// The first write into a folder in this process removes what killed writers left there
// (clean_write_leftovers).
std::expected<void, std::string> write_atomic(const std::filesystem::path& path,
                                              std::string_view contents);

// Makes the new contents piece by piece: `fill` hands each piece to the function it is given, which
// answers false once a write failed (the rest is then dropped). `fill` answers an error of its own
// or nothing; the file is replaced only when it answered nothing and every piece was written.
using Fill = std::function<std::expected<void, std::string>(const std::function<bool(std::string_view)>& put)>;

// write_atomic for contents made piece by piece, so they need not be held whole.
std::expected<void, std::string> write_atomic_from(const std::filesystem::path& path, const Fill& fill);

// The same replacement for files rewritten many times a second, without waiting for the disk and
// without making a file each time: the contents go into a companion beside the target
// (".<name>.velk-next", made once and reused), which then trades places with the target in one
// rename (RENAME_EXCHANGE), so the old contents wait in the companion for the next write. Readers
// and a killed process see the old file or the new one, whole (the kernel keeps the written
// pages); no fsync, so a power cut before the pages reach the disk may lose the write: the writer
// puts the file on the disk behind itself with sync_to_disk. (A new file and a rename each time
// cost a millisecond and more where a folder's files change often: the file system searches for an
// inode that was not freed a moment ago.) Where names cannot be traded, a plain rename.
std::expected<void, std::string> write_atomic_cached(const std::filesystem::path& path, std::string_view contents);

// Waits until the file now at `path` and its folder's entry for it are on the disk.
std::expected<void, std::string> sync_to_disk(const std::filesystem::path& path);

// The same operation under the name the text-writing callers use.
std::expected<void, std::string> write_atomic_text(const std::filesystem::path& path,
                                                   std::string_view contents);

// How a failed write is said to the user: `step` ("create", "write", "chmod", "sync", "close",
// "rename"; once the contents are in place "sync folder", "open", "sync file"), the file the caller
// named (not the temporary one) and the system's error number. Until the program hands in the
// words of the user's language (i18n::use_write_failure_words at start), the error names the step,
// the file it failed on and the system's own words. Set once, before writes start.
using WriteFailureWords = std::string (*)(std::string_view step, const std::filesystem::path& file, int err);
void set_write_failure_words(WriteFailureWords words);

// True for a name write_atomic gives its temporary files.
bool is_write_temporary(std::string_view file_name);

// Removes the temporary files that writes killed before their rename left in `folder` (not its
// subfolders); those of another running process are kept. Once per folder and process: a folder
// that was already cleaned, or written to, in this process is left alone, so a write in flight is
// never touched. Returns how many were removed.
std::size_t clean_write_leftovers(const std::filesystem::path& folder);

}  // namespace velk::util
