/*
 * Reads and writes whole files through POSIX descriptors and hands failures back as the text for
 * errno inside std::expected. write_new_note first claims a free name, then passes the text to
 * write_note, which replaces the file through util::write_atomic, while write_file writes in
 * place. The remaining functions work on text alone: lossy_utf8 repairs what valid_utf8 rejects,
 * and inline_value keeps a value on one line.
 */
#include "memory/files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <utf8proc.h>

#include "helpers/unicode.hpp"
#include "i18n/system_error.hpp"
#include "util/atomic_write.hpp"

namespace velk::memory {

std::string os_error_text(int error_number) { return i18n::system_error(error_number); }

std::string os_error_text(const std::error_code& ec) { return i18n::system_error(ec); }

std::expected<std::string, std::string> read_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error_text(errno));
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // close may overwrite errno, so the read's error is saved first.
      int err = errno;
      ::close(fd);
      return std::unexpected(os_error_text(err));
    }
    // Zero means end of file; a short read does not, so the loop goes on after one.
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

std::expected<void, std::string> write_file(const std::filesystem::path& path, std::string_view text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(os_error_text(errno));
  // Bytes accepted so far. write may take fewer than asked: if 4 of 10 go through, the next call
  // starts at offset 4 with 6 left. Empty text skips the loop and leaves an empty file.
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return std::unexpected(os_error_text(err));
    }
    done += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result counts too.
  if (::close(fd) != 0) return std::unexpected(os_error_text(errno));
  return {};
}

std::expected<void, std::string> write_note(const std::filesystem::path& path, std::string_view text) {
  return util::write_atomic(path, text);
}

std::expected<std::string, std::string> write_new_note(const std::filesystem::path& vault, std::string_view section,
                                                       std::string_view stem, std::string_view text) {
  for (unsigned n = 1;; ++n) {
    std::string id = std::string(section) + "/" + std::string(stem) + (n == 1 ? "" : " " + std::to_string(n)) + ".md";
    std::filesystem::path path = vault / std::filesystem::path(id);
    // O_EXCL makes the existence test and the creation one step, so two writers cannot both get
    // the same name. Only EEXIST moves on to the next number; other errors, such as a missing
    // section folder, end the search.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return std::unexpected(os_error_text(errno));
    }
    ::close(fd);
    if (auto written = write_note(path, text); !written) {
      // Takes the claimed, still empty file away again. The error_code overload keeps a failed
      // removal from throwing and hiding the write's own error.
      std::error_code ec;
      std::filesystem::remove(path, ec);
      return std::unexpected(written.error());
    }
    return id;
  }
}

bool valid_utf8(std::string_view text) {
  auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(text.size());
  while (left > 0) {
    utf8proc_int32_t c;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &c);
    // Negative results are decoding errors; stopping at zero as well keeps the loop from standing
    // still.
    if (n <= 0) return false;
    p += n;
    left -= n;
  }
  return true;
}

std::string lossy_utf8(std::string_view text) {
  if (valid_utf8(text)) return std::string(text);
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = 1;
    char32_t c = helpers::decode_char(text, i, len);
    helpers::append_char(out, c);
    i += len;
  }
  return out;
}

// Replaces byte for byte, so the length stays and "\r\n" becomes two blanks.
std::string inline_value(std::string_view value) {
  std::string out(value);
  for (char& c : out)
    if (c == '\n' || c == '\r') c = ' ';
  return out;
}

}  // namespace velk::memory
