/*
 * Downloads a model by posting to the server's pull call and reading its answer as one JSON object
 * per line. pull_model first makes sure the server is ready, then feeds each received piece
 * through a line buffer into PullStream, which keeps the counts per layer and writes throttled
 * progress to the setup record. A pull succeeds only when a success line came and the model is
 * then found in the server's list. Errors return as texts, and the caller finishes the setup with
 * them.
 */
#include "ollama/pull.hpp"

#include <unordered_map>

#include "llm_client/errors.hpp"
#include "net/http_client.hpp"
#include "ollama/api.hpp"
#include "ollama/progress.hpp"
#include "ollama/server.hpp"
#include "ollama/setup.hpp"
#include "ollama/texts.hpp"

namespace velk::ollama {
namespace {

using Steady = std::chrono::steady_clock;

// A progress line is a few hundred bytes; one that grows beyond this without ending is not read.
constexpr std::size_t kMaxLine = 1u << 20;

// Raises the keep-awake job counter for the life of the object.
class BusyJob {
 public:
  // The hook may be empty. With copying deleted, each object sends exactly one true and one false,
  // on every return path of pull_model.
  explicit BusyJob(std::function<void(bool)> hook) : hook_(std::move(hook)) {
    if (hook_) hook_(true);
  }
  ~BusyJob() {
    if (hook_) hook_(false);
  }
  BusyJob(const BusyJob&) = delete;
  BusyJob& operator=(const BusyJob&) = delete;

