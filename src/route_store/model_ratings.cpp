/*
 * Keeps one process-wide set of model ratings, filled from a JSON file on first use and renewed
 * over HTTP once it is a day old. Readers get a shared pointer to an immutable set, and a refresh
 * swaps the pointer, so a set already handed out never changes. The network fetch runs without the
 * cache lock, which is taken once before it to check the age and again after it to store the
 * result. The router functions at the end look up levels in whatever set is cached.
 */
#include "route_store/model_ratings.hpp"

#include "helpers/unicode.hpp"
#include "json/json.hpp"
#include "net/endpoints.hpp"
#include "route_store/files.hpp"
#include "net/http_client.hpp"
#include "util/atomic_write.hpp"
#include "util/fetch_guard.hpp"
#include "util/log.hpp"
#include "util/paths.hpp"

#include <fstream>
#include <iterator>
#include <mutex>
#include <shared_mutex>

namespace velk::model_ratings {

// The file's record layout (found by the JSON layer through argument-dependent lookup).
template <class V>
void fields(V& v, ModelRating& r) {
  v("caps", r.caps);
  v("speed", r.speed);
  v("price_tier", r.price_tier);
}

template <class V>
void fields(V& v, Ratings& r) {
  // The order of these calls is the order of the keys in the written file.
  v("version", r.version);
  v("models", r.models);
  v("fetched", r.fetched);
}

namespace {

struct Cache {
  std::shared_mutex lock;
  bool loaded = false;
  bool damaged = false;
  // Never null, so ensure_loaded's callers may dereference it without a check. Damage is told by
  // the flag, not by an empty pointer.
  std::shared_ptr<const Ratings> ratings = std::make_shared<const Ratings>();
};

Cache& cache() {
  static Cache c;
  return c;
}

route_store::FileLocation g_file("model_ratings.json");


// A missing or unparsable file gives an empty set with fetched 0, which counts as old, so the next
// refresh asks the cloud.
Ratings load_file() {
  std::ifstream in(file_path(), std::ios::binary);
  if (!in) return {};
  std::string text((std::istreambuf_iterator<char>(in)), {});
  if (auto r = parse_file(text)) return *r;
  return {};
}

// Loads the cache on first use; the caller holds the write lock.
void ensure_loaded(Cache& c) {
  if (c.loaded) return;
  c.ratings = std::make_shared<const Ratings>(load_file());
  c.loaded = true;
}

std::int64_t system_secs() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

bool is_task_kind(std::string_view kind) {
  for (std::string_view k : {"writing", "summarize", "image_gen", "code_project", "architecture", "translate",
                             "code_debug", "data", "code_small", "math", "research", "document", "media", "desktop",
                             "chat"})
    if (k == kind) return true;
  return false;
}

// Checks the layout only: unknown task kinds and levels above 10 pass here and are dropped in
// refresh. `error` may be null and is written only on failure.
std::optional<Ratings> parse_file(std::string_view text, std::string* error) {
  auto r = json::read_record<Ratings>(text);
  if (!r) {
    if (error) *error = r.error();
    return std::nullopt;
  }
  return *r;
}

std::string file_text(const Ratings& ratings) { return json::write_record(ratings); }

std::filesystem::path file_path() { return g_file.get(); }

void set_file_path(std::optional<std::filesystem::path> path) {
  g_file.set(std::move(path));
  Cache& c = cache();
  std::unique_lock lock(c.lock);
  // Clearing loaded makes the next reader load from the new path. This is also the one place that
  // lifts the damaged mark.
  c.loaded = false;
  c.damaged = false;
  c.ratings = std::make_shared<const Ratings>();
}

std::string cloud_base_url() {
  if (const char* env = std::getenv("VELK_CLOUD_URL"); env && *env) {
    // Trailing slashes are dropped because refresh appends a path that starts with one.
    std::string v(env);
    while (!v.empty() && v.back() == '/') v.pop_back();
    if (net::is_private_channel(v)) return v;
    util::logf("AI", "VELK_CLOUD_URL ignoriert: weder https noch loopback ({})", v);
  }
  return net::endpoints::base("cloud");
}

bool refresh(const RefreshOptions& options) {
  std::int64_t now = options.now_secs ? *options.now_secs : system_secs();
  {
    Cache& c = cache();
    std::unique_lock lock(c.lock);
    ensure_loaded(c);
    // At 86'399 seconds the set still counts as fresh, at 86'400 it is fetched again. A damaged
    // cache skips this shortcut.
    if (!c.damaged && now - c.ratings->fetched < 86'400) return true;
  }
  net::Request req;
  req.url = (options.base_url.empty() ? cloud_base_url() : options.base_url) + "/api/ai/ratings";
  net::Limits limits;
  limits.total = options.timeout;
  // Keeps the connect limit from exceeding the total when the caller asks for a short timeout.
  limits.connect = std::min(limits.connect, options.timeout);
  auto res = net::fetch(req, limits);
  if (!res) return false;
  // Only a success with a ratings object counts: an error object must not wipe the stored set.
  if (res->status < 200 || res->status > 299) return false;
  // The record reader accepts objects that lack fields, so a 200 answer like
  // {"error":"maintenance"} could pass as an empty set. Requiring a "models" object stops that.
  auto shape = json::parse(res->body);
  if (!shape || !shape->is_object() || !shape->contains("models") || !(*shape)["models"].is_object()) return false;
  auto parsed = parse_file(res->body);
  if (!parsed) return false;
  for (auto& [id, rating] : parsed->models)
    std::erase_if(rating.caps, [](const auto& kv) { return !is_task_kind(kv.first) || kv.second > 10; });
  // Replaces any "fetched" value in the answer, since the age check compares against the local
  // clock.
  parsed->fetched = now;
  (void)util::write_atomic(file_path(), file_text(*parsed));
  Cache& c = cache();
  std::unique_lock lock(c.lock);
  // The file has the new set by now, but readers go on seeing null while the mark stands.
  if (c.damaged) return true;
  util::logf("LLM", "Modell-Einstufung v{} mit {} Modellen geladen", parsed->version, parsed->models.size());
  c.ratings = std::make_shared<const Ratings>(std::move(*parsed));
  c.loaded = true;
  return true;
}

namespace {
util::FetchGuard& background_guard() {
  static util::FetchGuard guard("model ratings");
  return guard;
}
}  // namespace

bool refresh_in_background(const RefreshOptions& options) {
  // The options are copied into the task because it may outlive this call.
  return background_guard().start([options](std::stop_token) { return refresh(options); });
}

std::shared_ptr<const Ratings> cached() {
  Cache& c = cache();
  {
    std::shared_lock lock(c.lock);
    if (c.loaded) return c.damaged ? nullptr : c.ratings;
  }
  // Another thread may have loaded the set between the two locks; ensure_loaded checks again under
  // the write lock.
  std::unique_lock lock(c.lock);
  ensure_loaded(c);
  return c.damaged ? nullptr : c.ratings;
}

void replace_cache(Ratings ratings) {
  Cache& c = cache();
  std::unique_lock lock(c.lock);
  c.ratings = std::make_shared<const Ratings>(std::move(ratings));
  c.loaded = true;
}

void mark_damaged() {
  Cache& c = cache();
  std::unique_lock lock(c.lock);
  c.damaged = true;
}

}  // namespace velk::model_ratings

namespace velk::router {

// ":free" has to go before the cut at the last "/" or ":", or "qwen/qwen3-235b-a22b:free" would
// end up as "free" instead of "qwen3-235b-a22b".
std::string rating_key(std::string_view model) {
  std::string l = helpers::to_lower(model);
  while (l.ends_with(":free")) l.resize(l.size() - 5);
  if (auto at = l.find_last_of("/:"); at != std::string::npos) l = l.substr(at + 1);
  for (auto& c : l)
    if (c == '.' || c == '_') c = '-';
  return l;
}

// The pointer leads into `models` and is valid only as long as that map is; null when nothing
// matches.
const model_ratings::ModelRating* find_rating(const std::map<std::string, model_ratings::ModelRating>& models,
                                              std::string_view model) {
  if (auto it = models.find(std::string(model)); it != models.end()) return &it->second;
  std::string want = rating_key(model);
  for (const auto& [id, r] : models)
    if (rating_key(id) == want) return &r;
  return nullptr;
}

std::optional<model_ratings::ModelRating> model_rating(std::string_view model) {
  // Holding the shared pointer keeps the set alive until the rating is copied out, even if a
  // refresh swaps it meanwhile.
  auto ratings = model_ratings::cached();
  if (!ratings) return std::nullopt;
  if (const auto* r = find_rating(ratings->models, model)) return *r;
  return std::nullopt;
}

// The flag separates a listed level 0, {true, 0}, from a model or kind without a rating, {false,
// 0}.
std::pair<bool, std::uint8_t> rated_level(std::string_view model, std::string_view kind) {
  auto r = model_rating(model);
  if (!r) return {false, 0};
  auto it = r->caps.find(std::string(kind));
  if (it == r->caps.end()) return {false, 0};
  return {true, it->second};
}

int speed_rank(std::string_view speed) {
  if (speed == "fast") return 0;
  if (speed == "normal") return 1;
  return 2;
}

}  // namespace velk::router
