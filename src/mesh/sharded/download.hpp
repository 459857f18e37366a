#pragma once
// Preparing a model for the local model server: a catalogue model without parts is pulled by the
// server itself; a model in GGUF parts is downloaded part by part from the model hub (resuming
// what is on disk, each part checked against its SHA-256), joined as a stream, uploaded into the
// server as one blob and registered there under its local name.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "mesh/sharded/sharded.hpp"
#include "net/endpoints.hpp"

namespace velk::mesh::sharded {

// Time limits of the requests; tests shorten them.
struct DownloadLimits {
  std::chrono::milliseconds pull_connect{20'000};
  std::chrono::milliseconds pull_idle{120'000};
  std::chrono::milliseconds part{21'600'000};     // 6 h for one part
  std::chrono::milliseconds blob{43'200'000};     // 12 h for the upload
  std::chrono::milliseconds create{3'600'000};    // 1 h to register
};

struct DownloadJob {
  std::string model;                 // the catalogue reference
  std::vector<Part> parts;           // empty: pull
  std::string ollama_base;           // the local model server
  std::filesystem::path data_dir;    // holds "mesh-parts"
  std::string hub_base = net::endpoints::base("model_hub");
  DownloadLimits limits{};
};

// How the job reports and is stopped: `stopped` is the host's stop flag, looked at before every
// piece of data; `stop` wakes a wait at once when the flag is set; `percent` reports progress.
struct DownloadHooks {
  std::function<bool()> stopped;
  std::stop_token stop;
  std::function<void(unsigned)> percent;
};

// Progress of the two stream phases of a joined model: 80 + done*10/total (at most 90) and
// 90 + done*9/total (at most 99); total counts as at least 1.
unsigned progress_80_90(std::uint64_t total, std::uint64_t done);
unsigned progress_90_99(std::uint64_t total, std::uint64_t done);

// Pulls through the local model server's /api/pull. Errors: "HTTP <status>", the stream's own
// "error" text, "stalled", "stopped", "ended early", or the transport's text.
std::expected<void, std::string> pull_model(const DownloadJob& job, const DownloadHooks& hooks);

// Downloads, checks, joins, uploads and registers a model given in parts; answers the joined
// model's digest ("sha256:<hex>"). Errors: "not a Hugging Face model", "bad parts",
// "<file>: HTTP <status>", "<file>: checksum does not match", "Ollama blob: HTTP <status> <text>",
// "Ollama create: HTTP <status> <text>", "upload ended", "stopped", file system, network and join
// texts.
std::expected<std::string, std::string> download_model(const DownloadJob& job, const DownloadHooks& hooks);

}  // namespace velk::mesh::sharded
