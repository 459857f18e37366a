#include "chats/saved_list.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <vector>
#include <cerrno>
#include <cstring>

#include "util/atomic_write.hpp"
#include "util/packed.hpp"
#include "util/tasks.hpp"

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

// The text's pieces (kPiece bytes each, the last one shorter) are summed each on its own, so that
// several threads can read and sum them at once; the whole file's checksum folds their sums in
// order behind the head's.
std::uint64_t piece_sum(const char* p, std::size_t n) {
  Sum sum;
  sum.add(p, n);
  return sum.value();
}

std::uint64_t whole_sum(const std::string& fields, const std::vector<std::uint64_t>& pieces) {
  Sum all;
  const std::uint64_t head = piece_sum(fields.data(), fields.size());
  all.add(reinterpret_cast<const char*>(&head), 8);
  for (std::uint64_t p : pieces) all.add(reinterpret_cast<const char*>(&p), 8);
  return all.value();
}

std::vector<std::uint64_t> piece_sums(std::string_view text) {
  std::vector<std::uint64_t> out;
  for (std::size_t at = 0; at < text.size(); at += kPiece)
    out.push_back(piece_sum(text.data() + at, std::min(kPiece, text.size() - at)));
  return out;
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
  std::string out(kMagic);
  out += fields;
  out.append(text);
  util::put_raw<std::uint64_t>(out, whole_sum(fields, piece_sums(text)));
  return out;
}

std::expected<void, std::string> write_saved_list(const std::filesystem::path& path, const SavedListKey& key,
                                                  std::string_view text) {
  const std::string fields = head_fields(key, text.size());
  std::string end;
  util::put_raw<std::uint64_t>(end, whole_sum(fields, piece_sums(text)));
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

std::optional<SavedList> read_saved_list(const std::filesystem::path& path) {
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
  SavedList out;
  out.key = SavedListKey{{r.raw<std::uint64_t>(), r.raw<std::uint64_t>()}, r.raw<std::uint64_t>(), r.raw<std::uint64_t>()};
  const auto size = r.raw<std::uint64_t>();
  if (!r.ok || size != static_cast<std::uint64_t>(st.st_size) - kHead - 8) return std::nullopt;
  const std::size_t pieces = (size + kPiece - 1) / kPiece;
  std::vector<std::uint64_t> sums(pieces);
  std::atomic<bool> whole{true};
  // Each piece is summed as soon as it is read, while it is still in the processor's cache.
  out.text.resize_and_overwrite(size, [&](char* put, std::size_t) {
    std::atomic<std::size_t> next{0};
    auto work = [&] {
      for (std::size_t k; whole.load(std::memory_order_relaxed) && (k = next.fetch_add(1)) < pieces;) {
        const std::size_t at = k * kPiece, n = std::min<std::size_t>(kPiece, size - at);
        if (!pread_exact(fd, put + at, n, static_cast<off_t>(kHead + at))) whole = false;
        sums[k] = piece_sum(put + at, n);
      }
    };
    const unsigned threads = std::clamp<std::size_t>(std::min<std::size_t>(pieces, std::thread::hardware_concurrency()), 1, 8);
    {
      std::vector<std::jthread> helpers;
      for (unsigned t = 1; t < threads; ++t) helpers.push_back(util::start_thread("chats saved", work));
      work();
    }
    return whole ? static_cast<std::size_t>(size) : 0;
  });
  char end[8];
  if (!whole || !pread_exact(fd, end, 8, static_cast<off_t>(kHead + size))) return std::nullopt;
  std::uint64_t stored = 0;
  std::memcpy(&stored, end, 8);
  if (stored != whole_sum(fields, sums)) return std::nullopt;
  return out;
}

SavedListRead::SavedListRead(std::filesystem::path path)
    : reader_(util::start_thread("chats saved", [this, path = std::move(path)] { read_ = read_saved_list(path); })) {}

SavedListRead::~SavedListRead() {
  if (reader_.joinable()) reader_.join();
}

std::optional<SavedList> SavedListRead::take() {
  if (reader_.joinable()) reader_.join();
  return std::move(read_);
}

}  // namespace velk::chats
