/*
 * Works out which catalogue models the local server holds in exactly the listed version and keeps
 * them in an OfferBook that others read. OfferRefresh::refresh goes from the server check over the
 * log check, the catalogue and the installed models to the digests, and a failure on the way
 * returns early with the stored lists as they were. Only after storing the new lists does it
 * consider preparing a further model. The book's lock is held for short reads and writes, not
 * during requests, so readers don't wait for the network.
 */
#include "mesh/host/offer.hpp"

#include <algorithm>
#include <limits>
#include <mutex>

#include <nlohmann/json.hpp>

#include "net/http_client.hpp"
#include "ollama/api.hpp"

namespace velk::mesh::host {
namespace {

// For an hour after the server could not be made ready, refresh answers "no_ollama" without trying
// again: a failure at 12:00 silences 12:59, and 13:00 tries once more.
constexpr std::chrono::seconds kQuietAfterNoServer{3600};
// Six hours, during which a model whose preparation failed is left out of the choice.
constexpr std::chrono::seconds kFailedHoldBack{21'600};
constexpr std::chrono::milliseconds kListLimit{5'000};
// Applies to each show request, and refresh sends one for every catalogue model found installed,
// one after another.
constexpr std::chrono::milliseconds kShowLimit{10'000};

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::string text_member(const json::Json& entry, const char* key) {
  auto it = entry.find(key);
  return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// What the local server says of one installed model: the digest of its weights, and whether it
// takes pictures when it lists its capabilities (older servers do not).
struct Shown {
  std::string digest;
  std::optional<bool> vision;
};

// Any failure gives an empty digest and no word on pictures. Refresh then counts the model as
// installed but does not offer it, because an empty digest matches nothing.
Shown show_local(const std::string& base, const std::string& name) {
  net::Limits limits;
  limits.total = kShowLimit;
  auto res = net::fetch(ollama::json_request("POST", base + "/api/show", json::OrderedJson{{"model", name}}), limits);
  if (!res || res->status < 200 || res->status > 299) return {};
  // With exceptions turned off, malformed JSON yields a discarded value, which the object check
  // below turns away.
  auto body = nlohmann::json::parse(res->body, nullptr, false);
  if (!body.is_object()) return {};
  Shown shown{local_digest_from_modelfile(text_member(body, "modelfile")), std::nullopt};
  if (auto caps = body.find("capabilities"); caps != body.end() && caps->is_array())
    shown.vision = std::find(caps->begin(), caps->end(), nlohmann::json("vision")) != caps->end();
  return shown;
}

}  // namespace

std::vector<OfferedModel> OfferBook::offered() const {
  std::shared_lock lock(lock_);
  return offered_;
}

std::vector<std::pair<std::string, std::string>> OfferBook::prepared() const {
  std::shared_lock lock(lock_);
  return prepared_;
}

std::optional<std::chrono::system_clock::time_point> OfferBook::no_ollama_since() const {
  std::shared_lock lock(lock_);
  return no_ollama_since_;
}

// The first FROM line decides, even when it names no digest. "FROM /m/sha256-" followed by 64 hex
// digits gives "sha256:" and those digits, whichever character separates the two.
std::string local_digest_from_modelfile(std::string_view modelfile) {
  std::size_t start = 0;
  while (start <= modelfile.size()) {
    auto end = modelfile.find('\n', start);
    std::string_view line = modelfile.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // On a blank line the search finds nothing and returns npos; the minimum turns that into an
    // empty remainder, where substr would otherwise throw.
    std::string_view trimmed = line.substr(std::min(line.find_first_not_of(" \t\r"), line.size()));
    if (trimmed.starts_with("FROM ")) {
      auto at = line.find("sha256");
      if (at == std::string_view::npos || at + 7 > line.size()) return {};
      std::string_view rest = line.substr(at + 7);
      std::size_t run = 0;
      while (run < rest.size() && is_hex(rest[run])) ++run;
      // The whole run was counted, so 65 hex digits are refused rather than cut to 64.
      if (run != 64) return {};
      return "sha256:" + std::string(rest.substr(0, 64));
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return {};
}

std::filesystem::path local_models_dir(const platform::EnvLookup& env) {
  if (auto set = env("OLLAMA_MODELS")) return *set;
  return platform::profile_dir(env) / ".ollama" / "models";
}

std::uint64_t gb_to_mb(double gb) {
  double mb = gb * 1024;
  // Written as a negation so that NaN, which fails every comparison, also gives 0.
  if (!(mb > 0)) return 0;
  // Converting a double beyond the integer's range is undefined, so the limit is tested first. As
  // a double the largest value rounds up to 2^64, hence the >=.
  if (mb >= static_cast<double>(std::numeric_limits<std::uint64_t>::max())) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(mb);
}

std::expected<void, OfferFailure> OfferRefresh::refresh(const OfferEnv& env) {
  const auto now = env.now();
  {
    std::unique_lock lock(book_->lock_);
    if (book_->no_ollama_since_ && now - *book_->no_ollama_since_ < kQuietAfterNoServer)
      return std::unexpected(OfferFailure{"no_ollama", ""});
  }
  if (auto ready = env.ensure_local_server(); !ready) {
    std::unique_lock lock(book_->lock_);
    // Only this failure starts the quiet hour; a failed model listing further down returns the
    // same code without setting the time.
    book_->no_ollama_since_ = now;
    return std::unexpected(OfferFailure{"no_ollama", ready.error()});
  }
  {
    std::unique_lock lock(book_->lock_);
    book_->no_ollama_since_.reset();
  }
  if (setup::logs_show_debug(env.log_paths)) return std::unexpected(OfferFailure{"ollama_log", ""});
  auto answer = env.fetch_catalogue();
  if (!answer) return std::unexpected(OfferFailure{"error", answer.error()});
  // An answer of another shape counts as an empty catalogue: the refresh still succeeds and
  // empties both lists.
  json::Json catalogue = answer->is_object() && answer->contains("models") && (*answer)["models"].is_array()
                             ? (*answer)["models"]
                             : json::Json::array();
  auto listed = ollama::list_models(env.ollama_base, kListLimit);
  if (!listed) return std::unexpected(OfferFailure{"no_ollama", listed.error()});

  std::vector<OfferedModel> offered;
  std::vector<std::pair<std::string, std::string>> prepared;
  std::vector<setup::InstalledModel> installed;
  for (const auto& entry : catalogue) {
    if (!entry.is_object()) continue;
    std::string id = text_member(entry, "id");
    std::string parted_name = sharded::part_name(id);
    // A model may be installed under its catalogue id or under the name derived by part_name; the
    // first installed model that fits either is taken.
    auto local = std::find_if(listed->begin(), listed->end(), [&](const ollama::LocalModel& m) {
      return ollama::same_model(m.name, id) || ollama::same_model(m.name, parted_name);
    });
    if (local == listed->end()) continue;
    const Shown shown = show_local(env.ollama_base, local->name);
    const std::string& digest = shown.digest;
    // Recorded ahead of the filters below, so the later choice also knows of models that are
    // installed but not offered.
    installed.push_back({local->name, digest});
    std::string listed_digest = text_member(entry, "digest");
    // The catalogue lists parts but no digest to compare with, so the local digest is reported as
    // prepared. This too comes before the mesh_models filter.
    if (listed_digest.empty() && !sharded::parts_list(entry).empty() && !digest.empty())
      prepared.emplace_back(id, digest);
    if (!env.mesh_models.empty() && std::find(env.mesh_models.begin(), env.mesh_models.end(), id) == env.mesh_models.end())
      continue;
    // Only a version both sides name can be told to be the listed one.
    if (listed_digest.empty() || digest.empty() || listed_digest != digest) continue;
    OfferedModel model{id, local->name, digest};
    // A context that is negative, fractional or above 32 bits leaves the model's default in place.
    if (auto c = entry.find("context"); c != entry.end() && c->is_number_unsigned() &&
                                        c->get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max())
      model.context = static_cast<std::uint32_t>(c->get<std::uint64_t>());
    // The local model's own word on pictures comes first; the catalogue's stands in for a server
    // that lists no capabilities.
    model.vision = shown.vision.value_or(entry.contains("vision") && entry["vision"].is_boolean() && entry["vision"].get<bool>());
    offered.push_back(std::move(model));
  }
  {
    std::unique_lock lock(book_->lock_);
    book_->offered_ = std::move(offered);
    book_->prepared_ = std::move(prepared);
  }

  // One preparation at a time: while one runs, nothing is chosen. Unbound probes leave their
  // inputs unset, and refresh reports success whether or not a preparation starts.
  if (!preparation_->preparing()) {
    setup::ChoiceInputs in;
    for (const auto& entry : catalogue)
      if (auto read = model_entry_from_value(entry)) in.catalogue.push_back(std::move(*read));
    in.wanted = env.mesh_models;
    in.installed = std::move(installed);
    in.leave_out = preparation_->failed_within(kFailedHoldBack);
    in.updates_only = env.updates_only;
    in.free_disk = env.free_disk ? env.free_disk() : std::nullopt;
    if (env.memory_mb) std::tie(in.vram_mb, in.ram_mb) = env.memory_mb();
    if (auto choice = setup::choose_model(in); choice && env.start) env.start(env.ollama_base, choice->id, choice->parts);
  }
  return {};
}

}  // namespace velk::mesh::host
