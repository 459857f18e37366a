// Buyer messages in the local model server's form, and the pictures they carry.
#include <openssl/evp.h>

#include <array>
#include <string>

#include "mesh/host/serve.hpp"

namespace velk::mesh::host {
namespace {

// 16 MiB of picture as base64, plus the padding's slack.
constexpr std::size_t kMaxPictureText = 22'369'625;

std::string trim(std::string_view text) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return std::string(text);
}

std::string encode_base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Standard base64 with canonical padding only: the text must come back unchanged when the bytes
// are encoded again.
std::optional<std::string> decode_canonical_base64(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  std::string out(3 * (text.size() / 4), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  std::size_t size = static_cast<std::size_t>(n);
  if (text.ends_with("==")) size -= 2;
  else if (text.ends_with("=")) size -= 1;
  out.resize(size);
  if (encode_base64(out) != text) return std::nullopt;
  return out;
}

bool known_picture(std::string_view bytes) {
  static constexpr std::string_view png = "\x89PNG\r\n\x1a\n";
  if (bytes.starts_with(png)) return true;
  if (bytes.size() >= 3 && static_cast<unsigned char>(bytes[0]) == 0xFF && static_cast<unsigned char>(bytes[1]) == 0xD8 &&
      static_cast<unsigned char>(bytes[2]) == 0xFF)
    return true;
  if (bytes.starts_with("GIF87a") || bytes.starts_with("GIF89a")) return true;
  return bytes.size() >= 12 && bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WEBP";
}

}  // namespace

std::optional<json::Json> to_local_message(const json::Json& message) {
  if (!message.is_object()) return std::nullopt;
  auto role = message.find("role");
  if (role == message.end() || !role->is_string()) return std::nullopt;
  const auto& r = role->get_ref<const std::string&>();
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
          if (auto at = url.find(";base64,"); at != std::string::npos) pictures.push_back(url.substr(at + 8));
        }
      }
    }
  }
  json::Json local = json::Json::object();
  local["content"] = std::move(content);
  if (!pictures.empty()) local["images"] = std::move(pictures);
  local["role"] = r;
  return local;
}

json::Json image_inputs(json::Json message) {
  if (!message.is_object()) return message;
  auto images = message.find("images");
  if (images == message.end() || !images->is_array()) return message;
  json::Json kept = json::Json::array();
  for (const auto& picture : *images) {
    if (!picture.is_string() || picture.get_ref<const std::string&>().size() > kMaxPictureText) continue;
    auto bytes = decode_canonical_base64(trim(picture.get_ref<const std::string&>()));
    if (!bytes || !known_picture(*bytes)) continue;
    kept.push_back(encode_base64(*bytes));
  }
  if (kept.empty()) message.erase("images");
  else message["images"] = std::move(kept);
  return message;
}

}  // namespace velk::mesh::host
