/*
 * Keeps the state of the one model preparation and runs it to its end. start_preparation opens the
 * record and hands the work to a background task; prepare_model downloads the model, feeds the
 * percent back through hooks and books the outcome. One mutex guards the record, the stop source
 * and the failures, while the stop flag is atomic so that it can be polled without the lock.
 */
#include "mesh/host/preparation.hpp"

#include "util/log.hpp"
#include "util/tasks.hpp"

namespace velk::mesh::host {

std::optional<Preparing> Preparation::preparing() const {
  std::lock_guard lock(lock_);
  return preparing_;
}

std::stop_token Preparation::begin(std::string model) {
  std::lock_guard lock(lock_);
  preparing_ = Preparing{std::move(model), 0};
  // A stop source that was stopped stays stopped, so each run needs a new one. Tokens given out
  // earlier remain tied to the old source.
  stop_source_ = std::stop_source();
  stop_.store(false);
  return stop_source_.get_token();
}

std::stop_token Preparation::token() const {
  std::lock_guard lock(lock_);
  return stop_source_.get_token();
}

void Preparation::set_percent(unsigned percent) {
  std::lock_guard lock(lock_);
  // Without the check, a late report after clear() would write to an empty record.
  if (preparing_) preparing_->percent = percent;
}

void Preparation::clear() {
  std::lock_guard lock(lock_);
  preparing_.reset();
}

void Preparation::request_stop() {
  std::lock_guard lock(lock_);
  // The flag serves code that polls, the token wakes code that waits. Both stay set until the next
  // begin().
  stop_.store(true);
  stop_source_.request_stop();
}

void Preparation::record_failure(const std::string& model) {
  std::lock_guard lock(lock_);
  // A repeated failure overwrites the time, so its age counts from the latest one.
  failed_[model] = clock_();
}

void Preparation::forget_failure(const std::string& model) {
  std::lock_guard lock(lock_);
  failed_.erase(model);
}

std::vector<std::string> Preparation::failed_within(std::chrono::seconds age) const {
  std::lock_guard lock(lock_);
  auto now = clock_();
  std::vector<std::string> out;
  for (const auto& [model, at] : failed_)
    if (now - at < age) out.push_back(model);
  return out;
}

std::expected<void, std::string> prepare_model(std::vector<sharded::Part> parts, std::string base, std::string model,
                                               const std::shared_ptr<Preparation>& preparation,
                                               const PreparationPlace& place) {
  // Started through start_preparation the run is already open, and a stop since then counts.
  auto current = preparation->preparing();
  // Calling begin() again for an open record would erase a stop requested since start_preparation,
  // so the existing token is used.
  std::stop_token stop = current && current->model == model ? preparation->token() : preparation->begin(model);
  sharded::DownloadJob job{model, std::move(parts), std::move(base), place.data_dir, place.hub_base, place.limits};
  sharded::DownloadHooks hooks;
  hooks.stopped = [preparation] { return preparation->stop_requested(); };
  hooks.stop = stop;
  hooks.percent = [preparation](unsigned p) { preparation->set_percent(p); };
  std::expected<void, std::string> outcome;
  if (job.parts.empty()) {
    outcome = sharded::pull_model(job, hooks);
  } else if (auto digest = sharded::download_model(job, hooks); digest) {
    util::logf("MESH", "{} zusammengeführt: {}", model, *digest);
  } else {
    outcome = std::unexpected(digest.error());
  }
  preparation->clear();
  if (outcome) {
    preparation->mark_prepared();
  } else if (outcome.error() != "stopped") {
    util::logf("MESH", "{} nicht geladen: {}", model, outcome.error());
    preparation->record_failure(model);
  }
  return outcome;
}

void start_preparation(const std::shared_ptr<Preparation>& preparation, std::string base, std::string model,
                       std::vector<sharded::Part> parts, PreparationPlace place) {
  // Done before the task is spawned, so the caller sees the record at once and a stop counts even
  // before the task runs.
  preparation->begin(model);
  util::logf("MESH", "Lade {} im Hintergrund", model);
  util::spawn_task("mesh-prepare", [preparation, base = std::move(base), model = std::move(model),
                                    parts = std::move(parts), place = std::move(place)](std::stop_token) mutable {
    (void)prepare_model(std::move(parts), std::move(base), std::move(model), preparation, place);
  });
}

}  // namespace velk::mesh::host
