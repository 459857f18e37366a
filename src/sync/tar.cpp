/*
 * Writes and reads the tar archives in which files travel between a sync root and the cloud. The
 * writing side builds GNU tar blocks by hand in one string; the reading side goes through
 * libarchive, with each_entry handing every regular file to a callback. pack_tar reads files of
 * the root into an archive and apply_tar places an archive's files into the root, through a
 * temporary file and a lock on the folder. clean_tar rebuilds an archive from its accepted members
 * without touching the disk. Archives and file contents are held in memory whole.
 */
#include "sync/tar.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "shared/digest.hpp"
#include "sync/chunks.hpp"
#include "sync/parts.hpp"
#include "sync/reasons.hpp"

namespace velk::sync {
namespace {

// Writes 0644 into a field of 8 as "0000644" and a NUL. Higher digits that do not fit are dropped,
// so the value must fit: size and time have 11 digits, which is enough below 8 GiB.
void put_octal(char* field, std::size_t width, std::uint64_t value) {
  // width - 1 digits, right-aligned, zero-padded, then NUL.
  for (std::size_t i = width - 1; i-- > 0;) {
    field[i] = static_cast<char>('0' + (value & 7));
    value >>= 3;
  }
  field[width - 1] = '\0';
}

// One 512-byte header. A name of exactly 100 bytes fills its field without a closing NUL, which
// tar allows; a longer one is cut, so append_header writes it out beforehand.
std::string header_block(std::string_view name, std::uint64_t size, std::int64_t mtime, char type,
                         unsigned mode = 0644) {
  std::string h(512, '\0');
  std::memcpy(h.data(), name.data(), std::min<std::size_t>(name.size(), 100));
  put_octal(&h[100], 8, mode);
  put_octal(&h[124], 12, size);
  put_octal(&h[136], 12, static_cast<std::uint64_t>(std::max<std::int64_t>(mtime, 0)));
  h[156] = type;
  // The GNU form of the magic, which goes with the long-name entries of append_header.
  std::memcpy(&h[257], "ustar ", 6);
  std::memcpy(&h[263], " \0", 2);
  // The checksum is taken with its own field full of blanks, so this must come before the sum, and
  // the sum after every other field.
  std::memset(&h[148], ' ', 8);
  std::uint64_t sum = 0;
  for (unsigned char c : h) sum += c;
  put_octal(&h[148], 8, sum);
  return h;
}

// Fills up to the next multiple of 512 and adds nothing when already there: 700 bytes get 324
// more, 1024 get none. It counts from the start of the string, so that must hold the archive from
// its first block.
void pad(std::string& out) { out.append((512 - out.size() % 512) % 512, '\0'); }

// The first 100 bytes of a long name, cut back to a whole UTF-8 character.
std::string_view short_name(std::string_view name) {
  if (name.size() <= 100) return name;
  std::size_t cut = 100;
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  // If a two-byte character lies at bytes 99 and 100, byte 100 is a continuation byte and the cut
  // moves back to 99, leaving the character out whole.
  return name.substr(0, cut);
}

// A name over 100 bytes first goes into an entry of type 'L', whose size counts the closing NUL. A
// 150-byte name thus takes a header, one block for its 151 bytes and the real header: 1536 bytes
// before the contents.
void append_header(std::string& out, std::string_view name, std::uint64_t size, std::int64_t mtime,
                   unsigned mode = 0644) {
  if (name.size() > 100) {
    out += header_block("././@LongLink", name.size() + 1, 0, 'L');
    out += name;
    out += '\0';
    pad(out);
  }
  out += header_block(short_name(name), size, mtime, '0', mode);
}

using EntryFn = std::function<std::expected<void, std::string>(archive*, archive_entry*)>;

// Walks the regular files of an archive in memory.
std::expected<void, std::string> each_entry(std::string_view bytes, const EntryFn& fn) {
  // Frees the reader on every way out. No decompression is turned on, so the bytes must be a plain
  // tar.
  std::unique_ptr<archive, decltype(&archive_read_free)> a(archive_read_new(), archive_read_free);
  archive_read_support_format_tar(a.get());
  archive_read_support_format_gnutar(a.get());
  if (archive_read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK)
    return std::unexpected(std::string(archive_error_string(a.get()) ? archive_error_string(a.get()) : "bad archive"));
  archive_entry* entry = nullptr;
  while (true) {
    // Moving on skips whatever the callback left unread, so it may return without taking the data.
    const int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) return {};
    // A mere warning still gives a usable entry; only worse results end the walk.
    if (r < ARCHIVE_WARN) {
      // An empty archive (zero blocks only, or nothing) is not an error.
      const char* text = archive_error_string(a.get());
      return std::unexpected(std::string(text ? text : "bad archive"));
    }
    if (archive_entry_filetype(entry) != AE_IFREG) continue;
    // An error from the callback ends the walk. To pass over a single entry it must return
    // success.
    if (auto done = fn(a.get(), entry); !done) return done;
  }
}

std::expected<std::string, std::string> entry_data(archive* a, archive_entry* entry, std::size_t archive_size) {
  std::string data;
  const auto size = archive_entry_size_is_set(entry) ? static_cast<std::uint64_t>(archive_entry_size(entry)) : 0;
  // The size in the header is only a claim, so the archive's own size caps the reservation: an
  // entry claiming 5 GB in a 10 KB archive reserves 10 KB.
  data.reserve(std::min<std::uint64_t>(size, archive_size));
  char buffer[65536];
  while (true) {
    const auto n = archive_read_data(a, buffer, sizeof buffer);
    if (n < 0) return std::unexpected(std::string(archive_error_string(a) ? archive_error_string(a) : "bad archive"));
    if (n == 0) return data;
    data.append(buffer, static_cast<std::size_t>(n));
  }
}

// Backslashes become slashes before any path check, so "a\b.txt" is judged and placed as
// "a/b.txt". A name libarchive cannot give becomes empty.
std::string entry_name(archive_entry* entry) {
  const char* raw = archive_entry_pathname(entry);
  std::string name = raw ? raw : "";
  for (auto& c : name)
    if (c == '\\') c = '/';
  return name;
}

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The lead byte tells the length: 0xC3 begins two bytes, 0xE2 three. 0 stands for a byte that
    // cannot begin a character, such as a continuation byte on its own.
    const std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += n;
  }
  return true;
}

}  // namespace

