#include "chats/saved_list.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "util/atomic_write.hpp"
#include "util/packed.hpp"

namespace velk::chats {
namespace {

constexpr std::string_view kMagic = "velk-chats-list-1\n";
// The fixed fields behind the magic: the folder's device and inode, the index's checksum, the
// order's digest and the text's length.
constexpr std::size_t kFields = 5 * 8;
constexpr std::size_t kHead = kMagic.size() + kFields;
constexpr std::size_t kPiece = std::size_t(1) << 20;  // a multiple of the checksum's block

constexpr std::uint64_t kMul = 0x9e3779b97f4a7c15ull;

// A checksum of megabytes that costs little more than reading them: four lanes of 8 bytes each,
// every word folded in by a step that cannot map two different words to the same lane. Pieces
// given to add must be whole blocks of 32 bytes, but for the last one.
class Sum {
 public:
  void add(const char* p, std::size_t n) {
    length_ += n;
    std::size_t i = 0;
    for (; i + 32 <= n; i += 32) {
      for (int l = 0; l < 4; ++l) {
        std::uint64_t w;
        std::memcpy(&w, p + i + 8 * l, 8);
        lane_[l] = step(lane_[l], w);
      }
    }
    for (int l = 0; i < n; ++i, l = (l + 1) % 4) lane_[l] = step(lane_[l], static_cast<unsigned char>(p[i]) | 0x100u);
  }
  std::uint64_t value() const {
    std::uint64_t h = step(0x243f6a8885a308d3ull, length_);
    for (std::uint64_t l : lane_) h = step(h, l);
    return h;
  }

 private:
  static std::uint64_t step(std::uint64_t lane, std::uint64_t word) {
    lane = (lane ^ word) * kMul;
    return lane ^ (lane >> 32);
  }
  std::uint64_t lane_[4] = {0x13198a2e03707344ull, 0xa4093822299f31d0ull, 0x082efa98ec4e6c89ull, 0x452821e638d01377ull};
  std::uint64_t length_ = 0;
};

std::string head_fields(const SavedListKey& key, std::size_t text_size) {
  std::string out;
  out.reserve(kFields);
  util::put_raw<std::uint64_t>(out, key.folder.dev);
  util::put_raw<std::uint64_t>(out, key.folder.ino);
  util::put_raw<std::uint64_t>(out, key.index_sum);
  util::put_raw<std::uint64_t>(out, key.order);
  util::put_raw<std::uint64_t>(out, text_size);
  return out;
}

std::uint64_t whole_sum(const std::string& fields, const Sum& text) {
  Sum head;
  head.add(fields.data(), fields.size());
  return (head.value() * kMul) ^ text.value();
}

bool pread_exact(int fd, char* out, std::size_t size, off_t at) {
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::pread(fd, out + got, size - got, at + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

void OrderDigest::add(std::string_view name) {
  for (unsigned char c : name) value = (value ^ c) * 0x100000001b3ull;
  // The end of each name counts: "ab","c" is another order than "a","bc".
  value = (value ^ 0x100u) * 0x100000001b3ull;
}

std::filesystem::path saved_list_path(const std::filesystem::path& folder) {
  std::filesystem::path f = folder;
  if (!f.has_filename()) f = f.parent_path();
  return f.parent_path() / (f.filename().string() + ".list");
}

std::uint64_t list_index_sum(std::string_view index_bytes) {
  if (index_bytes.size() < 8) return 0;
  std::uint64_t sum = 0;
  std::memcpy(&sum, index_bytes.data() + index_bytes.size() - 8, 8);
  return sum;
}

std::string saved_list_bytes(const SavedListKey& key, std::string_view text) {
  const std::string fields = head_fields(key, text.size());
  Sum sum;
  sum.add(text.data(), text.size());
  std::string out(kMagic);
  out += fields;
  out.append(text);
  util::put_raw<std::uint64_t>(out, whole_sum(fields, sum));
  return out;
}

std::expected<void, std::string> write_saved_list(const std::filesystem::path& path, const SavedListKey& key,
                                                  std::string_view text) {
  const std::string fields = head_fields(key, text.size());
  Sum sum;
  sum.add(text.data(), text.size());
  std::string end;
  util::put_raw<std::uint64_t>(end, whole_sum(fields, sum));
  // Written from the list's own buffer, in pieces: a second copy of megabytes is not made.
  return util::write_atomic_from(path, [&](const std::function<bool(std::string_view)>& put)
                                           -> std::expected<void, std::string> {
    if (!put(kMagic) || !put(fields)) return {};
    for (std::size_t at = 0; at < text.size(); at += kPiece)
      if (!put(text.substr(at, kPiece))) return {};
    (void)put(end);
    return {};
  });
}

std::optional<std::string> read_saved_list(const std::filesystem::path& path, const SavedListKey& key) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < static_cast<off_t>(kHead + 8)) return std::nullopt;
  char head[kHead];
  if (!pread_exact(fd, head, kHead, 0) || std::string_view(head, kMagic.size()) != kMagic) return std::nullopt;
  const std::string fields(head + kMagic.size(), kFields);
  util::PackedReader r{fields};
  const SavedListKey found{{r.raw<std::uint64_t>(), r.raw<std::uint64_t>()}, r.raw<std::uint64_t>(), r.raw<std::uint64_t>()};
  const auto size = r.raw<std::uint64_t>();
  if (!r.ok || !(found == key) || size != static_cast<std::uint64_t>(st.st_size) - kHead - 8) return std::nullopt;
  std::string text;
  Sum sum;
  bool whole = true;
  // Each piece is summed as it arrives, while it is still in the processor's cache.
  text.resize_and_overwrite(size, [&](char* put, std::size_t) {
    for (std::size_t at = 0; at < size && whole; at += kPiece) {
      const std::size_t n = std::min<std::size_t>(kPiece, size - at);
      whole = pread_exact(fd, put + at, n, static_cast<off_t>(kHead + at));
      if (whole) sum.add(put + at, n);
    }
    return whole ? static_cast<std::size_t>(size) : 0;
  });
  char end[8];
  if (!whole || !pread_exact(fd, end, 8, static_cast<off_t>(kHead + size))) return std::nullopt;
  std::uint64_t stored = 0;
  std::memcpy(&stored, end, 8);
  if (stored != whole_sum(fields, sum)) return std::nullopt;
  return text;
}

}  // namespace velk::chats
