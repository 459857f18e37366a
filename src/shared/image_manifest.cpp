/*
 * Checks an image manifest from the outside in: signature over prefix and text, JSON reading,
 * kind, fields of the whole record, then the file entries. Digests are lower-cased only after
 * these checks have passed. The hex and white space helpers also serve the apps manifest.
 */
#include "shared/image_manifest.hpp"

#include "helpers/unicode.hpp"
#include "json/json.hpp"
#include "shared/signatures.hpp"

namespace velk::shared {

bool is_hex64(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

namespace {

// Digests are compared with what a hasher writes: lower case.
void lower_hex(std::string& text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
}

}  // namespace

std::string without_white_space(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    // The decoder sets how many bytes the character takes, so a space such as E2 80 83 is dropped
    // whole.
    std::size_t len = 1;
    char32_t c = helpers::decode_char(text, i, len);
    if (!helpers::is_white_space(c)) out.append(text.substr(i, len));
    i += len;
  }
  return out;
}

std::string image_manifest_message(std::string_view manifest_text) {
  std::string message = "velk-sandbox-image\n";
  message.append(manifest_text);
  return message;
}

bool safe_manifest_name(std::string_view name) {
  // The empty test must come first, since front() on an empty view is undefined.
  if (name.empty() || name.size() > 120 || name.front() == '/') return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == '-' || c == '/';
    if (!ok) return false;
  }
  // Looks at the parts between slashes: "vm/system.qcow2" gives "vm" and "system.qcow2", while
  // "a/" ends in an empty part and is refused. Dots count only as a whole part, so "a..b" passes.
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = name.find('/', start);
    std::string_view part = name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

std::expected<Manifest, std::string> verify_image_manifest(std::string_view key_hex, std::string_view manifest_text,
                                                           std::string_view signature_text) {
  const std::string signature = without_white_space(signature_text);
  if (!verify_hex(key_hex, image_manifest_message(manifest_text), signature)) {
    return std::unexpected(std::string("signature does not match"));
  }
  auto read = json::read_record<Manifest>(manifest_text);
  if (!read) return std::unexpected(read.error());
  Manifest m = std::move(*read);
  // Tested before the other fields, so a document of another kind is named as such and not called
  // incomplete.
  if (m.kind != "velk-sandbox-image") return std::unexpected("not a sandbox image manifest (" + m.kind + ")");
  // A revision absent from the text stays 0 and is refused like a written 0.
  if (m.revision == 0 || !is_hex64(m.base_sha256) || m.files.empty()) {
    return std::unexpected(std::string("incomplete manifest"));
  }
  for (const auto& f : m.files) {
    if (!safe_manifest_name(f.name) || !is_hex64(f.sha256) || f.size == 0) return std::unexpected("bad entry " + f.name);
  }
  lower_hex(m.base_sha256);
  for (auto& f : m.files) lower_hex(f.sha256);
  return m;
}

namespace sync {
// The result points into manifest.files, so it is valid only while the manifest lives and that
// vector is not changed.
const ManifestFile* find_manifest_file(const Manifest& manifest, std::string_view name) {
  for (const auto& f : manifest.files) {
    if (f.name == name) return &f;
  }
  return nullptr;
}
}  // namespace sync

}  // namespace velk::shared
