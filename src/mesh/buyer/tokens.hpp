#pragma once
// The buyer's tokenizers: which tokenizer the cloud names for each mesh model, the description
// files kept in the data folder (each named after its SHA-256), the loaded tokenizers kept for
// the life of the process, and the token rule that bounds what a host may charge for a turn.
//
// Network waits never happen inside a chat's call: the purchase makes the model's tokenizer ready
// before it takes the call lock, and the turn only looks up what is loaded.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"
#include "mesh/buyer/token_estimate.hpp"
#include "mesh/wire/records.hpp"
#include "net/http_client.hpp"
#include "tokenizer/tokenizer.hpp"

namespace velk::mesh::buyer {

// Every character is a hexadecimal digit (either case); the empty text counts as hex.
bool is_hex(std::string_view text);
// The lowercase hex SHA-256 of `bytes` equals `id`.
bool digest_matches(std::string_view bytes, std::string_view id);

}  // namespace velk::mesh::buyer

namespace velk::mesh::tokens {

inline constexpr const char* kTokenizerFolder = "tokenizers";
inline constexpr std::uint64_t kMostTokenizerBytes = 67'108'864;

// The folder "tokenizers" in `data_dir` (not created).
std::filesystem::path tokenizer_dir(const std::filesystem::path& data_dir);

// Where the cloud is: its base address (no trailing "/") and its request headers.
struct CloudAddress {
  std::string base;
  net::Headers headers;
};

struct CacheOptions {
  std::filesystem::path folder;  // the "tokenizers" folder
  std::chrono::milliseconds list_limit{60'000};       // the list request as a whole
  std::chrono::milliseconds download_limit{600'000};  // one description file, body included
  std::chrono::milliseconds list_fresh{86'400'000};   // the list is asked again after this
  std::uint64_t most_bytes = kMostTokenizerBytes;
  std::function<std::chrono::steady_clock::time_point()> now;  // empty: the steady clock
};

using TokenizerHandle = std::shared_ptr<const tokenizer::Tokenizer>;

// One per process. Thread-safe; its lock covers only map lookups and replacements, never a
// request, a file or a load.
class TokenizerCache {
 public:
  explicit TokenizerCache(CacheOptions options);

  // Makes `model`'s tokenizer ready and returns it: asks the cloud for the list when it was never
  // read or is a day old (a failed or unreadable answer keeps the old list), then uses the loaded
  // tokenizer, else the description file on disk when its digest matches the id, else downloads
  // it ("/api/mesh/tokenizer/<id>", at most 64 MiB, digest checked) and keeps it on disk. None
  // when the cloud names no tokenizer for the model, the id is not 64 hex digits, or the file
  // fails its checks or does not load: the byte rule alone applies then.
  TokenizerHandle prepare(const std::string& model, const CloudAddress& cloud);

  // The model's tokenizer when it is loaded already; never waits on the network or the disk.
  TokenizerHandle ready(const std::string& model) const;

  // The id the last list named for `model`.
  std::optional<std::string> id_of(const std::string& model) const;

  // Whether prepare ran for `model` in this process (whatever came of it): later turns refresh
  // it off their path, and only while `refresh_due`: the list is missing or a day old, or the
  // model's named tokenizer is not loaded.
  bool attempted(const std::string& model) const;
  bool refresh_due(const std::string& model) const;

 private:
  std::chrono::steady_clock::time_point now() const;
  void refresh_list(const CloudAddress& cloud);
  std::optional<std::string> file_bytes(const std::string& model, const std::string& id, const CloudAddress& cloud);

  CacheOptions options_;
  mutable std::mutex mutex_;
  std::map<std::string, std::string> tokenizer_ids_;  // model -> id
  std::optional<std::chrono::steady_clock::time_point> fetched_at_;
  std::map<std::string, TokenizerHandle> loaded_;  // id -> tokenizer
  std::set<std::string> attempted_;
};

// The bounds counted with the model's tokenizer for one turn (`prompt` only when the chat could
// be counted).
// Counts on the blocking pool: answer bound = ceil((tokens of text + tokens of reasoning) * 1.03)
// + 16; prompt bound = ceil(tokens of the prompt text * 1.03) + 8 per message + 64, only when the
// messages have a prompt text.
TokenBounds count_bounds(const TokenizerHandle& tokenizer, const std::string& text, const std::string& reasoning,
                         const std::vector<json::Json>& messages);

// The token rule after the byte rule: the growth of the answer total (0 when it went down) above
// the answer bound fails, then the growth of the prompt total above the prompt bound (when there
// is one).
std::expected<void, std::string> check_token_rule(const Receipt& last, const Receipt& next, const TokenBounds& bounds);

}  // namespace velk::mesh::tokens
