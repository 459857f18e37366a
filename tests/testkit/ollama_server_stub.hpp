#pragma once
// A local model server on loopback with the state the management calls see: a version, the
// installed models (/api/tags), the models in memory (/api/ps), model pulls streamed as JSON lines
// (/api/pull), deletes (/api/delete), unloads (/api/generate with keep_alive 0), blob uploads
// (/api/blobs/<digest>, kept only when the body's SHA-256 is the digest) and models created from a
// stored blob (/api/create with {"files": {"model.gguf": <digest>}}). The chat and
// model-information routes of OllamaStub keep working as scripted there, so the local route can
// answer through the same server.
#include <nlohmann/json.hpp>

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "testkit/stub_server.hpp"

namespace velk::testkit {

class OllamaServerStub : public OllamaStub {
 public:
  OllamaServerStub();

  // The /api/version answer; none answers 404 without a version.
  void set_version(std::optional<std::string> version);
  // One /api/tags element: name, size and details as the server writes them.
  static nlohmann::json tags_model(std::string name, std::uint64_t size = 4'700'000'000,
                                   std::string parameter_size = "8.0B", std::string quantization = "Q4_K_M");
  void set_models(std::vector<nlohmann::json> models);
  std::vector<std::string> model_names() const;
  void set_loaded(std::vector<nlohmann::json> loaded);

  // What a pull streams. Default: manifest, two layers with progress, digest, manifest, success;
  // the model is listed once the stream has been sent (when it ends with "success").
  struct Pull {
    std::vector<nlohmann::json> lines;
    std::chrono::milliseconds line_delay{0};
    bool install = true;  // list the model afterwards
    bool stall = false;   // keep the stream open and silent after the lines
    int status = 200;
    std::string error_body;  // the body of a refused pull
  };
  static std::vector<nlohmann::json> default_pull_lines(std::uint64_t layer_a = 100, std::uint64_t layer_b = 300);
  void set_pull(Pull pull);

  // Stored blobs: digest -> size.
  std::map<std::string, std::uint64_t> blobs() const;
  // The digest a created model was made from ("" when none was created under that name).
  std::string created_from(const std::string& model) const;
  // The status that every blob upload or create answers instead of storing (0: store).
  void refuse_blobs(int status) { std::lock_guard lock(data_->lock); data_->blob_status = status; }
  void refuse_create(int status) { std::lock_guard lock(data_->lock); data_->create_status = status; }

  std::vector<RecordedRequest> pull_requests() const { return requests_to("/api/pull"); }
  std::vector<RecordedRequest> unload_requests() const { return requests_to("/api/generate"); }

 private:
  struct Data {
    std::mutex lock;
    std::optional<std::string> version = "0.12.3";
    std::vector<nlohmann::json> models;
    std::vector<nlohmann::json> loaded;
    Pull pull;
    std::map<std::string, std::uint64_t> blobs;
    std::map<std::string, std::string> created;
    int blob_status = 0;
    int create_status = 0;
  };
  std::shared_ptr<Data> data_ = std::make_shared<Data>();
};

}  // namespace velk::testkit
