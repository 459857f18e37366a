#include "proxy/api_token.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <system_error>

#include "helpers/unicode.hpp"
#include "util/atomic_write.hpp"
#include "util/log.hpp"
#include "platform/random_token.hpp"

namespace velk::proxy {
namespace {

namespace fs = std::filesystem;

// Reading and replacing the token file is one step: two requests that find a damaged file make
// one token between them.
std::mutex& file_mutex() {
  static std::mutex m;
  return m;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Visible ASCII and tab only: anything else in a header makes it unusable.
bool visible_ascii(std::string_view text) {
  for (unsigned char c : text)
    if ((c < 0x20 || c > 0x7E) && c != '\t') return false;
  return true;
}

// What the token file looked like when its token was last read. A replacement (a renewal, an
// edit by hand) changes the inode, the size or the change time, so the next request reads it
// again; an unchanged file costs a stat, not an open and a read, on every request.
struct FileStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};
  timespec ctime{};
  bool operator==(const FileStamp& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
  }
};

std::optional<FileStamp> stamp_of(const fs::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return FileStamp{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

struct KnownToken {
  FileStamp stamp;
  std::string token;
};

// Guarded by file_mutex().
std::map<fs::path, KnownToken>& known_tokens() {
  static auto* known = new std::map<fs::path, KnownToken>;
  return *known;
}

std::optional<std::string> read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text{std::istreambuf_iterator<char>(in), {}};
  if (in.bad()) return std::nullopt;
  return text;
}

// Replaces the file with a new token, readable by the user only (also when an older file had
// wider permission bits, which write_atomic would otherwise carry over).
std::expected<std::string, std::string> write_new_token(const fs::path& path) {
  auto token = new_api_token();
  if (!token) return token;
  std::error_code ec;
  if (fs::exists(path, ec)) fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, ec);
  if (auto written = util::write_atomic(path, *token); !written) return std::unexpected(written.error());
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, ec);
  return token;
}

}  // namespace

std::expected<std::string, std::string> new_api_token() { return platform::random_hex_token(); }

std::optional<std::string> accepted_token(std::string_view content) {
  std::string_view t = helpers::trim(content);
  if (t.size() != 64) return std::nullopt;
  for (char c : t)
    if (!is_hex(c)) return std::nullopt;
  return std::string(t);
}

namespace {

// The stored token, if the file holds one; never writes. Called with the file lock held.
std::optional<std::string> stored_token(const fs::path& path, bool* file_unusable) {
  auto& known = known_tokens();
  const std::optional<FileStamp> before = stamp_of(path);
  if (auto it = known.find(path); it != known.end()) {
    if (before && it->second.stamp == *before) return it->second.token;
    known.erase(it);
  }
  std::optional<std::string> content = read_whole(path);
  if (content) {
    if (auto token = accepted_token(*content)) {
      // Kept only when the file did not change while it was read.
      if (before && stamp_of(path) == before) known[path] = KnownToken{*before, *token};
      return *token;
    }
  }
  if (file_unusable) *file_unusable = content.has_value();
  return std::nullopt;
}

}  // namespace

std::expected<std::string, std::string> read_api_token(const fs::path& data_dir) {
  const fs::path path = data_dir / kTokenFileName;
  std::lock_guard lock(file_mutex());
  bool unusable = false;
  if (auto token = stored_token(path, &unusable)) return *token;
  auto written = write_new_token(path);
  if (written && unusable) util::log("PROXY", "local-api.token war unbrauchbar und wurde durch ein neues Token ersetzt");
  return written;
}

std::expected<std::string, std::string> renew_api_token(const fs::path& data_dir) {
  std::lock_guard lock(file_mutex());
  return write_new_token(data_dir / kTokenFileName);
}

std::string presented_token(std::optional<std::string_view> authorization) {
  if (!authorization) return {};
  std::string_view h = *authorization;
  if (h.size() < 7 || !visible_ascii(h) || !h.starts_with("Bearer ")) return {};
  return std::string(helpers::trim(h.substr(7)));
}

bool bearer_matches(std::optional<std::string_view> authorization, std::string_view expected) {
  if (expected.empty()) return false;
  std::string presented = presented_token(authorization);
  // Equal lengths first (the length of a token is no secret), then every byte in constant time.
  return presented.size() == expected.size() && CRYPTO_memcmp(presented.data(), expected.data(), expected.size()) == 0;
}

bool presents_api_token(std::optional<std::string_view> authorization, const fs::path& data_dir) {
  std::optional<std::string> token;
  {
    std::lock_guard lock(file_mutex());
    token = stored_token(data_dir / kTokenFileName, nullptr);
  }
  return token && bearer_matches(authorization, *token);
}

}  // namespace velk::proxy
