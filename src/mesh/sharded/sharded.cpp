/*
 * Turns catalogue references into local names and folders, computes SHA-256 digests through
 * OpenSSL, and passes the joined model between threads. On the upload path UploadWriter gathers
 * bytes, upload_parts sends each gathered chunk into a ChunkChannel, and the request takes them
 * out with receive. The channel's state is guarded by one mutex and one condition variable, and
 * either side's close wakes the other. The producer must flush its writer before it closes the
 * channel, or the last bytes are not sent.
 */
#include "mesh/sharded/sharded.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

namespace velk::mesh::sharded {
namespace {

// Lower-cased; every character (not byte) other than a-z 0-9 . _ becomes one "-"; cut to 120 bytes.
std::string clean_name(std::string_view name) {
  // For "Grün" the lead byte of ü gives the "-" and its second byte is skipped, so the result is
  // "gr-n". The output is pure ASCII, so cutting it cannot split a character.
  std::string out;
  for (unsigned char c : name) {
    if ((c & 0xC0) == 0x80) continue;  // continuation byte: its character already gave its "-"
    if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
    bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_';
    out.push_back(keep ? static_cast<char>(c) : '-');
  }
  if (out.size() > kLocalNameMax) out.resize(kLocalNameMax);
  return out;
}

std::string_view last_segment(std::string_view text) {
  auto slash = text.rfind('/');
  return slash == std::string_view::npos ? text : text.substr(slash + 1);
}

}  // namespace

std::optional<HubReference> hub_reference(std::string_view model) {
  if (model.size() <= 5) return std::nullopt;
  std::string_view rest;
  if (model.starts_with(kHubShortHost)) {
    rest = model.substr(kHubShortHost.size());
  } else if (model.starts_with(kHubFullHost)) {
    rest = model.substr(kHubFullHost.size());
  } else {
    return std::nullopt;
  }
  // The first colon splits, so a later one stays in the tag: "owner/name:tag:with/more" gives the
  // tag "tag:with/more". Slashes are counted in the repo only, and the tag may be empty.
  auto colon = rest.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view repo = rest.substr(0, colon);
  if (std::count(repo.begin(), repo.end(), '/') != 1 || repo.find("..") != std::string_view::npos)
    return std::nullopt;
  return HubReference{std::string(repo), std::string(rest.substr(colon + 1))};
}

// The owner does not enter the name: "hf.co/o/N:Q" becomes "velk-n-q". A model that is no hub
// reference has no tag to add and keeps the closing "-", as in "velk-llama3.1-8b-".
std::string part_name(std::string_view model) {
  if (auto ref = hub_reference(model))
    return clean_name("velk-" + std::string(last_segment(ref->repo)) + "-" + ref->quant);
  return clean_name("velk-" + std::string(last_segment(model)) + "-");
}

std::filesystem::path parts_dir(const std::filesystem::path& data_dir, std::string_view model) {
  return data_dir / "mesh-parts" / part_name(model);
}

std::vector<Part> parts_list(const json::Json& entry) {
  std::vector<Part> parts;
  if (!entry.is_object()) return parts;
  auto it = entry.find("parts");
  if (it == entry.end() || !it->is_array()) return parts;
  for (const auto& element : *it)
    if (auto part = json::from_value<Part>(element)) parts.push_back(std::move(*part));
  return parts;
}

// Stricter than a path check: ".." is refused anywhere, even inside "x..gguf".
bool plain_file_name(std::string_view name) {
  return !name.empty() && name.find('/') == std::string_view::npos && name.find('\\') == std::string_view::npos &&
         name.find("..") == std::string_view::npos;
}

struct Sha256::Impl {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx{EVP_MD_CTX_new(), &EVP_MD_CTX_free};
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) { EVP_DigestInit_ex(impl_->ctx.get(), EVP_sha256(), nullptr); }
// Defined here because unique_ptr needs the complete Impl to delete it, and the header only
// declares that type.
Sha256::~Sha256() = default;

void Sha256::update(std::string_view bytes) { EVP_DigestUpdate(impl_->ctx.get(), bytes.data(), bytes.size()); }

// Finalising ends the OpenSSL context, so call this once, after the last update. The 32 digest
// bytes give 64 characters, high half first: 0xBA becomes "ba".
std::string Sha256::hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(impl_->ctx.get(), digest, &length);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xF]);
  }
  return out;
}

