/*
 * Finds the tokenizer for a model, keeps it in memory and on disk, and checks receipts against
 * token counts made with it. prepare() does the slow work: it refreshes the list of model names
 * and ids, reads or downloads the file for the id, and builds the tokenizer. ready(), id_of(),
 * attempted() and refresh_due() only look at what is already in memory. The mutex guards the list,
 * its fetch time, the loaded tokenizers and the attempted models, and it is not held during
 * downloads, file access or parsing.
 */
#include "mesh/buyer/tokens.hpp"

#include <fmt/format.h>

#include <fstream>
#include <iterator>

#include "mesh/buyer/chat.hpp"
#include "mesh/buyer/token_estimate.hpp"
#include "shared/digest.hpp"
#include "util/atomic_write.hpp"
#include "util/log.hpp"
#include "util/tasks.hpp"

namespace velk::mesh::buyer {

// An empty text passes, so a caller that needs a certain length has to test it separately.
bool is_hex(std::string_view text) {
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

// The texts are compared exactly, letter case included.
bool digest_matches(std::string_view bytes, std::string_view id) { return shared::sha256_hex(bytes) == id; }

}  // namespace velk::mesh::buyer

namespace velk::mesh::tokens {
namespace {

// Every failure gives the same empty result, so the caller treats an unreadable or oversized file
// like a missing one. The size is tested first, before any of the content is read into memory.
std::optional<std::string> read_whole(const std::filesystem::path& path, std::uint64_t most) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec || size > most) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

// The list as the cloud answers it: an object of texts; anything else does not read.
std::optional<std::map<std::string, std::string>> read_list(std::string_view body) {
  // With exceptions switched off, broken JSON comes back as a discarded value, which has to be
  // tested for.
  auto value = nlohmann::json::parse(body, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  std::map<std::string, std::string> out;
  for (const auto& [model, id] : value.items()) {
    // One entry that is not a text rejects the whole list, so a partly read list never replaces
    // the current one.
    if (!id.is_string()) return std::nullopt;
    out[model] = id.get<std::string>();
  }
  return out;
}

}  // namespace

std::filesystem::path tokenizer_dir(const std::filesystem::path& data_dir) { return data_dir / kTokenizerFolder; }

TokenizerCache::TokenizerCache(CacheOptions options) : options_(std::move(options)) {}

// A clock given in the options replaces the steady clock, which lets the age of the list be
// controlled from outside.
std::chrono::steady_clock::time_point TokenizerCache::now() const {
  return options_.now ? options_.now() : std::chrono::steady_clock::now();
}

// On any failure the old list and its fetch time stay as they were, so known models keep working
// and the list remains due. The lock is released while fetching; two callers may therefore both
// fetch, and the later answer stays.
void TokenizerCache::refresh_list(const CloudAddress& cloud) {
  {
    std::lock_guard lock(mutex_);
    if (fetched_at_ && now() - *fetched_at_ <= options_.list_fresh) return;
  }
  net::Request request;
  request.url = cloud.base + "/api/mesh/tokenizers";
  request.headers = cloud.headers;
  net::Limits limits;
  // Connecting may not take longer than the whole request is allowed to.
  limits.connect = std::min(limits.connect, options_.list_limit);
  limits.total = options_.list_limit;
  limits.max_body = 4u << 20;
  auto answer = net::fetch(request, limits);
  if (!answer || answer->status < 200 || answer->status > 299) return;  // the next turn asks again
  auto list = read_list(answer->body);
  if (!list) return;
  std::lock_guard lock(mutex_);
  // The list is replaced, not merged, so models absent from the new answer lose their id.
  // Tokenizers already loaded stay in loaded_.
  tokenizer_ids_ = std::move(*list);
  fetched_at_ = now();
}

// Returns bytes only if their digest equals the id, whether they come from disk or from the
// network.
std::optional<std::string> TokenizerCache::file_bytes(const std::string& model, const std::string& id,
                                                      const CloudAddress& cloud) {
  const auto path = options_.folder / (id + ".json");
  // A kept file that is damaged fails the digest and is simply downloaded again.
  if (auto kept = read_whole(path, options_.most_bytes); kept && buyer::digest_matches(*kept, id)) return kept;

  net::Request request;
  request.url = cloud.base + "/api/mesh/tokenizer/" + id;
  request.headers = cloud.headers;
  net::Limits limits;
  limits.connect = std::min(limits.connect, options_.download_limit);
  limits.total = options_.download_limit;
  limits.max_body = options_.most_bytes;
  auto answer = net::fetch(request, limits);
  // An oversized body arrives as a fetch error without an answer, but it is reported with the
  // digest mismatches further down, not as a failed download.
  const bool too_big = !answer && answer.error().kind == net::ErrorKind::too_large;
  if (!answer && !too_big) {
    util::logf("MESH", "Tokenizer für {} nicht geladen: {}", model, answer.error().message);
    return std::nullopt;
  }
  if (answer && (answer->status < 200 || answer->status > 299)) {
    util::logf("MESH", "Tokenizer für {} nicht geladen: {}", model, net::status_text(answer->status));
    return std::nullopt;
  }
  // too_big must be tested first: when it is true, answer holds no value and its body must not be
  // read.
  if (too_big || answer->body.size() > options_.most_bytes || !buyer::digest_matches(answer->body, id)) {
    util::logf("MESH", "Tokenizer für {} passt nicht zur Prüfsumme – Byte-Regel bleibt", model);
    return std::nullopt;
  }
  std::error_code ec;
  std::filesystem::create_directories(options_.folder, ec);
  // A file that cannot be kept is downloaded again next time; this turn still uses it.
  if (auto written = util::write_atomic(path, answer->body); !written)
    util::logf("MESH", "Tokenizer für {} nicht gespeichert: {}", model, written.error());
  return std::move(answer->body);
}

// True from the moment prepare() starts, whether or not it later succeeds.
bool TokenizerCache::attempted(const std::string& model) const {
  std::lock_guard lock(mutex_);
  return attempted_.contains(model);
}

// A model missing from a fresh list is not due, so it causes no new request until the list ages. A
// listed model whose tokenizer is not loaded is due even while the list is fresh.
bool TokenizerCache::refresh_due(const std::string& model) const {
  std::lock_guard lock(mutex_);
  if (!fetched_at_ || now() - *fetched_at_ > options_.list_fresh) return true;
  auto named = tokenizer_ids_.find(model);
  return named != tokenizer_ids_.end() && !loaded_.contains(named->second);
}

// Blocks through network, disk and parsing. Null means that no tokenizer could be had this time; a
// later call tries again.
TokenizerHandle TokenizerCache::prepare(const std::string& model, const CloudAddress& cloud) {
  {
    std::lock_guard lock(mutex_);
    attempted_.insert(model);
  }
  refresh_list(cloud);
  std::string id;
  {
    std::lock_guard lock(mutex_);
    auto named = tokenizer_ids_.find(model);
    if (named == tokenizer_ids_.end()) return nullptr;
    // Copied under the lock, because another thread may replace the list as soon as it is
    // released.
    id = named->second;
    if (auto found = loaded_.find(id); found != loaded_.end()) return found->second;
  }
  // The id becomes part of a file name and a URL, so it must be exactly 64 hex digits before
  // either is built.
  if (id.size() != 64 || !buyer::is_hex(id)) return nullptr;
  auto bytes = file_bytes(model, id, cloud);
  if (!bytes) return nullptr;
  // Parsing runs as a blocking task, but get() makes this thread wait for the result.
  auto made = util::run_blocking("tokenizer load", [text = std::move(*bytes)] {
                return tokenizer::Tokenizer::from_json_text(text);
              }).get();
  if (!made) {
    util::logf("MESH", "Tokenizer für {} lässt sich nicht laden: {}", model, made.error());
    return nullptr;
  }
  auto handle = std::make_shared<const tokenizer::Tokenizer>(std::move(*made));
  std::lock_guard lock(mutex_);
  loaded_[id] = handle;  // two turns may load the same file at once; the later one stays
  return handle;
}

// Null as well when a refreshed list names a new id for the model, until prepare() has loaded that
// one.
TokenizerHandle TokenizerCache::ready(const std::string& model) const {
  std::lock_guard lock(mutex_);
  auto named = tokenizer_ids_.find(model);
  if (named == tokenizer_ids_.end()) return nullptr;
  auto found = loaded_.find(named->second);
  return found == loaded_.end() ? nullptr : found->second;
}

// Gives the id as listed, even if its form was never checked or its tokenizer never loaded.
std::optional<std::string> TokenizerCache::id_of(const std::string& model) const {
  std::lock_guard lock(mutex_);
  auto named = tokenizer_ids_.find(model);
  if (named == tokenizer_ids_.end()) return std::nullopt;
  return named->second;
}

// The tokenizer must not be null, since the estimate dereferences it. The call waits until the
// counting is done.
TokenBounds count_bounds(const TokenizerHandle& tokenizer, const std::string& text, const std::string& reasoning,
                         const std::vector<json::Json>& messages) {
  return start_estimate_tokens(tokenizer, text, reasoning, prompt_text(messages), messages.size()).get();
}

// Growth equal to the bound passes: from 100 to 219 answer tokens is 119, which a bound of 119
// allows, while 220 fails.
std::expected<void, std::string> check_token_rule(const Receipt& last, const Receipt& next, const TokenBounds& bounds) {
  // A total that fell counts as no growth, since the unsigned difference would otherwise wrap to a
  // huge number.
  const std::uint64_t answer_growth = next.answer > last.answer ? next.answer - last.answer : 0;
  if (answer_growth > bounds.answer)
    return std::unexpected(fmt::format("{} answer tokens, counted at most {}", answer_growth, bounds.answer));
  // Without a prompt bound the prompt total is not checked at all.
  if (bounds.prompt) {
    const std::uint64_t prompt_growth = next.prompt > last.prompt ? next.prompt - last.prompt : 0;
    if (prompt_growth > *bounds.prompt)
      return std::unexpected(fmt::format("{} prompt tokens, counted at most {}", prompt_growth, *bounds.prompt));
  }
  return {};
}

}  // namespace velk::mesh::tokens
