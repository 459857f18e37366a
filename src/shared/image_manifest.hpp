#pragma once
// The signed sandbox image manifest: the maker publishes `manifest.json` and its detached Ed25519
// signature `manifest.json.sig`; verify_image_manifest turns the two texts into a checked record or
// one line of error text. The signature is checked over the exact received bytes before the text
// is read at all. Pure functions.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::shared {

struct ManifestFile {
  std::string name;
  std::uint64_t size = 0;
  std::string sha256;
};

template <class V>
void fields(V& v, ManifestFile& f) {
  v("name", f.name);
  v("size", f.size);
  v("sha256", f.sha256);
}

struct Manifest {
  std::string kind;
  std::uint32_t revision = 0;
  std::string created;
  std::string os;
  std::string base_sha256;
  std::vector<ManifestFile> files;
};

template <class V>
void fields(V& v, Manifest& m) {
  v("kind", m.kind);
  v("revision", m.revision);
  v("created", m.created);
  v("os", m.os);
  v("base_sha256", m.base_sha256);
  v("files", m.files);
}

// "velk-sandbox-image\n" followed by the manifest text exactly as received: what the maker signs.
std::string image_manifest_message(std::string_view manifest_text);

// The checked manifest, or: "signature does not match", the JSON reader's text, "not a sandbox
// image manifest (<kind>)", "incomplete manifest", "bad entry <name>". White space anywhere in
// the signature text (Unicode White_Space) is ignored.
std::expected<Manifest, std::string> verify_image_manifest(std::string_view key_hex, std::string_view manifest_text,
                                                           std::string_view signature_text);

// Exactly 64 hexadecimal digits, either case.
bool is_hex64(std::string_view text);
// The text without any Unicode white space (the form signatures are read in).
std::string without_white_space(std::string_view text);

// Whether a listed name is a safe relative path: 1 to 120 bytes of ASCII letters, digits and
// "._-/", no leading "/", no empty, "." or ".." part.
bool safe_manifest_name(std::string_view name);

namespace sync {
// The first entry whose name equals `name` byte for byte; none when there is none.
const ManifestFile* find_manifest_file(const Manifest& manifest, std::string_view name);
}  // namespace sync

}  // namespace velk::shared
