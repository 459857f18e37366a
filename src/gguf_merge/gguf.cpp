/*
 * Joins the parts of a split GGUF model into one file. read_header parses each part through a
 * Reader, and merge turns the headers into a plan: a finished new header plus a list of byte
 * ranges to copy. stream_merged carries the plan out by pushing bytes strictly forward into a
 * sink, and write_merged is the variant whose sink is a file. Tensor data is not touched while
 * planning, and limits on counts and lengths keep a damaged header from claiming huge amounts of
 * memory. Failures travel as error strings in std::expected.
 */
#include "gguf_merge/gguf.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <numeric>

namespace velk::gguf_merge {
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kMaxCount = 1ull << 24;
constexpr std::uint64_t kMaxString = 1ull << 30;
constexpr std::uint64_t kMaxArray = 1ull << 32;
constexpr std::uint32_t kMaxDims = 8;
constexpr std::uint64_t kMaxAlignment = 65536;
constexpr std::size_t kCopyPiece = 4u << 20;
constexpr std::string_view kEof = "unexpected end of file";

// Assembles the value byte by byte, lowest first, so the result does not depend on the host's byte
// order: 03 00 00 00 gives 3. T must be an unsigned integer type.
template <class T>
std::expected<T, std::string> read_le(Reader& reader) {
  unsigned char bytes[sizeof(T)];
  if (auto ok = reader.read(reinterpret_cast<char*>(bytes), sizeof(T)); !ok) return std::unexpected(ok.error());
  T value = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) value |= static_cast<T>(bytes[i]) << (8 * i);
  return value;
}