std::expected<std::string, std::string> merge_worker(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::unexpected(file.filename().string() + ": " + std::strerror(errno));
  Sha256 sha;
  std::vector<char> block(kChunkBytes);
  while (in) {
    in.read(block.data(), static_cast<std::streamsize>(block.size()));
    // The last read usually comes up short and sets the fail state, yet its bytes count. A file of
    // 4194307 bytes is fed as 4194304 and then 3; an empty file feeds nothing.
    if (auto got = in.gcount(); got > 0) sha.update(std::string_view(block.data(), static_cast<std::size_t>(got)));
  }
  if (in.bad()) return std::unexpected(file.filename().string() + ": " + std::strerror(errno));
  return sha.hex();
}

bool ChunkChannel::send(std::string chunk) {
  std::unique_lock lock(lock_);
  // The close is part of the condition, so a producer blocked on a full queue wakes up when the
  // request has gone.
  changed_.wait(lock, [&] { return consumer_closed_ || queue_.size() < capacity_; });
  if (consumer_closed_) return false;
  queue_.push_back(std::move(chunk));
  changed_.notify_all();
  return true;
}

std::expected<std::optional<std::string>, std::string> ChunkChannel::receive() {
  std::unique_lock lock(lock_);
  changed_.wait(lock, [&] { return consumer_closed_ || producer_closed_ || !queue_.empty(); });
  // The order matters: queued chunks go out first, then the producer's error, then the empty end
  // mark. Once the consumer has closed, both chunks and error are ignored.
  if (!queue_.empty() && !consumer_closed_) {
    std::string chunk = std::move(queue_.front());
    queue_.pop_front();
    // Both sides wait on the same variable for different conditions, so all waiters are woken.
    changed_.notify_all();
    return std::optional<std::string>(std::move(chunk));
  }
  if (error_ && !consumer_closed_) return std::unexpected(*error_);
  return std::optional<std::string>{};
}

void ChunkChannel::close_producer(std::optional<std::string> error) {
  std::lock_guard lock(lock_);
  producer_closed_ = true;
  // The first error wins; a later close cannot replace it.
  if (error && !error_) error_ = std::move(error);
  changed_.notify_all();
}

void ChunkChannel::close_consumer() {
  std::lock_guard lock(lock_);
  consumer_closed_ = true;
  // Chunks nobody will take are freed at once.
  queue_.clear();
  changed_.notify_all();
}

std::expected<void, std::string> upload_parts(std::string piece, ChunkChannel& channel) {
  // upload_blob compares against this exact text to tell a departed request from a failed join, so
  // the two must change together.
  if (!channel.send(std::move(piece))) return std::unexpected("upload ended");
  return {};
}

std::expected<void, std::string> UploadWriter::write(std::string_view bytes) {
  buffer_.append(bytes);
  // The threshold is tested after appending: 4 MiB less one byte waits, and a further 10 MiB then
  // leaves together with it as one chunk.
  if (buffer_.size() < kChunkBytes) return {};
  return flush();
}

std::expected<void, std::string> UploadWriter::flush() {
  // An empty chunk must not be sent, since the upload's body source uses an empty string for the
  // end.
  if (buffer_.empty()) return {};
  std::string chunk;
  // The swap leaves the buffer empty for the next write, whether or not the send succeeds.
  chunk.swap(buffer_);
  return upload_parts(std::move(chunk), *channel_);
}

}  // namespace velk::mesh::sharded
