// Fuzz entry for the skill manifest reader and checks: any text reads or is refused, a manifest
// that passes the checks has a valid name, version and key form, and the trust answer is one of its states.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "json/json.hpp"
#include "shared/skill_manifest.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto manifest = velk::json::read_record<velk::shared::SkillManifest>(text);
  if (!manifest) return 0;
  auto problem = velk::shared::validate_skill_manifest(*manifest);
  if (!problem) {
    if (manifest->name.size() > 80 || manifest->version.size() > 32) __builtin_trap();
    if (!manifest->author_key.empty() && manifest->author_key.size() != 64) __builtin_trap();
    for (const auto& d : manifest->domains)
      if (!velk::shared::is_package_domain(d)) __builtin_trap();
  } else if (!problem->starts_with("manifest.json: ")) {
    __builtin_trap();
  }
  auto trust = velk::shared::skill_signature_state(*manifest, std::string(64, 'a'), std::string(text), std::nullopt, {});
  if (trust.signature_state != "none" && trust.signature_state != "valid" && trust.signature_state != "invalid") __builtin_trap();
  if (trust.reviewed) __builtin_trap();  // no review was given
  return 0;
}
