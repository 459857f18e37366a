/*
 * Refuses a manifest at its first broken rule and, separately, rates a package digest by
 * signature, review and revocation. The rating does not run the manifest checks. Both signatures
 * are verified over the one text that skill_signed_message builds.
 */
#include "shared/skill_manifest.hpp"

#include <algorithm>

#include "helpers/unicode.hpp"
#include "shared/signatures.hpp"
#include "helpers/words.hpp"

namespace velk::shared {
namespace {


// A hyphen may stand at either end, so "-a" passes.
bool label_ok(std::string_view label) {
  if (label.empty() || label.size() > 63) return false;
  return std::all_of(label.begin(), label.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

}  // namespace

bool is_package_domain(std::string_view entry) {
  std::string_view host = entry;
  // Only one "*." is taken off: "*.*.example.com" leaves "*.example.com", whose first label fails.
  if (host.size() >= 2 && host.starts_with("*.")) host.remove_prefix(2);
  if (host.empty() || host.size() > 253 || host.find('.') == std::string_view::npos) return false;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = host.find('.', start);
    std::string_view label = host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (!label_ok(label)) return false;
    if (dot == std::string_view::npos) return true;
    // After a final dot, start equals the size and the next label is empty, so "example.com." is
    // refused.
    start = dot + 1;
  }
}

std::optional<std::string> validate_skill_manifest(const SkillManifest& m) {
  // Trimming only tests for a blank name; the limit of 80 counts the bytes of the name as given.
  if (helpers::trim(m.name).empty() || m.name.size() > 80) return "manifest.json: name missing or too long";
  if (helpers::trim(m.version).empty() || m.version.size() > 32) return "manifest.json: version missing";
  for (const auto& p : m.permissions) {
    if (std::find(std::begin(kSkillPermissions), std::end(kSkillPermissions), p) == std::end(kSkillPermissions))
      return "manifest.json: unknown permission \"" + p + "\"";
  }
  for (const auto& d : m.domains) {
    if (!is_package_domain(d)) return "manifest.json: \"" + d + "\" is no host name";
  }
  // hex_decode takes shorter text too, so the length is checked on its own.
  if (!m.author_key.empty() && (m.author_key.size() != 64 || !hex_decode(m.author_key)))
    return "manifest.json: author_key must be 64 hex characters";
  return std::nullopt;
}

// Changing this text would make existing signatures fail.
std::string skill_signed_message(std::string_view digest) { return "velk-skill-v1\n" + std::string(digest); }

SkillTrust skill_signature_state(const SkillManifest& manifest, std::string_view digest,
                                 const std::optional<std::string>& signature,
                                 const std::optional<std::pair<std::string, std::string>>& review,
                                 const Revoked& revoked) {
  SkillTrust trust;
  std::string message = skill_signed_message(digest);
  // "none" stays when there is no key, no signature or only blanks.
  if (signature && !manifest.author_key.empty()) {
    std::string_view trimmed = helpers::trim(*signature);
    if (!trimmed.empty()) trust.signature_state = verify_hex(manifest.author_key, message, trimmed) ? "valid" : "invalid";
  }
  // Not trimmed, unlike the author's signature.
  if (review) trust.reviewed = verify_hex(review->first, message, review->second);
  trust.revoked = std::find(revoked.digests.begin(), revoked.digests.end(), digest) != revoked.digests.end();
  // A revoked key counts even without a signature. Case is ignored because verification takes keys
  // in either case.
  if (!trust.revoked && !manifest.author_key.empty()) {
    trust.revoked = std::any_of(revoked.keys.begin(), revoked.keys.end(),
                                [&](const std::string& k) { return helpers::ascii_iequals(k, manifest.author_key); });
  }
  return trust;
}

}  // namespace velk::shared
