/*
 * Decides which models from several catalogues may be offered, routed to or hosted. The functions
 * are filters without state: facts they cannot work out themselves, such as stored keys or what a
 * plan contains, come in as callbacks or lists. Name filters compare lowercased text by substring,
 * while list membership needs an exact match.
 */
#include "helpers/catalogue.hpp"

#include <algorithm>
#include <array>

#include "helpers/unicode.hpp"

namespace velk::helpers {

namespace {
bool contains(const std::vector<std::string>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}
}  // namespace

namespace router {

// `count` limits the check to the first words of the table, so order matters: 11 tests all of
// them, 10 leaves out "-preview". Larger counts are cut to the table size.
bool has_special_word(std::string_view id, std::size_t count) {
  static constexpr std::array<std::string_view, 11> kWords = {
      "embed", "audio", "tts", "image", "realtime", "search", "guard", "moderation", "transcribe", ":free", "-preview"};
  auto lower = to_lower(id);
  for (std::size_t i = 0; i < std::min(count, kWords.size()); ++i)
    if (lower.find(kWords[i]) != std::string::npos) return true;
  return false;
}

bool is_paid_route_candidate(const PaidModel& model, const HostedPlan* plan, ModelUse use,
                             const HasKeyedProvider& has_keyed_provider, const PlanHasModel& plan_has_model) {
  // Written as a negated comparison so that a NaN price is rejected along with zero and negative
  // ones.
  if (!(model.price_out > 0)) return false;
  if (has_special_word(model.id, 11)) return false;
  // With a plan, its own list and the callback must both accept the model, and the provider key is
  // not asked about.
  if (plan != nullptr) return contains(plan->models, model.id) && plan_has_model(model.id, use);
  return has_keyed_provider(model.id);
}

bool is_paid_chat_candidate(const PaidModel& model, const HasKeyedProvider& has_keyed_provider) {
  if (!(model.price_out > 0)) return false;
  // Ten words instead of eleven: preview models may be used for chat here, though the route filter
  // above refuses them.
  if (has_special_word(model.id, 10)) return false;
  return has_keyed_provider(model.id);
}

bool is_cheaper_sibling(const PaidModel& model, std::optional<std::string_view> prefix, double price_cap) {
  // Without a prefix, models of every vendor pass this step.
  if (prefix && !std::string_view(model.id).starts_with(*prefix)) return false;
  if (!(model.price_out > 0 && model.price_out <= price_cap)) return false;
  return !has_special_word(model.id, 11);
}

std::optional<std::string> vendor_prefix(std::string_view id) {
  auto slash = id.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  // The slash is kept, so "acme/m1" gives "acme/", which does not match an id such as
  // "acme-labs/m2".
  return std::string(id.substr(0, slash + 1));
}

ModelUse use_from_label(std::optional<std::string_view> label) {
  return label && *label == "code" ? ModelUse::code : ModelUse::chat;
}

bool is_allowed_candidate(std::string_view id, std::string_view model_policy, ModelUse use,
                          const PlanHasModel& plan_has_model, const IsUncensored& is_uncensored) {
  if (!plan_has_model(id, use)) return false;
  if (model_policy == "both") return true;
  if (model_policy == "unrestricted") return is_uncensored(id);
  // Any policy other than the two named ones, including an empty one, ends here and admits only
  // models not reported as uncensored.
  return !is_uncensored(id);
}

}  // namespace router

namespace ollama_library {

bool is_recent_tool_model(const LibraryEntry& entry, std::chrono::sys_days reference) {
  static constexpr std::array<std::string_view, 13> kExcluded = {
      "embed", "guard", "safeguard", "ocr", "medgemma", "translate", "function",
      "coder", "-code", "vl",    "cloud",     "math", "vision"};
  if (!contains(entry.capabilities, "tools")) return false;
  if (contains(entry.capabilities, "decision") || contains(entry.capabilities, "embedding")) return false;
  if (entry.sizes.empty()) return false;
  auto lower = to_lower(entry.name);
  for (auto w : kExcluded)
    if (lower.find(w) != std::string::npos) return false;
  if (!entry.updated) return false;
  // An entry updated 540 days before the reference passes and one of 541 days fails; a date after
  // the reference gives a negative count and passes.
  return (reference - *entry.updated).count() < 541;
}

std::vector<LibraryEntry> recent_tool_models(const std::vector<LibraryEntry>& entries,
                                             std::chrono::sys_days reference) {
  std::vector<LibraryEntry> out;
  for (const auto& e : entries)
    if (is_recent_tool_model(e, reference)) out.push_back(e);
  return out;
}

}  // namespace ollama_library

namespace ollama {
bool is_recommendation_candidate(const CatalogEntry& entry, const std::vector<std::string>& families,
                                 const std::vector<std::string>& tags, std::string_view first_pick,
                                 std::string_view second_pick) {
  return contains(families, entry.family) || contains(tags, entry.tag) || entry.tag == first_pick ||
         entry.tag == second_pick;
}
}  // namespace ollama

namespace mesh::setup {
std::uint64_t vram_need_mb(const MeshCatalogEntry& entry) {
  // Size is cut to whole MiB before a fifth is added: 5 GiB gives 5120, then 30720 / 5 = 6144. The
  // entry's stated minimum wins when larger.
  std::uint64_t need = std::max(entry.min_vram_mb, 6 * (entry.size / 1'048'576) / 5);
  // At least 1, so a host that reports no video memory never meets the need.
  return need == 0 ? 1 : need;
}

bool is_hostable(const MeshCatalogEntry& entry, const HostFigures& host, const std::vector<std::string>& preferred,
                 const std::vector<std::string>& excluded) {
  // A non-empty preferred list replaces the memory checks entirely; the exclusion list below still
  // applies to preferred entries.
  if (!preferred.empty()) {
    if (!contains(preferred, entry.id)) return false;
  } else {
    if (host.vram_mb < vram_need_mb(entry) || host.ram_mb < entry.min_ram_mb) return false;
  }
  if (contains(excluded, entry.id)) return false;
  return !entry.digest.empty() || !entry.parts.empty();
}
}  // namespace mesh::setup

}  // namespace velk::helpers
