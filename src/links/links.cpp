#include "links/links.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "platform/url_scheme.hpp"
#include "util/atomic_write.hpp"
#include "util/log.hpp"
#include "util/paths.hpp"

namespace velk::links {
namespace fs = std::filesystem;

namespace {

// Decodes one UTF-8 sequence at `i`; nullopt when it is not well formed.
std::optional<std::pair<char32_t, std::size_t>> decode_at(std::string_view s, std::size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return std::pair{char32_t(b), std::size_t{1}};
  // Gives 0 for continuation bytes and for 0xC0 and 0xC1, which could only start overlong forms.
  // For the bytes C2 A0, len is 2, the mask below is 0x1F, and the result is (2 << 6) | 0x20 =
  // 0xA0.
  std::size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 ? 2 : 0;
  if (len == 0 || b > 0xF4 || i + len > s.size()) return std::nullopt;
  char32_t cp = b & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (c & 0x3F);
  }
  // Rejects overlong forms (E0 80 80 would decode to 0), values above 0x10FFFF and UTF-16
  // surrogates.
  if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF)) {
    return std::nullopt;
  }
  return std::pair{cp, len};
}

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto d = decode_at(s, i);
    if (!d) return false;
    i += d->second;
  }
  return true;
}

// Unicode White_Space.
bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim(std::string_view s) {
  // From the front: skip whole white-space characters.
  std::size_t start = 0;
  while (start < s.size()) {
    auto d = decode_at(s, start);
    if (!d || !is_space(d->first)) break;
    start += d->second;
  }
  s.remove_prefix(start);
  // From the back: find the start of the last character and test it.
  while (!s.empty()) {
    // Steps back over at most three continuation bytes to a possible lead byte. The decoded length
    // must then reach exactly to the end, or the tail is malformed and trimming stops there.
    std::size_t i = s.size() - 1;
    while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80 && s.size() - i < 4) --i;
    auto d = decode_at(s, i);
    if (!d || i + d->second != s.size() || !is_space(d->first)) break;
    s.remove_suffix(d->second);
  }
  return s;
}

// Holds the inbox lock while it lives. Without a lock file the inbox is still used, unguarded.
class InboxLock {
 public:
  // The lock sits on a file of its own because the inbox itself is replaced and deleted. Each
  // instance opens the file anew, so flock also keeps threads of one process apart.
  explicit InboxLock(const fs::path& folder) {
    fd_ = ::open((folder / kInboxLockFile).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) return;
    // A signal can interrupt the wait, so only EINTR tries again.
    while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  ~InboxLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
  }
  InboxLock(const InboxLock&) = delete;
  InboxLock& operator=(const InboxLock&) = delete;

 private:
  int fd_ = -1;
};

// The inbox text; nullopt when missing, unreadable or not UTF-8.
std::optional<std::string> read_inbox(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream text;
  // An empty file sets the fail state on `text`, not on `in`, so it yields an empty string and not
  // nullopt.
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  std::string s = text.str();
  if (!valid_utf8(s)) return std::nullopt;
  return s;
}

}  // namespace

bool has_link_prefix(std::string_view argument) {
  return argument.size() >= kPrefix.size() && argument.substr(0, kPrefix.size()) == kPrefix;
}

std::optional<std::string> clean_link(std::string_view argument) {
  std::string_view link = trim(argument);
  // The size limit counts the bytes left after trimming.
  if (link.size() < kPrefix.size() || link.size() > kMaxLinkBytes || !link.starts_with(kPrefix) ||
      link.find_first_of("\r\n") != std::string_view::npos) {
    return std::nullopt;
  }
  return std::string(link);
}

std::vector<std::string> split_inbox(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // Without a line feed after it, a final carriage return belongs to the line and stays.
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

void queue_link_in(const fs::path& folder, std::string_view argument, std::size_t keep) {
  auto link = clean_link(argument);
  if (!link) return;
  std::error_code ec;
  // Comes before the lock, whose file can only be created in an existing folder.
  fs::create_directories(folder, ec);
  InboxLock lock(folder);
  fs::path path = folder / kInboxFile;
  std::vector<std::string> lines;
  // An unreadable inbox counts as empty here, so the write below replaces it.
  if (auto text = read_inbox(path)) lines = split_inbox(*text);
  lines.push_back(*link);
  // With 11 lines and keep = 10, first is 1 and the oldest line goes. Blank and foreign lines
  // count as entries too.
  std::size_t first = lines.size() > keep ? lines.size() - keep : 0;
  std::string joined;
  for (std::size_t i = first; i < lines.size(); ++i) {
    if (i > first) joined += '\n';
    joined += lines[i];
  }
  // Replaced whole, so a crash mid-write never leaves half an inbox.
  if (auto written = util::write_atomic(path, joined); !written) {
    util::log("LINKS", "Link nicht vorgemerkt: " + written.error());
  }
}

void queue_link(std::string_view argument) { queue_link_in(util::data_dir(), argument); }

std::vector<std::string> take_links_from(const fs::path& folder) {
  fs::path path = folder / kInboxFile;
  std::error_code ec;
  // Checked before locking, so a look without an inbox creates no lock file.
  if (!fs::exists(path, ec)) return {};
  InboxLock lock(folder);
  auto text = read_inbox(path);
  if (!text || text->empty()) return {};
  ::unlink(path.c_str());
  std::vector<std::string> links;
  for (auto& line : split_inbox(*text)) {
    // Takes lines as they stand: seven bytes or more with the prefix, neither trimmed nor checked
    // for the upper limit.
    if (line.size() > kPrefix.size() - 1 && line.starts_with(kPrefix)) links.push_back(std::move(line));
  }
  return links;
}

std::vector<std::string> take_links() { return take_links_from(util::data_dir()); }

void register_scheme() {
  std::error_code ec;
  // The link resolves to the path of the running executable, which becomes the handler.
  fs::path program = fs::read_symlink("/proc/self/exe", ec);
  if (ec || program.empty()) return;
  if (platform::register_url_scheme(program)) util::log("LINKS", "URL-Schema velk:// registriert");
}

}  // namespace velk::links
