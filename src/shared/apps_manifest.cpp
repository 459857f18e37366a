/*
 * Takes a manifest text and its signature through three steps: signature, JSON reading, then the
 * rules for the entries. The first step to fail decides the error text, so a text whose signature
 * does not match never reaches the JSON reader.
 */
#include "shared/apps_manifest.hpp"

#include "json/json.hpp"
#include "shared/image_manifest.hpp"
#include "shared/signatures.hpp"

namespace velk::shared {
namespace {

// Digits are refused too: "photo-editor" passes, "photo2" does not.
bool package_ok(std::string_view p) {
  if (p.empty()) return false;
  for (char c : p)
    if (!((c >= 'a' && c <= 'z') || c == '-')) return false;
  return true;
}

bool version_ok(std::string_view v) {
  if (v.empty()) return false;
  for (char c : v) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Under the download prefix and free of the characters that would break out of a quoted word.
bool url_ok(std::string_view url) {
  if (!url.starts_with(kAppsDownloadPrefix)) return false;
  return url.find_first_of(" \"'\\") == std::string_view::npos;
}

}  // namespace

std::expected<AppsManifest, std::string> verify_apps_manifest(std::string_view key_hex, std::string_view manifest_text,
                                                              std::string_view signature_text) {
  // The signed message is the bare manifest text, so a signature made over
  // image_manifest_message's prefixed form does not match here.
  if (!verify_hex(key_hex, manifest_text, without_white_space(signature_text)))
    return std::unexpected(std::string("signature does not match"));
  auto read = json::read_record<AppsManifest>(manifest_text);
  if (!read) return std::unexpected(read.error());
  for (const auto& e : read->apps) {
    if (!package_ok(e.package) || !version_ok(e.version) || !url_ok(e.url) || !is_hex64(e.sha256))
      return std::unexpected("bad entry " + e.package);
  }
  // Digests keep the letter case they arrived in, unlike those from verify_image_manifest.
  return std::move(*read);
}

}  // namespace velk::shared