bool is_sync_temporary(std::string_view name) { return name.size() >= kPartSuffix.size() && name.ends_with(kPartSuffix); }

IoResult<Packed> pack_tar(const SyncRoot& root, const std::vector<std::string>& paths) {
  Packed packed;
  for (const auto& path : paths) {
    auto normal = check_rel_path(path);
    // Paths that are malformed or excluded are dropped without a word; only files that could not
    // be read are reported.
    if (!normal || !is_included(root, path)) continue;
    auto file = open_for_read(root, *normal);
    if (!file) {
      packed.unreadable.push_back(path);
      continue;
    }
    struct stat st{};
    if (::fstat(file->get(), &st) != 0) return std::unexpected(system_error(errno));
    // Taken from the open descriptor, so size and contents belong to the same file even if the
    // name is given to another one meanwhile.
    const Entry e{static_cast<std::uint64_t>(st.st_size), mtime_seconds(st.st_mtim)};
    // Where this file's header begins; a failed read cuts the archive back to here, as if the file
    // had not been started.
    const auto mark = packed.bytes.size();
    append_header(packed.bytes, path, e.size, e.mtime);
    const auto data_at = packed.bytes.size();
    packed.bytes.resize(data_at + e.size);
    std::uint64_t got = 0;
    bool failed = false;
    // Reads exactly the size promised in the header. Bytes added to the file meanwhile are left
    // out; an early end counts as failure.
    while (got < e.size) {
      const auto n = ::pread(file->get(), packed.bytes.data() + data_at + got, e.size - got, static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        failed = true;  // unreadable, or shrank while read: its header would lie
        break;
      }
      got += static_cast<std::uint64_t>(n);
    }
    if (failed) {
      packed.bytes.resize(mark);
      packed.unreadable.push_back(path);
      continue;
    }
    Entry packed_entry = e;
    // Hashed from the packed bytes and not from the file again, so the hash fits what is sent even
    // if the file changes now.
    packed_entry.sha256 = shared::sha256_hex(std::string_view(packed.bytes).substr(data_at, e.size));
    pad(packed.bytes);
    packed.entries[path] = std::move(packed_entry);
  }
  // Two zero blocks end a tar archive.
  packed.bytes.append(1024, '\0');
  return packed;
}

