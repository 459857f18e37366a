#pragma once
// Models that the mesh catalogue names by a model hub reference and lists in GGUF part files:
// reading the reference, the local name the joined model gets, the folder its parts are kept in,
// the parts list of a catalogue entry, a part file's digest, and the bounded hand-over through
// which the blocking join feeds the upload request.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"

namespace velk::mesh::sharded {

// The model hub's host names that may prefix a reference; its files come from the endpoint
// "model_hub".
inline constexpr std::string_view kHubShortHost = "hf.co/";
inline constexpr std::string_view kHubFullHost = "huggingface.co/";

// Reads and hands over in pieces of this size.
inline constexpr std::size_t kChunkBytes = 4'194'304;
inline constexpr std::size_t kLocalNameMax = 120;

struct HubReference {
  std::string repo;   // "owner/name"
  std::string quant;  // everything after the first ':'
};

struct Part {
  std::string file;
  std::string sha256;
  std::uint64_t size = 0;
};

template <class V>
void fields(V& v, Part& p) {
  v.required("file", p.file);
  v.required("sha256", p.sha256);
  v.required("size", p.size);
}

// "hf.co/owner/name:Q4_K_M" -> {"owner/name", "Q4_K_M"}; none for anything else, and for a repo
// that is not exactly owner "/" name or holds "..".
std::optional<HubReference> hub_reference(std::string_view model);
// "velk-<name>-<quant>", lower-cased, every byte outside a-z 0-9 . _ as "-", at most 120 bytes.
std::string part_name(std::string_view model);
// <data folder>/mesh-parts/<part_name>; nothing is created.
std::filesystem::path parts_dir(const std::filesystem::path& data_dir, std::string_view model);
// The entry's "parts" that read, in order; empty when missing or not a list.
std::vector<Part> parts_list(const json::Json& entry);
// A part file name that stays inside the parts folder: not empty, no "/", "\\" or "..".
bool plain_file_name(std::string_view name);
// SHA-256 fed piece by piece.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view bytes);
  // Lower-case hex of everything fed.
  std::string hex();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Lower-case hex SHA-256 of the whole file, or the read error. Blocking.
std::expected<std::string, std::string> merge_worker(const std::filesystem::path& file);

// A bounded channel of byte chunks between one blocking producer and the request that sends them.
// Either side may close: the producer's close ends the body (after what is queued), the
// consumer's close makes every later send fail.
class ChunkChannel {
 public:
  explicit ChunkChannel(std::size_t capacity = 4) : capacity_(capacity) {}
  // Blocks while full; false when the consumer has gone.
  bool send(std::string chunk);
  // The next chunk; none once the producer has closed and everything is taken, or the consumer
  // closed. An error the producer closed with is returned after the queued chunks.
  std::expected<std::optional<std::string>, std::string> receive();
  void close_producer(std::optional<std::string> error = std::nullopt);
  void close_consumer();

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::deque<std::string> queue_;
  std::size_t capacity_;
  bool producer_closed_ = false;
  bool consumer_closed_ = false;
  std::optional<std::string> error_;
};

// Collects written bytes and hands them to the channel in chunks of at least 4 MiB (a larger
// write goes whole, never split).
class UploadWriter {
 public:
  explicit UploadWriter(std::shared_ptr<ChunkChannel> channel) : channel_(std::move(channel)) {}
  // Fails with "upload ended" when the request has gone.
  std::expected<void, std::string> write(std::string_view bytes);
  std::expected<void, std::string> flush();

 private:
  std::shared_ptr<ChunkChannel> channel_;
  std::string buffer_;
};

// Hands one piece of the joined model over; blocks until it is taken into the channel.
std::expected<void, std::string> upload_parts(std::string piece, ChunkChannel& channel);

}  // namespace velk::mesh::sharded