 private:
  std::function<void(bool)> hook_;
};

// Missing, negative, fractional or non-numeric values give nullopt, so a malformed count cannot
// wrap into a huge unsigned number.
std::optional<std::uint64_t> count_of(const json::Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

// Holds references to the caller's local and model, so it must not outlive the pull_model call.
// Its layers map a digest to the completed and total bytes.
struct PullStream {
  const LocalModels& local;
  const std::string& model;
  std::chrono::milliseconds every;
  std::unordered_map<std::string, std::pair<std::uint64_t, std::uint64_t>> layers{};
  std::string buffer{};
  bool skipping = false;
  bool success = false;
  Steady::time_point last_emit = Steady::now();

  // Handles one line; an error text ends the pull.
  std::optional<std::string> line(std::string_view text) {
    // The false argument turns exceptions off: bad JSON yields a discarded value, and the line is
    // passed over without ending the pull.
    auto value = json::Json::parse(text, nullptr, false);
    if (value.is_discarded() || !value.is_object()) return std::nullopt;
    if (auto e = value.find("error"); e != value.end() && e->is_string()) return "Ollama: " + e->get<std::string>();
    std::string status;
    if (auto s = value.find("status"); s != value.end() && s->is_string()) status = s->get<std::string>();
    if (status == "success") success = true;
    auto digest = value.find("digest");
    auto total = count_of(value, "total");
    if (digest != value.end() && digest->is_string() && total) {
      // Capped so that a layer cannot exceed its own total: 50 of 10 is stored as 10 of 10.
      std::uint64_t completed = std::min(count_of(value, "completed").value_or(0), *total);
      // Assignment replaces the layer's earlier counts; adding would count the same bytes again
      // with each line.
      layers[digest->get<std::string>()] = {completed, *total};
    }
    // Counts are stored even when no event is due, so a later emit shows the full sums. The
    // success line ignores the limit.
    if (Steady::now() - last_emit > every || success) emit(status);
    return std::nullopt;
  }

  void emit(const std::string& status) {
    last_emit = Steady::now();
    std::uint64_t done = 0, all = 0;
    for (const auto& [digest, counts] : layers) {
      done += counts.first;
      all += counts.second;
    }
    // Until a layer has reported a total there is no ratio to show, so the status text stands in.
    std::string message = all != 0 && status.starts_with("pulling")
                              ? textf("pulling_progress", {model, progress_text(done, all)})
                              : model + ": " + phase_text(status);
    update_progress(local, [&](LocalSetupProgress& p) {
      p.completed = done;
      p.total = all;
      p.message = std::move(message);
    });
  }
};

}  // namespace

std::string phase_text(std::string_view status) {
  if (status == "pulling manifest") return text("phase_pulling_manifest");
  if (status == "verifying sha256 digest") return text("phase_verifying_digest");
  if (status == "writing manifest") return text("phase_writing_manifest");
  if (status == "success") return text("phase_success");
  return std::string(status);
}

std::expected<void, std::string> pull_model(const LocalModels& local, const std::string& model, std::stop_token stop) {
  // Both checks come before BusyJob, so an unreachable server or an early cancel does not touch
  // the keep-awake count.
  if (auto ready = ensure_ready(local); !ready) return ready;
  if (auto go_on = check_cancelled(local); !go_on) return go_on;
  // A local copy, so the timing reference below stays valid and the limits stay the same during
  // the pull.
  const Options options = local.options();
  const Timing& t = options.timing;
  BusyJob busy(options.busy_job);
  const std::string base = local.base_url();
  set_phase(local, "pull", textf("pulling", {model}));
  update_progress(local, [&](LocalSetupProgress& p) { p.model = model; });

  // The setup's cancel request and the task's own stop both end the wait at once.
  std::stop_source ended;
  // ended is declared first and so destroyed last, which the callbacks need because they capture
  // it by reference. A token already stopped runs its callback right here.
  std::stop_callback on_cancel(cancel_token(local), [&ended] { ended.request_stop(); });
  std::stop_callback on_stop(stop, [&ended] { ended.request_stop(); });

  json::OrderedJson body = json::OrderedJson::object();
  body["model"] = model;
  body["stream"] = true;
  net::Request request = json_request("POST", base + "/api/pull", body);
  net::Limits limits;
  limits.connect = t.connect;
  // The stall limit covers both the wait for the response head and the quiet between pieces.
  limits.head = t.pull_stall;
  limits.idle = t.pull_stall;
  auto exchange = net::Exchange::start(request, limits, ended.get_token());
  if (!exchange) {
    // A cancel also surfaces as a failed start, so it is checked first; otherwise the user would
    // read that the server is unreachable.
    if (cancel_requested(local)) return std::unexpected(text("cancelled"));
    if (exchange.error().kind == net::ErrorKind::head_timeout) return std::unexpected(text("pull_stalled"));
    return std::unexpected(textf("ollama_unreachable", {exchange.error().message}));
  }
  int status = (*exchange)->status();
  if (status < 200 || status > 299) {
    auto error_body = (*exchange)->read_all();
    return std::unexpected(textf("pull_failed", {net::status_text(status),
                                                 llm_client::error_body_message(error_body ? *error_body : "")}));
  }

  PullStream stream{local, model, t.progress_every};
  for (;;) {
    if (auto go_on = check_cancelled(local); !go_on) return go_on;
    auto piece = (*exchange)->next_chunk();
    if (!piece) {
      if (cancel_requested(local)) return std::unexpected(text("cancelled"));
      if (piece.error().kind == net::ErrorKind::idle_timeout) return std::unexpected(text("pull_stalled"));
      return std::unexpected(textf("ollama_connection_lost", {piece.error().message}));
    }
    if (!*piece) break;
    std::string_view bytes = **piece;
    if (stream.skipping) {
      // The rest of an over-long line goes unread, like any line that is not JSON.
      auto newline = bytes.find('\n');
      if (newline == std::string_view::npos) continue;
      bytes.remove_prefix(newline + 1);
      stream.skipping = false;
    }
    // Pieces may end anywhere, even inside a character, so the unfinished tail waits here for its
    // newline.
    stream.buffer += bytes;
    std::size_t newline;
    while ((newline = stream.buffer.find('\n')) != std::string::npos) {
      std::string line = stream.buffer.substr(0, newline + 1);
      stream.buffer.erase(0, newline + 1);
      if (auto failed = stream.line(line)) return std::unexpected(*failed);
    }
    // Complete lines are already removed, so only the unfinished tail is measured. Dropping it
    // bounds the memory, and skipping lasts until the next newline.
    if (stream.buffer.size() > kMaxLine) {
      stream.buffer.clear();
      stream.skipping = true;
    }
  }
  // A stream can end without an error and still be incomplete, so its end alone proves nothing.
  if (!stream.success) return std::unexpected(text("pull_ended_early"));
  // same_model lets "llama3" match a listed "llama3:latest". If the list call itself fails, the
  // result is the same text as for a model that is not listed.
  auto installed = list_models(base, t.pull_tags);
  if (installed) {
    for (const auto& m : *installed) {
      if (same_model(m.name, model)) return {};
    }
  }
  return std::unexpected(textf("model_not_visible", {model}));
}

}  // namespace velk::ollama