template <class T>
void put_le(std::string& out, T value) {
  for (std::size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// Size in bytes of a fixed-size value type; 0 for strings, arrays and unknown types.
std::uint64_t fixed_size(std::uint32_t type) {
  // A nonzero result may not exceed 8, because read_value reads such values into an 8-byte buffer.
  switch (type) {
    case 0: case 1: case 7: return 1;
    case 2: case 3: return 2;
    case 4: case 5: case 6: return 4;
    case 10: case 11: case 12: return 8;
    default: return 0;
  }
}

// The least number of bytes one value of the type takes in a file (a string its length, an array
// its element type and count); 0 for unknown types.
std::uint64_t min_size(std::uint32_t type) {
  if (type == 8) return 8;
  if (type == 9) return 12;
  return fixed_size(type);
}

// Makes valid UTF-8 of any bytes. Each byte that starts no valid sequence becomes U+FFFD and
// scanning resumes at the very next byte, so 61 C3 28 gives "a", U+FFFD, "(".
std::string lossy(std::string_view bytes) {
  std::string out;
  std::size_t i = 0;
  while (i < bytes.size()) {
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    bool ok = len > 0 && i + len <= bytes.size();
    for (std::size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(bytes[i + k]) & 0xC0) == 0x80;
    if (ok && len > 1) {
      char32_t cp = len == 2 ? c & 0x1F : len == 3 ? c & 0x0F : c & 0x07;
      for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(bytes[i + k]) & 0x3F);
      // Well-formed bits are not enough: overlong forms, surrogates and values above 0x10FFFF are
      // refused too. C0 80 decodes to 0, which needs no two bytes, so it ends as two replacement
      // characters.
      ok = !(len == 2 && cp < 0x80) && !(len == 3 && cp < 0x800) && !(len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) &&
           !(cp >= 0xD800 && cp <= 0xDFFF);
    }
    if (ok) {
      out.append(bytes.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

// The alignment must not be zero. With 32, 1000 leaves a rest of 8 and becomes 1024, while 1024
// stays as it is.
std::uint64_t round_up(std::uint64_t value, std::uint64_t alignment) {
  std::uint64_t rest = value % alignment;
  return rest == 0 ? value : value + (alignment - rest);
}

// Clearing the lowest set bit leaves zero only for a power of two: 32 & 31 is 0, but 48 & 47 is
// 32.
bool power_of_two(std::uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

}  // namespace

// ---- readers ---------------------------------------------------------------------------------

std::expected<std::unique_ptr<FileReader>, std::string> FileReader::open(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved before close, which may overwrite errno.
    std::string error = std::strerror(errno);
    ::close(fd);
    return std::unexpected(error);
  }
  // From here the reader owns the descriptor and closes it in its destructor. The size is the one
  // seen at opening.
  return std::unique_ptr<FileReader>(new FileReader(fd, static_cast<std::uint64_t>(st.st_size)));
}

FileReader::~FileReader() { ::close(fd_); }

// Serves requests from the buffer and refills it only when it is used up, so one request may span
// several refills. On an error, out may already be partly filled and the position moved on by that
// much.
std::expected<void, std::string> FileReader::read(char* out, std::size_t size) {
  while (size > 0) {
    if (used_ == buffered_) {
      ssize_t got = ::read(fd_, buffer_.data(), buffer_.size());
      if (got < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(std::string(std::strerror(errno)));
      }
      // Zero bytes with data still wanted means the file ended inside a value. read_header_from
      // compares against this exact text to tell a short file from a failed read.
      if (got == 0) return std::unexpected(std::string(kEof));
      buffered_ = static_cast<std::size_t>(got);
      used_ = 0;
    }
    std::size_t take = std::min(size, buffered_ - used_);
    std::memcpy(out, buffer_.data() + used_, take);
    used_ += take;
    out += take;
    size -= take;
    position_ += take;
  }
  return {};
}

std::expected<void, std::string> MemoryReader::read(char* out, std::size_t size) {
  // Comparing with what is left, rather than adding size to the position, cannot overflow. A short
  // read copies nothing and moves to the end.
  if (size > bytes_.size() - position_) {
    position_ = bytes_.size();
    return std::unexpected(std::string(kEof));
  }
  std::memcpy(out, bytes_.data() + position_, size);
  position_ += size;
  return {};
}

// ---- values ----------------------------------------------------------------------------------

std::expected<std::uint64_t, std::string> read_u64(Reader& reader) { return read_le<std::uint64_t>(reader); }

// Reads a 64-bit length and then that many raw bytes; there is no terminator, and the bytes need
// not be valid UTF-8.
std::expected<std::string, std::string> read_string(Reader& reader) {
  auto length = read_u64(reader);
  if (!length) return std::unexpected(length.error());
  if (*length > kMaxString) return std::unexpected(std::string("string too long"));
  // Nothing is allocated for bytes the file does not hold.
  if (*length > reader.remaining()) return std::unexpected(std::string("string cut off"));
  std::string out(static_cast<std::size_t>(*length), '\0');
  if (auto ok = reader.read(out.data(), out.size()); !ok) return std::unexpected(std::string("string cut off"));
  return out;
}

std::expected<std::vector<std::uint64_t>, std::string> read_dims(Reader& reader, std::uint32_t count) {
  if (count > kMaxDims) return std::unexpected(std::string("too many dimensions"));
  std::vector<std::uint64_t> dims;
  dims.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    auto d = read_u64(reader);
    if (!d) return std::unexpected(d.error());
    dims.push_back(*d);
  }
  return dims;
}

// Appends the value to buffer in the same layout it has in the file, so merge can write it back
// without interpreting it. Arrays recurse once per element, with depth limiting the nesting. After
// an error the buffer holds a partial value and must be discarded.
std::expected<void, std::string> read_value(Reader& reader, std::uint32_t type, std::string& buffer, int depth) {
  if (std::uint64_t size = fixed_size(type); size > 0) {
    char bytes[8];
    if (auto ok = reader.read(bytes, size); !ok) return std::unexpected(ok.error());
    buffer.append(bytes, size);
    return {};
  }
  if (type == 8) {
    auto text = read_string(reader);
    if (!text) return std::unexpected(text.error());
    put_le<std::uint64_t>(buffer, text->size());
    buffer += *text;
  } else if (type == 9) {
    if (depth >= kMaxArrayDepth) return std::unexpected(std::string("arrays nested too deeply"));
    auto element = read_le<std::uint32_t>(reader);
    if (!element) return std::unexpected(element.error());
    auto count = read_u64(reader);
    if (!count) return std::unexpected(count.error());
    if (*count > kMaxArray) return std::unexpected(std::string("array too long"));
    // An empty array passes with any element type, since no element has to be parsed.
    if (*count > 0) {
      // Dividing avoids the overflow that count times least could produce. With 100 bytes left and
      // strings of at least 8 bytes each, 12 elements are possible and a count of 13 is refused.
      std::uint64_t least = min_size(*element);
      if (least == 0) return std::unexpected("unknown value type " + std::to_string(*element));
      // Every element takes at least `least` bytes: a count the file cannot hold ends here.
      if (*count > reader.remaining() / least) return std::unexpected(std::string(kEof));
    }
    put_le<std::uint32_t>(buffer, *element);
    put_le<std::uint64_t>(buffer, *count);
    for (std::uint64_t i = 0; i < *count; ++i) {
      if (auto ok = read_value(reader, *element, buffer, depth + 1); !ok) return ok;
      // Checked after each element so that a long array stops growing soon after the limit instead
      // of at its end.
      if (buffer.size() > kMaxMetadataBytes) return std::unexpected(std::string("metadata too large"));
    }
  } else {
    return std::unexpected("unknown value type " + std::to_string(type));
  }
  if (buffer.size() > kMaxMetadataBytes) return std::unexpected(std::string("metadata too large"));
  return {};
}

// ---- headers ---------------------------------------------------------------------------------

std::expected<GgufHeader, std::string> read_header_from(Reader& reader, const fs::path& name) {
  GgufHeader header;
  header.path = name;
  char magic[4];
  if (auto ok = reader.read(magic, 4); !ok || std::memcmp(magic, "GGUF", 4) != 0) {
    // A real read error is passed on as it is; a file shorter than four bytes counts as not being
    // GGUF.
    if (!ok && ok.error() != kEof) return std::unexpected(ok.error());
    return std::unexpected(name.string() + " is no GGUF file");
  }
  auto version = read_le<std::uint32_t>(reader);
  if (!version) return std::unexpected(version.error());
  if (*version != 2 && *version != 3)
    return std::unexpected("GGUF version " + std::to_string(*version) + " is not supported");
  header.version = *version;
  auto tensor_count = read_u64(reader);
  if (!tensor_count) return std::unexpected(tensor_count.error());
  auto meta_count = read_u64(reader);
  if (!meta_count) return std::unexpected(meta_count.error());
  if (*tensor_count > kMaxCount || *meta_count > kMaxCount) return std::unexpected(std::string("header too large"));

  // Sums all entries: read_value limits one value only, so many entries below that limit could
  // still add up.
  std::uint64_t metadata_bytes = 0;
  for (std::uint64_t i = 0; i < *meta_count; ++i) {
    auto key = read_string(reader);
    if (!key) return std::unexpected(key.error());
    auto type = read_le<std::uint32_t>(reader);
    if (!type) return std::unexpected(type.error());
    GgufMeta meta;
    meta.key = lossy(*key);
    // raw holds the whole entry as the file has it: key length, original key bytes, type, value.
    // Only meta.key goes through lossy, so a key with invalid UTF-8 is still written back
    // unchanged.
    put_le<std::uint64_t>(meta.raw, key->size());
    meta.raw += *key;
    put_le<std::uint32_t>(meta.raw, *type);
    // For "general.alignment" this is 8 + 17 + 4 = 29, the index of the first value byte.
    std::size_t value_at = meta.raw.size();
    if (auto ok = read_value(reader, *type, meta.raw); !ok) return std::unexpected(ok.error());
    metadata_bytes += meta.raw.size();
    if (metadata_bytes > kMaxMetadataBytes) return std::unexpected(std::string("metadata too large"));
    if (*key == "general.alignment" && *type == 4) {
      std::uint32_t value = 0;
      for (int b = 0; b < 4; ++b) value |= static_cast<std::uint32_t>(static_cast<unsigned char>(meta.raw[value_at + b])) << (8 * b);
      // An unusable alignment is ignored and the header keeps the one it had; zero must not get
      // through, because round_up divides by it.
      if (power_of_two(value) && value <= kMaxAlignment) header.alignment = value;
    }
    header.metadata.push_back(std::move(meta));
  }

  for (std::uint64_t i = 0; i < *tensor_count; ++i) {
    GgufTensor tensor;
    auto tensor_name = read_string(reader);
    if (!tensor_name) return std::unexpected(tensor_name.error());
    tensor.name = std::move(*tensor_name);
    auto dims = read_le<std::uint32_t>(reader);
    if (!dims) return std::unexpected(dims.error());
    if (*dims > kMaxDims) return std::unexpected(std::string("too many dimensions"));
    auto values = read_dims(reader, *dims);
    if (!values) return std::unexpected(values.error());
    tensor.dims = std::move(*values);
    auto type = read_le<std::uint32_t>(reader);
    if (!type) return std::unexpected(type.error());
    tensor.type = *type;
    auto offset = read_u64(reader);
    if (!offset) return std::unexpected(offset.error());
    // Relative to the data section, whose start is known only once all tensor entries have been
    // read.
    tensor.offset = *offset;
    header.tensors.push_back(std::move(tensor));
  }

  header.data_start = round_up(reader.position(), header.alignment);
  if (reader.size() < header.data_start) return std::unexpected(std::string("data section missing"));
  const std::uint64_t data_size = reader.size() - header.data_start;

  // The size of a tensor is not stored, so it is taken as the distance to the next offset, or to
  // the end of the data for the last one. Offsets 0 and 96 in 200 bytes of data give sizes 96 and
  // 104, padding included. Sorting indices leaves header.tensors in file order.
  std::vector<std::size_t> order(header.tensors.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return header.tensors[a].offset < header.tensors[b].offset; });
  for (std::size_t k = 0; k < order.size(); ++k) {
    GgufTensor& t = header.tensors[order[k]];
    std::uint64_t next = k + 1 < order.size() ? header.tensors[order[k + 1]].offset : data_size;
    // Also catches a last tensor that starts beyond the end of the data, where the subtraction
    // below would wrap around.
    if (next < t.offset || next > data_size) return std::unexpected(std::string("tensor offsets out of order"));
    t.size = next - t.offset;
  }
  return header;
}

std::expected<GgufHeader, std::string> read_header(const fs::path& path) {
  auto reader = FileReader::open(path);
  if (!reader) return std::unexpected(reader.error());
  return read_header_from(**reader, path);
}

// ---- the plan --------------------------------------------------------------------------------

std::expected<MergePlan, std::string> merge(const std::vector<fs::path>& parts) {
  if (parts.empty()) return std::unexpected(std::string("no parts"));
  std::vector<GgufHeader> headers;
  for (const auto& p : parts) {
    auto h = read_header(p);
    if (!h) return std::unexpected(h.error());
    headers.push_back(std::move(*h));
  }
  // Taken only after the loop, since push_back may move the headers. The pointers in kept rely on
  // the vector staying unchanged as well.
  const GgufHeader& first = headers.front();
  MergePlan plan;
  plan.parts = parts;
  plan.alignment = first.alignment;

  std::vector<const GgufMeta*> kept;
  for (const auto& m : first.metadata) {
    // These keys describe the division into parts, which no longer holds for the joined file. They
    // are left out before the entry count is written, so the count matches what follows.
    if (!m.key.starts_with("split.")) kept.push_back(&m);
  }
  std::uint64_t tensor_total = 0;
  for (const auto& h : headers) tensor_total += h.tensors.size();

  std::string& out = plan.header;
  out += "GGUF";
  put_le<std::uint32_t>(out, first.version);
  put_le<std::uint64_t>(out, tensor_total);
  put_le<std::uint64_t>(out, kept.size());
  for (const auto* m : kept) out += m->raw;

  // Next free offset in the new data section. The old offsets counted from each part's own data
  // start, so every tensor gets a new one.
  std::uint64_t running = 0;
  for (std::size_t p = 0; p < headers.size(); ++p) {
    for (const auto& t : headers[p].tensors) {
      put_le<std::uint64_t>(out, t.name.size());
      out += t.name;
      put_le<std::uint32_t>(out, static_cast<std::uint32_t>(t.dims.size()));
      for (auto d : t.dims) put_le<std::uint64_t>(out, d);
      put_le<std::uint32_t>(out, t.type);
      put_le<std::uint64_t>(out, running);
      // The source offset is absolute in its part, while the destination counts from the end of
      // the new header.
      plan.copies.push_back(MergeCopy{p, headers[p].data_start + t.offset, t.size, running});
      // With alignment 32, a first tensor of 100 bytes puts the second at 128; stream_merged fills
      // the 28 bytes between with zeros.
      running = round_up(running + t.size, plan.alignment);
    }
  }
  // Padding makes the header end exactly where the data section starts, so its size serves as the
  // base for all destination offsets.
  out.resize(round_up(out.size(), plan.alignment), '\0');
  plan.total = out.size();
  // Copies are laid out in ascending order, so the last one ends the file; no padding follows it.
  if (!plan.copies.empty()) plan.total += plan.copies.back().dest_offset + plan.copies.back().bytes;
  return plan;
}

// The sink receives the file from first to last byte without gaps or seeking, in pieces of at most
// 4 MiB after the header. An error from the sink ends the copy and is returned unchanged. A stop
// request is noticed between pieces.
std::expected<void, std::string> stream_merged(const MergePlan& plan, const MergeSink& sink, std::stop_token stop) {
  if (auto r = sink(plan.header); !r) return r;
  std::uint64_t written = plan.header.size();
  std::vector<char> piece(kCopyPiece);
  for (const auto& copy : plan.copies) {
    if (stop.stop_requested()) return std::unexpected("cancelled");
    std::uint64_t at = plan.header.size() + copy.dest_offset;
    // Bytes already handed to the sink cannot be taken back, so copies must come in ascending
    // order and must not overlap.
    if (at < written) return std::unexpected("copy steps overlap");
    // The buffer still holds data of the previous tensor, and the padding has to be zeros.
    std::fill(piece.begin(), piece.end(), '\0');
    while (written < at) {
      std::size_t gap = static_cast<std::size_t>(std::min<std::uint64_t>(at - written, piece.size()));
      if (auto r = sink(std::string_view(piece.data(), gap)); !r) return r;
      written += gap;
    }
    std::ifstream source(plan.parts.at(copy.part), std::ios::binary);
    if (!source) return std::unexpected(plan.parts.at(copy.part).string() + ": " + std::strerror(errno));
    source.seekg(static_cast<std::streamoff>(copy.source_offset));
    std::uint64_t left = copy.bytes;
    // A tensor of 10 MiB goes out as 4, 4 and 2 MiB.
    while (left > 0) {
      if (stop.stop_requested()) return std::unexpected("cancelled");
      std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(left, piece.size()));
      source.read(piece.data(), static_cast<std::streamsize>(take));
      // The part has become shorter than its header said when the plan was made.
      if (static_cast<std::size_t>(source.gcount()) != take) return std::unexpected(std::string(kEof));
      if (auto r = sink(std::string_view(piece.data(), take)); !r) return r;
      left -= take;
      written += take;
    }
  }
  return {};
}

// Writes beside the target under a ".part" name and renames at the end, so out does not appear
// half written. After an error or a cancel the partial file is removed and an existing out stays
// as it was.
std::expected<void, std::string> write_merged(const MergePlan& plan, const fs::path& out, std::stop_token stop) {
  fs::path partial = out;
  partial += ".part";
  std::ofstream file(partial, std::ios::binary | std::ios::trunc);
  if (!file) return std::unexpected(std::string(std::strerror(errno)));
  auto streamed = stream_merged(
      plan,
      [&](std::string_view bytes) -> std::expected<void, std::string> {
        file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (!file) return std::unexpected(std::string(std::strerror(errno)));
        return {};
      },
      stop);
  // Buffered bytes may fail to reach the disk only now, for example when it is full; that must
  // show before the rename.
  if (streamed) file.flush();
  if (streamed && !file) streamed = std::unexpected(std::string(std::strerror(errno)));
  file.close();
  std::error_code ec;
  if (streamed) {
    fs::rename(partial, out, ec);
    if (!ec) return {};
    // The message is taken first, because the remove below reuses ec.
    streamed = std::unexpected(ec.message());
  }
  fs::remove(partial, ec);
  return streamed;
}

}  // namespace velk::gguf_merge
