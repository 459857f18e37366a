#pragma once
// The local model server's read calls and the model-name rule every local-model caller shares.
// Requests go to the base URL of the model client's configuration; each call sets its own limit.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"
#include "net/http_client.hpp"

namespace velk::ollama {

struct LocalModel {
  std::string name;
  std::string parameter_size{};  // "8.0B", empty when the server gives none
  std::string quantization{};    // "Q4_K_M"
  std::string modified_at{};   // as the server sends it
  std::uint64_t size_bytes = 0;
};

// Keys in the order of the status: name, size_bytes, parameter_size, quantization, modified_at.
template <class V>
void fields(V& v, LocalModel& m) {
  v("name", m.name);
  v("size_bytes", m.size_bytes);
  v("parameter_size", m.parameter_size);
  v("quantization", m.quantization);
  v("modified_at", m.modified_at);
}

struct LoadedModel {
  std::string name;
  std::uint64_t size_vram = 0;
  std::uint64_t size = 0;
};

template <class V>
void fields(V& v, LoadedModel& m) {
  v("name", m.name);
  v("size_vram", m.size_vram);
  v("size", m.size);
}

// A request with a JSON body ("Content-Type: application/json"), its keys as written.
net::Request json_request(std::string method, std::string url, const json::OrderedJson& body);

// Trimmed, lower-cased (all scripts), ":latest" added when there is no ':' at all.
std::string with_latest_tag(std::string_view name);
// False when `a` is blank; otherwise whether both names normalise to the same text.
bool same_model(std::string_view a, std::string_view b);

// The server's version, or none when it does not answer with one (any status counts).
std::optional<std::string> version(std::string_view base_url, std::chrono::milliseconds limit,
                                   std::stop_token stop = {});
// The installed models in the server's order; the failure in the client's words, as
// "HTTP 404 Not Found", or as the JSON reader's description.
std::expected<std::vector<LocalModel>, std::string> list_models(std::string_view base_url,
                                                               std::chrono::milliseconds limit,
                                                               std::stop_token stop = {});
// The models in memory; empty on any failure.
std::vector<LoadedModel> loaded_models(std::string_view base_url, std::chrono::milliseconds limit,
                                       std::stop_token stop = {});
// Writes "loaded": [{"name", "size_vram", "size"}, ...] into `object`.
void write_loaded(json::OrderedJson& object, const std::vector<LoadedModel>& loaded);

}  // namespace velk::ollama
