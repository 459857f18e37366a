#include "appconfig/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>

#include "appconfig/app_config.hpp"

namespace velk::appconfig {

std::optional<std::string> AssetTable::lookup(std::string_view key) const {
  auto it = std::lower_bound(data_.assets.begin(), data_.assets.end(), key,
                             [](const EmbeddedAsset& a, std::string_view k) { return a.key < k; });
  if (it == data_.assets.end() || it->key != key) return std::nullopt;
  std::string out(it->size, '\0');
  size_t size = out.size();
  auto result = BrotliDecoderDecompress(it->stored_size, it->data, &size, reinterpret_cast<uint8_t*>(out.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS || size != it->size) return std::nullopt;
  return out;
}

std::vector<std::string_view> AssetTable::hashes_for_page(std::string_view key) const {
  std::vector<std::string_view> out(data_.script_hashes.begin(), data_.script_hashes.end());
  for (const auto& ph : data_.page_hashes) {
    if (ph.page == key) out.push_back(ph.hash);
  }
  return out;
}

std::optional<ServedAsset> AssetTable::serve(std::string_view request_path) const {
  std::string_view path = request_path;
  if (path.ends_with('/')) path.remove_suffix(1);
  if (path.starts_with('/')) path.remove_prefix(1);
  const std::string entry = "/" + std::string(kMainWindow.url);
  std::string base = path.empty() ? entry : "/" + std::string(path);
  for (const std::string& key : {base, base + ".html", base + "/index.html", entry}) {
    if (auto body = lookup(key)) {
      ServedAsset asset;
      asset.key = key;
      asset.body = std::move(*body);
      asset.content_type = std::string(content_type_for(key));
      asset.html = key.ends_with(".html");
      return asset;
    }
  }
  return std::nullopt;
}

std::string AssetTable::policy_for(const ServedAsset& asset, int viewer_port) const {
  std::string policy = content_security_policy(viewer_port);
  if (!asset.html) return policy;
  std::string extra;
  for (auto hash : hashes_for_page(asset.key)) {
    extra += ' ';
    extra += hash;
  }
  const std::string directive = "script-src 'self'";
  auto pos = policy.find(directive);
  if (pos != std::string::npos) policy.insert(pos + directive.size(), extra);
  return policy;
}

std::string_view content_type_for(std::string_view key) {
  struct Type {
    std::string_view ext, type;
  };
  static constexpr Type kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".webp", "image/webp"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
  };
  for (const auto& t : kTypes) {
    if (key.ends_with(t.ext)) return t.type;
  }
  return "application/octet-stream";
}

}  // namespace velk::appconfig
