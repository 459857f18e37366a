// Fuzz entry for the image manifest check: any bytes as manifest and signature are refused or give a
// manifest that keeps every promise of the check.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "shared/image_manifest.hpp"
#include "shared/signatures.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // The first byte chooses whether the text is signed properly, so the content checks are reached.
  velk::shared::Seed seed{};
  seed[0] = 1;
  const std::string key = velk::shared::public_key_hex(seed);
  std::string_view manifest = text.empty() ? text : text.substr(1);
  std::string signature = (!text.empty() && (text[0] & 1))
                              ? velk::shared::sign_hex(seed, velk::shared::image_manifest_message(manifest))
                              : std::string(manifest.substr(0, 128));
  auto m = velk::shared::verify_image_manifest(key, manifest, signature);
  if (!m) return 0;
  if (m->kind != "velk-sandbox-image" || m->revision == 0 || m->files.empty() || m->base_sha256.size() != 64) {
    __builtin_trap();
  }
  for (const auto& f : m->files) {
    if (!velk::shared::safe_manifest_name(f.name) || f.size == 0 || f.sha256.size() != 64) __builtin_trap();
  }
  return 0;
}
