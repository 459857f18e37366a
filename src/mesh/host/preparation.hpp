#pragma once
// The host's one model preparation at a time: the record the window shows ("preparing" with the
// model and its percent), the stop flag the offer loop sets when hosting stops, the flag that a
// preparation succeeded (read by the announce) and the recent failures the model choice holds back.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "mesh/sharded/download.hpp"

namespace velk::mesh::host {

using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

struct Preparing {
  std::string model;
  unsigned percent = 0;
};

class Preparation {
 public:
  explicit Preparation(SteadyClock clock = [] { return std::chrono::steady_clock::now(); })
      : clock_(std::move(clock)) {}

  std::optional<Preparing> preparing() const;
  // Sets the record to (model, 0), clears the stop flag and answers the token that its stop wakes.
  std::stop_token begin(std::string model);
  // The token of the preparation begin() opened last.
  std::stop_token token() const;
  // Writes the percent while a record is set.
  void set_percent(unsigned percent);
  void clear();

  void request_stop();
  bool stop_requested() const { return stop_.load(); }

  // Set when a preparation succeeded; the announce takes it.
  bool take_prepared() { return prepared_.exchange(false); }
  void mark_prepared() { prepared_.store(true); }

  void record_failure(const std::string& model);
  // A download the user asks for again starts at once, whatever failed before.
  void forget_failure(const std::string& model);
  // The references whose last failure is younger than `age`.
  std::vector<std::string> failed_within(std::chrono::seconds age) const;

 private:
  SteadyClock clock_;
  mutable std::mutex lock_;
  std::optional<Preparing> preparing_;
  std::stop_source stop_source_;
  std::map<std::string, std::chrono::steady_clock::time_point> failed_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> prepared_{false};
};

// What a preparation needs besides the model: where the local server and the data folder are and
// where the hub serves its files.
struct PreparationPlace {
  std::filesystem::path data_dir;
  std::string hub_base = net::endpoints::base("model_hub");
  sharded::DownloadLimits limits{};
};

// Runs one preparation to its end (pull without parts, else the parted download) and books its
// outcome: record cleared; success sets the prepared flag; "stopped" leaves no trace; any other
// failure is logged and remembered. Answers the outcome for the caller's own use.
std::expected<void, std::string> prepare_model(std::vector<sharded::Part> parts, std::string base, std::string model,
                                               const std::shared_ptr<Preparation>& preparation,
                                               const PreparationPlace& place);

// Marks the preparation as running, logs it and starts prepare_model on the task pool; returns at once.
void start_preparation(const std::shared_ptr<Preparation>& preparation, std::string base, std::string model,
                       std::vector<sharded::Part> parts, PreparationPlace place);

}  // namespace velk::mesh::host
