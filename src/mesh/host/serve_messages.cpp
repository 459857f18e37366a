// Buyer messages in the local model server's form; their pictures are re-encoded apart
// (ollama/images).
#include <string>

#include "mesh/host/serve.hpp"

namespace velk::mesh::host {

std::optional<json::Json> to_local_message(const json::Json& message) {
  if (!message.is_object()) return std::nullopt;
  auto role = message.find("role");
  if (role == message.end() || !role->is_string()) return std::nullopt;
  const auto& r = role->get_ref<const std::string&>();
  // The match is exact, so "User" and "tool" both give none and the message is dropped whole.
  if (r != "user" && r != "assistant" && r != "system") return std::nullopt;

  std::string content;
  json::Json pictures = json::Json::array();
  if (auto c = message.find("content"); c != message.end()) {
    if (c->is_string()) {
      content = c->get<std::string>();
    } else if (c->is_array()) {
      for (const auto& part : *c) {
        if (!part.is_object()) continue;
        auto type = part.find("type");
        if (type == part.end() || !type->is_string()) continue;
        if (*type == "text") {
          // Text parts are joined with nothing between them: "a" and "b" become "ab".
          if (auto t = part.find("text"); t != part.end() && t->is_string()) content += t->get_ref<const std::string&>();
        } else if (*type == "image_url") {
          auto image = part.find("image_url");
          if (image == part.end()) continue;
          std::string url;
          if (image->is_object()) {
            if (auto u = image->find("url"); u != image->end() && u->is_string()) url = u->get<std::string>();
          } else if (image->is_string()) {
            url = image->get<std::string>();
          }
          // The marker is 8 characters long: in "data:image/png;base64,iVBO" it is found at 14 and
          // the picture starts at 22. A plain web link has no marker, so it adds no picture and is
          // not fetched here.
          if (auto at = url.find(";base64,"); at != std::string::npos) pictures.push_back(url.substr(at + 8));
        }
      }
    }
  }
  json::Json local = json::Json::object();
  local["content"] = std::move(content);
  // Left out when nothing was collected, so a message of text alone carries just "content" and
  // "role".
  if (!pictures.empty()) local["images"] = std::move(pictures);
  local["role"] = r;
  return local;
}

}  // namespace velk::mesh::host
