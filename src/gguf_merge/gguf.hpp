#pragma once
// Planning the merge of a GGUF model split into part files: the header of every part is read
// (never the tensor data), and the plan gives the merged file's complete header and the copy
// steps that move each tensor's bytes from its part into the merged data section. The first
// part's metadata is kept without the split keys ("split.*"), the tensor tables are joined in
// part order and the data is laid out again with the first part's alignment.
//
// Reading is bounded before anything is allocated: every length and count is checked against
// the bytes the file still holds, arrays may nest only a few levels and the metadata as a whole
// has a size limit, so a hostile part is refused instead of exhausting memory or the stack.
#include <cstdint>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace velk::gguf_merge {

struct GgufMeta {
  std::string key;  // invalid UTF-8 replaced
  std::string raw;  // the whole entry as it stands in the file: key length, key, type, value
};

struct GgufTensor {
  std::string name;  // raw bytes
  std::vector<std::uint64_t> dims;
  std::uint32_t type = 0;
  std::uint64_t offset = 0;  // from the start of the data section
  std::uint64_t size = 0;    // up to the next tensor (padding included)
};

struct GgufHeader {
  std::filesystem::path path;
  std::vector<GgufMeta> metadata;
  std::vector<GgufTensor> tensors;
  std::uint64_t alignment = 32;
  std::uint64_t data_start = 0;
  std::uint32_t version = 0;
};

struct MergeCopy {
  std::size_t part = 0;
  std::uint64_t source_offset = 0;  // absolute position in the part file
  std::uint64_t bytes = 0;
  std::uint64_t dest_offset = 0;    // from the start of the merged data section
};

struct MergePlan {
  std::string header;  // the merged file up to its data section, padding included
  std::vector<MergeCopy> copies;
  std::vector<std::filesystem::path> parts;
  std::uint64_t alignment = 32;
  std::uint64_t total = 0;
};

// Nesting of arrays in metadata values, and the metadata bytes of one part.
inline constexpr int kMaxArrayDepth = 8;
inline constexpr std::uint64_t kMaxMetadataBytes = 1ull << 30;

// A byte source with a known size.
class Reader {
 public:
  virtual ~Reader() = default;
  // Exactly `size` bytes, or "unexpected end of file" / the system's read error.
  virtual std::expected<void, std::string> read(char* out, std::size_t size) = 0;
  virtual std::uint64_t position() const = 0;
  virtual std::uint64_t size() const = 0;
  std::uint64_t remaining() const { return size() > position() ? size() - position() : 0; }
};

// Reads through a buffer of 8192 bytes.
class FileReader : public Reader {
 public:
  static std::expected<std::unique_ptr<FileReader>, std::string> open(const std::filesystem::path& path);
  ~FileReader() override;
  std::expected<void, std::string> read(char* out, std::size_t size) override;
  std::uint64_t position() const override { return position_; }
  std::uint64_t size() const override { return size_; }

 private:
  FileReader(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  int fd_;
  std::uint64_t size_;
  std::uint64_t position_ = 0;
  std::vector<char> buffer_ = std::vector<char>(8192);
  std::size_t buffered_ = 0, used_ = 0;
};

class MemoryReader : public Reader {
 public:
  explicit MemoryReader(std::string_view bytes) : bytes_(bytes) {}
  std::expected<void, std::string> read(char* out, std::size_t size) override;
  std::uint64_t position() const override { return position_; }
  std::uint64_t size() const override { return bytes_.size(); }

 private:
  std::string_view bytes_;
  std::uint64_t position_ = 0;
};

std::expected<std::uint64_t, std::string> read_u64(Reader& reader);
std::expected<std::string, std::string> read_string(Reader& reader);
std::expected<std::vector<std::uint64_t>, std::string> read_dims(Reader& reader, std::uint32_t count);
// Appends the value's raw bytes to `buffer`.
std::expected<void, std::string> read_value(Reader& reader, std::uint32_t type, std::string& buffer, int depth = 0);

std::expected<GgufHeader, std::string> read_header(const std::filesystem::path& path);
// The same from any source; `name` stands for the path in messages.
std::expected<GgufHeader, std::string> read_header_from(Reader& reader, const std::filesystem::path& name);

std::expected<MergePlan, std::string> merge(const std::vector<std::filesystem::path>& parts);

// Receives the merged file's bytes in order; an error ends the stream with it.
using MergeSink = std::function<std::expected<void, std::string>(std::string_view)>;
// Follows a plan: hands the merged file to `sink` from its first byte, reading the parts in pieces
// of 4 MiB (so a joined model need never be held or written whole). Stops with "cancelled".
std::expected<void, std::string> stream_merged(const MergePlan& plan, const MergeSink& sink, std::stop_token stop = {});

// Follows a plan: writes the merged file (through "<out>.part", renamed at the end), reading the
// parts in pieces of 4 MiB. Stops with "cancelled" when `stop` fires.
std::expected<void, std::string> write_merged(const MergePlan& plan, const std::filesystem::path& out,
                                              std::stop_token stop = {});

}  // namespace velk::gguf_merge