// Each entry is checked, written to a temporary file in its target folder, given its time and then
// placed by place_file. Trouble with one file puts it in skipped and the walk goes on; a broken
// archive makes the whole call fail, though files placed before that stay.
IoResult<Applied> apply_tar(const SyncRoot& root, std::string_view archive_bytes, const ApplyOptions& options) {
  const std::string tag = options.tag.empty() ? new_part_tag() : options.tag;
  Applied applied;
  // Versions that left their names, settled together after one grace at the end.
  struct Displaced {
    Fd dir;
    Placement placed;
    std::string rel, name;
    Expect expect;
  };
  std::vector<Displaced> displaced;
  auto walked = each_entry(archive_bytes, [&](archive* a, archive_entry* entry) -> std::expected<void, std::string> {
    const std::string name = entry_name(entry);
    // Returns success on purpose: an error would end the walk for all later entries.
    auto skip = [&](std::string why) -> std::expected<void, std::string> {
      applied.skipped.emplace_back(name, std::move(why));
      return {};
    };
    if (!valid_utf8(name)) return skip(std::string(reason::bad_name));
    auto normal = check_rel_path(name);
    // Unlike the other cases, a malformed or excluded name is passed over without an entry in
    // skipped.
    if (!normal || !is_included(root, name)) return {};
    Expect expect;
    // Without an expect function every file is taken with a default Expect; with one, a name it
    // does not know is skipped.
    if (options.expect) {
      auto wanted = options.expect(name);
      if (!wanted) return skip(std::string(reason::not_asked_for));
      expect = std::move(*wanted);
    }
    const std::int64_t mtime = archive_entry_mtime_is_set(entry) ? archive_entry_mtime(entry) : 0;
    auto split = split_rel_path(*normal);
    if (!split) return skip(split.error().message);
    auto dir = resolve_dir(root, split->first, true);
    if (!dir) return skip(dir.error().message);
    // Read before the lock and the temporary file, so a damaged archive ends the walk with neither
    // to clean up.
    auto data = entry_data(a, entry, archive_bytes.size());
    if (!data) return std::unexpected(data.error());
    // A transfer of another program sharing the folder has it: this file waits for the next run.
    if (::flock(dir->get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK)
      return skip(std::string(reason::busy));
    const std::string temp = part_name(tag);
    auto file = open_in_dir(*dir, temp, OpenMode::create_truncate);
    if (!file) return skip(file.error().message);
    // For failures once the temporary file exists: removes it, then skips the entry.
    auto fail = [&](IoError e) {
      ::unlinkat(dir->get(), temp.c_str(), 0);
      return skip(e.message);
    };
    for (std::size_t done = 0; done < data->size();) {
      const auto n = ::write(file->get(), data->data() + done, data->size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(system_error(errno));
      done += static_cast<std::size_t>(n);
    }
    // Set before placing, so the file does not appear under its real name with the time of the
    // download.
    if (auto set = set_mtime(*file, mtime); !set) return fail(set.error());
    auto placed = place_file(*dir, temp, *normal, expect);
    if (!placed) return fail(placed.error());
    if (!placed->displaced.empty()) {
      // The copy keeps the folder open after this callback ends. It shares the lock with the
      // original, so unlocking through it frees the folder for both.
      Fd held(::fcntl(dir->get(), F_DUPFD_CLOEXEC, 0));
      if (held.get() >= 0) {
        ::flock(held.get(), LOCK_UN);  // the folder is free for the next file while this one waits
        displaced.push_back(Displaced{std::move(held), std::move(*placed), std::string(*normal), name, expect});
        return {};
      }
      // No descriptor to come back with: settled at once.
      placed = settle_displaced(*dir, *placed, *normal, expect);
      if (!placed) return skip(placed.error().message);
      if (!placed->displaced.empty()) applied.held.push_back(Held{placed->displaced, *normal, expect.stamp});
    }
    if (placed->how == Placement::How::replaced) applied.written.push_back(name);
    else applied.kept.emplace_back(name, placed->copy);
    if (placed->local_copy) applied.local_copies.push_back(placed->copy);
    return {};
  });
  // One wait serves all displaced versions: fifty of them cost one grace, not fifty.
  if (!displaced.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(kDisplacedGraceMs));
  // Runs even if the walk broke off, since files placed before that may have displaced versions
  // waiting. The walk's error is therefore looked at only afterwards.
  for (auto& d : displaced) {
    auto settled = settle_displaced(d.dir, d.placed, d.rel, d.expect);
    if (!settled) {
      applied.skipped.emplace_back(d.name, settled.error().message);
      continue;
    }
    if (!settled->displaced.empty()) applied.held.push_back(Held{settled->displaced, d.rel, d.expect.stamp});
    if (settled->how == Placement::How::replaced) applied.written.push_back(d.name);
    else applied.kept.emplace_back(d.name, settled->copy);
    if (settled->local_copy) applied.local_copies.push_back(settled->copy);
  }
  if (!walked) return std::unexpected(IoError{IoError::Kind::invalid, walked.error()});
  return applied;
}

std::expected<std::map<std::string, std::string>, std::string> read_tar_files(std::string_view archive_bytes) {
  std::map<std::string, std::string> files;
  auto walked = each_entry(archive_bytes, [&](archive* a, archive_entry* entry) -> std::expected<void, std::string> {
    auto data = entry_data(a, entry, archive_bytes.size());
    if (!data) return std::unexpected(data.error());
    // Names are not checked against a root here; if one occurs twice, the later contents win.
    files[entry_name(entry)] = std::move(*data);
    return {};
  });
  if (!walked) return std::unexpected(walked.error());
  return files;
}

// Only path, contents, time and whether the file is executable are carried over, under freshly
// written headers; owners, links and other attributes are left behind. An empty wanted accepts
// every path the root includes.
std::expected<CleanTar, std::string> clean_tar(std::string_view archive_bytes, const SyncRoot& root,
                                               const std::function<bool(const std::string&)>& wanted) {
  CleanTar out;
  std::map<std::string, std::size_t> seen;  // a later member replaces an earlier one
  std::vector<TarMember> members;
  auto walked = each_entry(archive_bytes, [&](archive* a, archive_entry* entry) -> std::expected<void, std::string> {
    const auto name = entry_name(entry);
    auto normal = check_rel_path(name);
    if (!normal || !is_included(root, *normal) || (wanted && !wanted(*normal))) {
      out.refused.push_back(name);
      return {};
    }
    auto data = entry_data(a, entry, archive_bytes.size());
    if (!data) return std::unexpected(data.error());
    TarMember m{*normal, std::move(*data), archive_entry_mtime_is_set(entry) ? archive_entry_mtime(entry) : 0,
                (archive_entry_perm(entry) & 0111) != 0};
    if (auto it = seen.find(m.path); it != seen.end()) {
      // The later member takes the earlier one's place, so the new archive holds each path once,
      // in order of first appearance.
      members[it->second] = std::move(m);
    } else {
      seen[m.path] = members.size();
      members.push_back(std::move(m));
    }
    return {};
  });
  if (!walked) return std::unexpected(walked.error());
  for (const auto& m : members) {
    append_header(out.bytes, m.path, m.contents.size(), m.mtime, m.executable ? 0755 : 0644);
    out.bytes += m.contents;
    pad(out.bytes);
    // A negative time becomes 0 here as in header_block, so the entry agrees with the archive.
    out.entries[m.path] = Entry{m.contents.size(), std::max<std::int64_t>(m.mtime, 0), shared::sha256_hex(m.contents)};
  }
  out.bytes.append(1024, '\0');
  return out;
}

// Three bytes under a short name give 2048 bytes: header, one padded block and the two closing
// blocks. The path is written as given, without a check.
std::string single_file_tar(std::string_view path, std::string_view contents, std::int64_t mtime) {
  std::string out;
  append_header(out, path, contents.size(), mtime);
  out += contents;
  pad(out);
  out.append(1024, '\0');
  return out;
}

}  // namespace velk::sync
