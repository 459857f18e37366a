#include "testkit/ollama_server_stub.hpp"

#include "shared/digest.hpp"

#include <algorithm>

namespace velk::testkit {
namespace {

std::string name_with_tag(std::string name) {
  if (name.find(':') == std::string::npos) name += ":latest";
  return name;
}

}  // namespace

OllamaServerStub::OllamaServerStub() {
  data_->pull.lines = default_pull_lines();
  auto data = data_;
  on("GET", "/api/version", [data](const RecordedRequest&) {
    std::lock_guard lock(data->lock);
    if (!data->version) return text_reply("404 page not found", 404);
    return json_reply({{"version", *data->version}});
  });
  on("GET", "/api/tags", [data](const RecordedRequest&) {
    std::lock_guard lock(data->lock);
    return json_reply({{"models", data->models}});
  });
  on("GET", "/api/ps", [data](const RecordedRequest&) {
    std::lock_guard lock(data->lock);
    return json_reply({{"models", data->loaded}});
  });
  on("POST", "/api/generate", [data](const RecordedRequest& req) {
    auto body = req.json();
    std::lock_guard lock(data->lock);
    if (body.value("keep_alive", -1) == 0) {
      std::string model = body.value("model", "");
      std::erase_if(data->loaded, [&](const nlohmann::json& m) { return m.value("name", "") == model; });
    }
    return json_reply({{"model", body.value("model", "")}, {"done", true}, {"done_reason", "unload"}});
  });
  on("DELETE", "/api/delete", [data](const RecordedRequest& req) {
    std::string model = req.json().value("model", "");
    std::lock_guard lock(data->lock);
    auto before = data->models.size();
    std::erase_if(data->models, [&](const nlohmann::json& m) {
      return name_with_tag(m.value("name", "")) == name_with_tag(model);
    });
    if (data->models.size() == before) return json_reply({{"error", "model '" + model + "' not found"}}, 404);
    return text_reply("", 200);
  });
  on_prefix("POST", "/api/blobs/", [data](const RecordedRequest& req) {
    std::string digest = req.path.substr(std::string_view("/api/blobs/").size());
    std::lock_guard lock(data->lock);
    if (data->blob_status != 0) return json_reply({{"error", "blob refused"}}, data->blob_status);
    if (digest != "sha256:" + shared::sha256_hex(req.body)) return json_reply({{"error", "digest mismatch"}}, 400);
    data->blobs[digest] = req.body.size();
    return text_reply("", 201);
  });
  on("POST", "/api/create", [data](const RecordedRequest& req) {
    auto body = req.json();
    std::string model = body.value("model", "");
    std::string digest;
    if (body.contains("files") && body["files"].is_object()) digest = body["files"].value("model.gguf", "");
    std::lock_guard lock(data->lock);
    if (data->create_status != 0) return json_reply({{"error", "create refused"}}, data->create_status);
    if (model.empty() || !data->blobs.count(digest)) return json_reply({{"error", "neither 'from' or 'files' was specified"}}, 400);
    data->created[model] = digest;
    auto entry = tags_model(name_with_tag(model));
    entry["digest"] = digest.substr(7);
    data->models.push_back(entry);
    return json_reply({{"status", "success"}});
  });
  on("POST", "/api/pull", [data](const RecordedRequest& req) {
    std::string model = req.json().value("model", "");
    std::lock_guard lock(data->lock);
    const Pull& pull = data->pull;
    if (pull.status != 200) return text_reply(pull.error_body, pull.status, "application/json");
    Reply reply;
    reply.content_type = "application/x-ndjson";
    reply.chunked = true;
    reply.chunk_delay = pull.line_delay;
    reply.stall = pull.stall;
    for (const auto& line : pull.lines) reply.chunks.push_back(line.dump() + "\n");
    bool succeeds = !pull.lines.empty() && pull.lines.back().value("status", "") == "success";
    if (pull.install && succeeds) {
      bool known = std::any_of(data->models.begin(), data->models.end(), [&](const nlohmann::json& m) {
        return name_with_tag(m.value("name", "")) == name_with_tag(model);
      });
      if (!known) data->models.push_back(tags_model(name_with_tag(model)));
    }
    return reply;
  });
}

std::map<std::string, std::uint64_t> OllamaServerStub::blobs() const {
  std::lock_guard lock(data_->lock);
  return data_->blobs;
}

std::string OllamaServerStub::created_from(const std::string& model) const {
  std::lock_guard lock(data_->lock);
  auto it = data_->created.find(model);
  return it == data_->created.end() ? std::string() : it->second;
}

void OllamaServerStub::set_version(std::optional<std::string> version) {
  std::lock_guard lock(data_->lock);
  data_->version = std::move(version);
}

nlohmann::json OllamaServerStub::tags_model(std::string name, std::uint64_t size, std::string parameter_size,
                                            std::string quantization) {
  return {{"name", name},
          {"model", name},
          {"modified_at", "2026-10-01T12:00:00.123456789+02:00"},
          {"size", size},
          {"digest", "sha256:0123"},
          {"details",
           {{"format", "gguf"}, {"parameter_size", std::move(parameter_size)}, {"quantization_level", std::move(quantization)}}}};
}

void OllamaServerStub::set_models(std::vector<nlohmann::json> models) {
  std::lock_guard lock(data_->lock);
  data_->models = std::move(models);
}

std::vector<std::string> OllamaServerStub::model_names() const {
  std::lock_guard lock(data_->lock);
  std::vector<std::string> names;
  for (const auto& m : data_->models) names.push_back(m.value("name", ""));
  return names;
}

void OllamaServerStub::set_loaded(std::vector<nlohmann::json> loaded) {
  std::lock_guard lock(data_->lock);
  data_->loaded = std::move(loaded);
}

std::vector<nlohmann::json> OllamaServerStub::default_pull_lines(std::uint64_t layer_a, std::uint64_t layer_b) {
  return {
      {{"status", "pulling manifest"}},
      {{"status", "pulling aaa"}, {"digest", "sha256:aaa"}, {"total", layer_a}, {"completed", 0}},
      {{"status", "pulling bbb"}, {"digest", "sha256:bbb"}, {"total", layer_b}, {"completed", 0}},
      {{"status", "pulling aaa"}, {"digest", "sha256:aaa"}, {"total", layer_a}, {"completed", layer_a}},
      {{"status", "pulling bbb"}, {"digest", "sha256:bbb"}, {"total", layer_b}, {"completed", layer_b / 2}},
      {{"status", "pulling bbb"}, {"digest", "sha256:bbb"}, {"total", layer_b}, {"completed", layer_b}},
      {{"status", "verifying sha256 digest"}},
      {{"status", "writing manifest"}},
      {{"status", "success"}},
  };
}

void OllamaServerStub::set_pull(Pull pull) {
  std::lock_guard lock(data_->lock);
  data_->pull = std::move(pull);
}

}  // namespace velk::testkit
