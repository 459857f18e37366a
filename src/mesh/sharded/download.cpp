/*
 * Gets a model onto the local Ollama server by one of two separate routes. pull_model sends a
 * single request and follows the status lines of its answer until one says success. download_model
 * works in a fixed order: each part is fetched and its digest compared before the next one starts,
 * then the join is streamed once for its digest and once more for the upload, whose address
 * contains that digest. Unfinished part files stay on disk when a fetch fails or is stopped, so a
 * later call continues them. On this route progress runs to 80 for the parts, 90 for the digest,
 * 99 for the upload, and reaches 100 only after registration.
 */
#include "mesh/sharded/download.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <system_error>

#include <nlohmann/json.hpp>

#include "gguf_merge/gguf.hpp"
#include "net/http_client.hpp"
#include "net/http_upload.hpp"
#include "ollama/api.hpp"
#include "util/tasks.hpp"

namespace velk::mesh::sharded {
namespace fs = std::filesystem;
namespace {

// The hooks are optional: an empty `stopped` means the job is not stopped by the flag, and an
// empty `percent` drops the reports.
bool stopped(const DownloadHooks& hooks) { return hooks.stopped && hooks.stopped(); }
void report(const DownloadHooks& hooks, unsigned percent) {
  if (hooks.percent) hooks.percent(percent);
}

bool success_status(int status) { return status >= 200 && status <= 299; }

// The transport's failure, or "stopped" when it was the stop request that ended the wait.
std::string failure_text(const net::Error& error, const DownloadHooks& hooks) {
  // Any failure that arrives while the stop flag is set reads as "stopped", whatever its kind, so
  // callers can compare against that one text.
  if (error.kind == net::ErrorKind::cancelled || stopped(hooks)) return "stopped";
  return error.message;
}

// Every part must stay a plain GGUF file inside the model's own folder, and name its digest.
bool parts_are_sound(const std::vector<Part>& parts) {
  // Runs before any folder or file is made, because the file name goes unchanged into both the
  // local path and the request URL. For the digest only the length is checked here; its content is
  // tested by the later comparison.
  return std::all_of(parts.begin(), parts.end(), [](const Part& p) {
    return plain_file_name(p.file) && !p.file.starts_with('/') && p.file.size() >= 5 && p.file.ends_with(".gguf") &&
           p.sha256.size() == 64;
  });
}

// merge_worker answers in lower case while a catalogue may write its digest in upper case, so
// "BA78" and "ba78" must match. The casts matter: tolower on a negative char is undefined.
bool same_hex(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// A missing or unreadable file counts as 0 bytes, which makes fetch_part ask for the whole part
// instead of a range.
std::uint64_t size_on_disk(const fs::path& file) {
  std::error_code ec;
  auto size = fs::file_size(file, ec);
  return ec ? 0 : size;
}

// One download of a part's missing bytes into its file.
std::expected<void, std::string> fetch_part(const DownloadJob& job, const HubReference& ref, const Part& part,
                                            const fs::path& file, std::uint64_t done, std::uint64_t total,
                                            const DownloadHooks& hooks) {
  std::uint64_t present = size_on_disk(file);
  net::Request request;
  request.url = job.hub_base + "/" + ref.repo + "/resolve/main/" + part.file;
  // With 1000 bytes on disk this sends "bytes=1000-", that is, everything from offset 1000 to the
  // end.
  if (present > 0) request.headers.push_back({"range", "bytes=" + std::to_string(present) + "-"});
  net::Limits limits;
  limits.total = job.limits.part;
  auto exchange = net::Exchange::start(request, limits, hooks.stop);
  if (!exchange) return std::unexpected(failure_text(exchange.error(), hooks));
  int status = (*exchange)->status();
  if (!success_status(status)) return std::unexpected(part.file + ": HTTP " + std::to_string(status));
  // Only 206 means the server honoured the range, so only then may the bytes be appended. A plain
  // 200 carries the file from its start; the old content is then truncated and the count restarts
  // at 0, or the beginning would be in the file twice.
  bool resumed = status == 206;
  std::ofstream out(file, std::ios::binary | (resumed ? std::ios::app : std::ios::trunc));
  if (!out) return std::unexpected(part.file + ": " + std::strerror(errno));
  std::uint64_t so_far = resumed ? present : 0;
  while (true) {
    if (stopped(hooks)) return std::unexpected("stopped");
    auto chunk = (*exchange)->next_chunk();
    if (!chunk) return std::unexpected(failure_text(chunk.error(), hooks));
    if (!*chunk) break;
    // Asked again because the wait for the chunk may have been long; nothing is written after a
    // stop.
    if (stopped(hooks)) return std::unexpected("stopped");
    out.write((*chunk)->data(), static_cast<std::streamsize>((*chunk)->size()));
    if (!out) return std::unexpected(part.file + ": " + std::strerror(errno));
    so_far += (*chunk)->size();
    // `done` covers the parts finished earlier. With parts of 30 and 70 bytes, the first finished
    // and 35 bytes of the second here, this is (30 + 35) * 80 / 100 = 52. The 128-bit product
    // cannot overflow, and the cap holds when a server sends more than the listed size.
    auto scaled = static_cast<unsigned __int128>(done + so_far) * 80 / std::max<std::uint64_t>(total, 1);
    report(hooks, static_cast<unsigned>(std::min<unsigned __int128>(80, scaled)));
  }
  // Written bytes may still sit in the stream's buffer, so a full disk can show up only at this
  // flush.
  out.flush();
  if (!out) return std::unexpected(part.file + ": " + std::strerror(errno));
  return {};
}

// First pass over the join: nothing is stored, the bytes only feed the hash. The "sha256:" prefix
// belongs to the result, which is used as it stands in the blob address and in the create request.
std::expected<std::string, std::string> joined_digest(const gguf_merge::MergePlan& plan, const DownloadHooks& hooks) {
  Sha256 sha;
  std::uint64_t done = 0;
  auto streamed = gguf_merge::stream_merged(plan, [&](std::string_view bytes) -> std::expected<void, std::string> {
    sha.update(bytes);
    done += bytes.size();
    report(hooks, progress_80_90(plan.total, done));
    return {};
  });
  if (!streamed) return std::unexpected(streamed.error());
  return "sha256:" + sha.hex();
}

// Streams the joined model a second time into the local server's blob store.
std::expected<void, std::string> upload_blob(const DownloadJob& job, const gguf_merge::MergePlan& plan,
                                             const std::string& digest, const DownloadHooks& hooks) {
  // At most four chunks wait here, about 16 MiB when the chunks are near 4 MiB, so a slow upload
  // holds back the join instead of filling memory.
  auto channel = std::make_shared<ChunkChannel>(4);
  // Has to run alongside the request below: the channel is bounded, so the join can finish only
  // while the request takes chunks out. The percent hook is therefore called from this task.
  auto producer = util::run_blocking("mesh-upload", [channel, plan, hooks]() {
    UploadWriter writer(channel);
    std::uint64_t done = 0;
    auto streamed = gguf_merge::stream_merged(plan, [&](std::string_view bytes) -> std::expected<void, std::string> {
      done += bytes.size();
      report(hooks, progress_90_99(plan.total, done));
      return writer.write(bytes);
    });
    // The flush hands over the last piece below 4 MiB and must come before the close. The close
    // happens on failure too, otherwise the request would wait for a chunk that never comes; the
    // error it carries makes the body source fail.
    if (streamed) streamed = writer.flush();
    channel->close_producer(streamed ? std::nullopt : std::optional<std::string>(streamed.error()));
    return streamed;
  });
  net::Request request;
  request.method = "POST";
  request.url = job.ollama_base + "/api/blobs/" + digest;
  request.headers.push_back({"Content-Type", "application/octet-stream"});
  // An empty string stands for the end of the body. No real chunk can be mistaken for it, because
  // UploadWriter does not send empty ones.
  auto source = [channel]() -> std::expected<std::string, std::string> {
    auto next = channel->receive();
    if (!next) return std::unexpected(next.error());
    return *next ? std::move(**next) : std::string();
  };
  net::Limits limits;
  limits.total = job.limits.blob;
  auto response = net::fetch_with_body(request, source, plan.total, limits, hooks.stop);
  // Must come before the get: if the request ended early, the producer may be blocked on a full
  // channel, and waiting for it first would hang for good.
  channel->close_consumer();
  auto produced = producer.get();
  if (!response) {
    // "upload ended" is only the echo of the close above, so the request's own failure is reported
    // instead. Any other producer error, such as a failed join, is the cause of the broken request
    // and goes first.
    if (!produced && produced.error() != "upload ended") return std::unexpected(produced.error());
    return std::unexpected(failure_text(response.error(), hooks));
  }
  if (!success_status(response->status))
    return std::unexpected("Ollama blob: HTTP " + std::to_string(response->status) + " " + response->body);
  if (!produced) return std::unexpected(produced.error());
  return {};
}

}  // namespace

// With a total of 200 and 50 done: 80 + 500 / 200 = 82, the fraction being cut off.
unsigned progress_80_90(std::uint64_t total, std::uint64_t done) {
  auto p = 80 + static_cast<unsigned __int128>(done) * 10 / std::max<std::uint64_t>(total, 1);
  return static_cast<unsigned>(std::min<unsigned __int128>(p, 90));
}

// A finished upload gives 90 + 9 = 99, which leaves 100 for the successful registration.
unsigned progress_90_99(std::uint64_t total, std::uint64_t done) {
  auto p = 90 + static_cast<unsigned __int128>(done) * 9 / std::max<std::uint64_t>(total, 1);
  return static_cast<unsigned>(std::min<unsigned __int128>(p, 99));
}

std::expected<void, std::string> pull_model(const DownloadJob& job, const DownloadHooks& hooks) {
  auto request = ollama::json_request("POST", job.ollama_base + "/api/pull",
                                      json::OrderedJson{{"model", job.model}, {"stream", true}});
  net::Limits limits;
  limits.connect = job.limits.pull_connect;
  // No total limit is set here: a pull may take as long as it needs while data keeps coming, and a
  // silence longer than pull_idle ends it as "stalled".
  limits.idle = job.limits.pull_idle;
  auto exchange = net::Exchange::start(request, limits, hooks.stop);
  if (!exchange) return std::unexpected(failure_text(exchange.error(), hooks));
  if (!success_status((*exchange)->status())) return std::unexpected("HTTP " + std::to_string((*exchange)->status()));
  struct Layer {
    std::uint64_t total = 0, completed = 0;
  };
  std::map<std::string, Layer> layers;
  // Chunks need not end where lines do. The tail of an unfinished line waits here until its
  // newline arrives, and only lines ended by a newline are read.
  std::string pending;
  while (true) {
    if (stopped(hooks)) return std::unexpected("stopped");
    auto chunk = (*exchange)->next_chunk();
    if (!chunk) {
      if (chunk.error().kind == net::ErrorKind::idle_timeout) return std::unexpected("stalled");
      return std::unexpected(failure_text(chunk.error(), hooks));
    }
    // Success is returned from inside the line loop, so an answer that ends here never reported
    // it.
    if (!*chunk) return std::unexpected("ended early");
    pending += **chunk;
    std::size_t newline;
    while ((newline = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, newline);
      pending.erase(0, newline + 1);
      // Exceptions are switched off, so a blank or malformed line gives a discarded value and is
      // skipped.
      auto value = nlohmann::json::parse(line, nullptr, false);
      if (value.is_discarded() || !value.is_object()) continue;
      if (auto e = value.find("error"); e != value.end() && e->is_string()) return std::unexpected(e->get<std::string>());
      if (value.value("status", "") == "success") {
        report(hooks, 100);
        return {};
      }
      auto digest = value.find("digest");
      auto total = value.find("total");
      if (digest == value.end() || !digest->is_string() || total == value.end() || !total->is_number_unsigned()) continue;
      // Keyed by digest, so a later line about the same layer replaces its numbers instead of
      // adding to them.
      Layer& layer = layers[digest->get<std::string>()];
      layer.total = total->get<std::uint64_t>();
      auto completed = value.find("completed");
      layer.completed = completed != value.end() && completed->is_number_unsigned()
                            ? std::min(completed->get<std::uint64_t>(), layer.total)
                            : 0;
      unsigned __int128 sum_total = 0, sum_done = 0;
      for (const auto& [_, l] : layers) {
        sum_total += l.total;
        sum_done += l.completed;
      }
      // Layers at 100 of 300 and 100 of 100 give 200 * 99 / 400 = 49. Only layers seen so far are
      // summed, so the figure can drop when a new one appears. 100 is kept for the success line.
      if (sum_total > 0) report(hooks, static_cast<unsigned>(sum_done * 99 / sum_total));
    }
  }
}

std::expected<std::string, std::string> download_model(const DownloadJob& job, const DownloadHooks& hooks) {
  auto ref = hub_reference(job.model);
  if (!ref) return std::unexpected("not a Hugging Face model");
  if (!parts_are_sound(job.parts)) return std::unexpected("bad parts");
  const fs::path dir = parts_dir(job.data_dir, job.model);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(ec.message());

  std::uint64_t total = 0;
  for (const auto& part : job.parts) total += part.size;
  std::uint64_t done = 0;
  std::vector<fs::path> files;
  for (const auto& part : job.parts) {
    const fs::path file = dir / part.file;
    // At most two rounds. A file that already has its full size skips the fetch and is only
    // hashed. On a mismatch it is removed, so the second round starts from byte 0 rather than
    // resuming bad data; a second mismatch gives up.
    for (int attempt = 0;; ++attempt) {
      if (size_on_disk(file) < part.size) {
        if (auto fetched = fetch_part(job, *ref, part, file, done, total, hooks); !fetched)
          return std::unexpected(fetched.error());
      }
      auto digest = util::run_blocking("mesh-part-digest", [file] { return merge_worker(file); }).get();
      if (!digest) return std::unexpected(digest.error());
      if (same_hex(*digest, part.sha256)) break;
      fs::remove(file, ec);
      if (attempt == 1) return std::unexpected(part.file + ": checksum does not match");
    }
    done += part.size;
    files.push_back(file);
  }

  auto plan = gguf_merge::merge(files);
  if (!plan) return std::unexpected(plan.error());
  // Capturing the plan by reference is sound only because get() waits here for the task to end.
  auto digest = util::run_blocking("mesh-join-digest", [&plan, hooks] { return joined_digest(*plan, hooks); }).get();
  if (!digest) return std::unexpected(digest.error());
  if (stopped(hooks)) return std::unexpected("stopped");

  if (auto uploaded = upload_blob(job, *plan, *digest, hooks); !uploaded) return std::unexpected(uploaded.error());

  // Registers the uploaded blob under the cleaned local name, not under the catalogue reference.
  json::OrderedJson body = {{"files", {{"model.gguf", *digest}}}, {"model", part_name(job.model)}, {"stream", false}};
  net::Limits limits;
  limits.total = job.limits.create;
  auto created = net::fetch(ollama::json_request("POST", job.ollama_base + "/api/create", body), limits, hooks.stop);
  if (!created) return std::unexpected(failure_text(created.error(), hooks));
  if (!success_status(created->status))
    return std::unexpected("Ollama create: HTTP " + std::to_string(created->status) + " " + created->body);
  report(hooks, 100);
  return *digest;
}

}  // namespace velk::mesh::sharded
