#pragma once
// The one progress record of a local model setup (install, start, pull) and the two size texts
// of download and pull messages.
#include <cstdint>
#include <optional>
#include <string>

#include "json/json.hpp"

namespace velk::ollama {

struct LocalSetupProgress {
  bool active = false;
  std::string phase = "idle";  // idle, start, download, verify, install, pull, done, cancelled, error
  std::string message;         // already in the user's language
  std::string model;
  std::uint64_t completed = 0;
  std::uint64_t total = 0;
  double percent = 0;
  std::optional<std::string> error;
};

template <class V>
void fields(V& v, LocalSetupProgress& p) {
  v("active", p.active);
  v("phase", p.phase);
  v("message", p.message);
  v("model", p.model);
  v("completed", p.completed);
  v("total", p.total);
  v("percent", p.percent);
  v("error", p.error);
}

// completed / total x 1000 rounded half away from zero, / 10; 0 when total is 0. Not clamped.
double percent_of(std::uint64_t completed, std::uint64_t total);

// The record as the event and the status write it (percent null when it is not finite).
json::OrderedJson serialize_pull_progress(const LocalSetupProgress& progress);

// "512 MB" below 1 GiB (MiB, no decimals), else "1.50 GB" (GiB, two decimals).
std::string size_text(std::uint64_t bytes);
// "512 MB / 1.50 GB (33 %)"; the done size alone when total is 0.
std::string progress_text(std::uint64_t done, std::uint64_t total);

}  // namespace velk::ollama
