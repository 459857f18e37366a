#pragma once
// Model ratings from the maker's cloud: per model a level 0-10 for each task kind, a speed class
// and a price tier. One process-wide cache (loaded from model_ratings.json on first use), and a
// refresh that fetches a new set at most once a day. Only a successful answer of the expected
// shape replaces the stored set.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace velk::model_ratings {

struct ModelRating {
  std::map<std::string, std::uint8_t> caps;
  std::string speed;
  std::string price_tier;
  bool operator==(const ModelRating&) const = default;
};

struct Ratings {
  std::int64_t version = 0;
  std::map<std::string, ModelRating> models;
  std::int64_t fetched = 0;
};

std::optional<Ratings> parse_file(std::string_view text, std::string* error = nullptr);
std::string file_text(const Ratings& ratings);

// data folder / model_ratings.json; tests may point it elsewhere (which also empties the cache).
std::filesystem::path file_path();
void set_file_path(std::optional<std::filesystem::path> path);

// The cloud's base address: VELK_CLOUD_URL when set (https or loopback), else the address table.
std::string cloud_base_url();

struct RefreshOptions {
  std::string base_url;                          // empty: cloud_base_url()
  std::chrono::milliseconds timeout{15'000};
  std::optional<std::int64_t> now_secs;          // empty: the system clock
};
// Fetches and stores a new set when the cached one is a day old; false when that fetch failed
// (the cached set stays).
bool refresh(const RefreshOptions& options = {});
// The same on the shared pool, not awaited: one at a time, and after a failure not before a
// back-off has passed (doubling with each failure in a row). Answers whether one started.
bool refresh_in_background(const RefreshOptions& options = {});

// The cached ratings (shared, read-only); null while the cache is damaged.
std::shared_ptr<const Ratings> cached();
// Replaces the cache (the refresh's last step; tests).
void replace_cache(Ratings ratings);
// Marks the cache damaged (a writer failed half-way); readers then see no ratings.
void mark_damaged();

// The fifteen task kinds a level may be given for.
bool is_task_kind(std::string_view kind);

}  // namespace velk::model_ratings

namespace velk::router {

// Lower case, trailing ":free" removed, the part after the last "/" or ":", "." and "_" as "-".
std::string rating_key(std::string_view model);
// Exact id first, then the first entry (in key order) with the same rating key.
const model_ratings::ModelRating* find_rating(const std::map<std::string, model_ratings::ModelRating>& models,
                                              std::string_view model);
std::optional<model_ratings::ModelRating> model_rating(std::string_view model);
// (the kind is listed, its level)
std::pair<bool, std::uint8_t> rated_level(std::string_view model, std::string_view kind);
// 0 "fast", 1 "normal", 2 anything else.
int speed_rank(std::string_view speed);

}  // namespace velk::router
