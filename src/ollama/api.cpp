#include "ollama/api.hpp"

#include "helpers/unicode.hpp"
#include "net/http_client.hpp"

namespace velk::ollama {
namespace {

net::Limits limits_of(std::chrono::milliseconds limit) {
  net::Limits l;
  l.connect = limit;
  l.total = limit;
  return l;
}

// A non-negative JSON integer, else 0.
std::uint64_t count_of(const json::Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return 0;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return 0;
}

std::string text_of(const json::Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

net::Request json_request(std::string method, std::string url, const json::OrderedJson& body) {
  net::Request request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = json::dump(body);
  return request;
}

std::string with_latest_tag(std::string_view name) {
  std::string lower = helpers::to_lower(helpers::trim(name));
  if (lower.find(':') == std::string::npos) lower += ":latest";
  return lower;
}

bool same_model(std::string_view a, std::string_view b) {
  if (helpers::trim(a).empty()) return false;
  return with_latest_tag(a) == with_latest_tag(b);
}

std::optional<std::string> version(std::string_view base_url, std::chrono::milliseconds limit, std::stop_token stop) {
  net::Request request;
  request.url = std::string(base_url) + "/api/version";
  auto res = net::fetch(request, limits_of(limit), stop);
  if (!res) return std::nullopt;
  auto body = json::Json::parse(res->body, nullptr, false);
  if (!body.is_object()) return std::nullopt;
  auto it = body.find("version");
  if (it == body.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::expected<std::vector<LocalModel>, std::string> list_models(std::string_view base_url,
                                                               std::chrono::milliseconds limit,
                                                               std::stop_token stop) {
  net::Request request;
  request.url = std::string(base_url) + "/api/tags";
  auto res = net::fetch(request, limits_of(limit), stop);
  if (!res) return std::unexpected(res.error().message);
  if (res->status < 200 || res->status > 299) return std::unexpected("HTTP " + net::status_text(res->status));
  auto body = json::parse(res->body);
  if (!body) return std::unexpected(body.error());
  std::vector<LocalModel> models;
  if (!body->is_object()) return models;
  auto list = body->find("models");
  if (list == body->end() || !list->is_array()) return models;
  for (const auto& element : *list) {
    if (!element.is_object()) continue;
    auto name = element.find("name");
    if (name == element.end() || !name->is_string()) continue;
    LocalModel m;
    m.name = name->get<std::string>();
    m.size_bytes = count_of(element, "size");
    if (auto details = element.find("details"); details != element.end() && details->is_object()) {
      m.parameter_size = text_of(*details, "parameter_size");
      m.quantization = text_of(*details, "quantization_level");
    }
    m.modified_at = text_of(element, "modified_at");
    models.push_back(std::move(m));
  }
  return models;
}

std::vector<LoadedModel> loaded_models(std::string_view base_url, std::chrono::milliseconds limit,
                                       std::stop_token stop) {
  net::Request request;
  request.url = std::string(base_url) + "/api/ps";
  std::vector<LoadedModel> loaded;
  auto res = net::fetch(request, limits_of(limit), stop);
  if (!res) return loaded;
  auto body = json::Json::parse(res->body, nullptr, false);
  if (!body.is_object()) return loaded;
  auto list = body.find("models");
  if (list == body.end() || !list->is_array()) return loaded;
  for (const auto& element : *list) {
    if (!element.is_object()) continue;
    auto name = element.find("name");
    if (name == element.end() || !name->is_string()) continue;
    loaded.push_back(LoadedModel{name->get<std::string>(), count_of(element, "size_vram"), count_of(element, "size")});
  }
  return loaded;
}

void write_loaded(json::OrderedJson& object, const std::vector<LoadedModel>& loaded) {
  json::OrderedJson list = json::OrderedJson::array();
  for (const auto& m : loaded) list.push_back(json::to_value(m));
  object["loaded"] = std::move(list);
}

}  // namespace velk::ollama
