/*
 * Turns a provider's model-list answer into FreeModel records. read_model_list checks and parses
 * the text, then parse_model_list applies one set of rules per provider, drops duplicates and
 * sorts by model_strength. default_models supplies fixed ids through models_from_ids instead. Both
 * paths build their records with free_model_record, so ids have the same form whichever one they
 * came from. There is no shared state.
 */
#include "llm_client/catalogue.hpp"

#include "json/json.hpp"
#include "llm_client/list_json.hpp"
#include "llm_client/messages.hpp"
#include "llm_client/model_ids.hpp"
#include "llm_client/providers.hpp"

#include <algorithm>
#include <string>

// The free providers' model lists: their answers read into model records, and the lists used when
// no answer came.
namespace velk {
namespace {

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

using llm_client::list_json::array_has;
using llm_client::list_json::member;
using llm_client::list_json::non_negative_int;

}  // namespace
}  // namespace velk

namespace velk::providers {

// Used where nothing better than the name is known. The mistral and gemini checks run on the
// lower-cased id: under mistral, "mistral-small-latest" gives true and "codestral-latest" false.
// Providers not named here go to the router's own name check with the id unchanged.
bool guess_vision(std::string_view provider, std::string_view id) {
  std::string l = llm_client::lower_unicode(id);
  if (provider == "cerebras") return false;
  if (provider == "mistral") return contains(l, "pixtral") || contains(l, "medium") || contains(l, "small");
  if (provider == "gemini") return contains(l, "gemini") || contains(l, "gemma-3");
  return router::vision_by_name(id);
}

llm_client::FreeModel free_model_record(std::string_view provider, std::string_view id, std::uint64_t context_length,
                                        bool vision, std::string tier) {
  llm_client::FreeModel m;
  // OpenRouter ids stay bare and the others gain a prefix, as in "gemini:gemini-2.5-flash";
  // split_free_model_id relies on this form to find the provider again.
  m.id = provider == "openrouter" ? std::string(id) : std::string(provider) + ":" + std::string(id);
  m.name = std::string(id);
  m.provider = std::string(provider);
  m.tier = std::move(tier);
  m.context_length = context_length;
  m.vision = vision;
  return m;
}

std::vector<llm_client::FreeModel> models_from_ids(std::string_view provider, const std::vector<std::string>& ids) {
  // GitHub entries get 8000 and "high", the same fallbacks parse_model_list uses; for the other
  // providers 0 and an empty tier stand for nothing known.
  bool github = provider == "github";
  std::vector<llm_client::FreeModel> out;
  for (const auto& id : ids)
    out.push_back(free_model_record(provider, id, github ? 8000 : 0, guess_vision(provider, id),
                                    github ? "high" : std::string()));
  return out;
}

// The lists keep the order written here, as no sort by strength follows. A provider without a
// list, openrouter included, gives an empty vector.
std::vector<llm_client::FreeModel> default_models(std::string_view provider) {
  if (provider == "gemini") return models_from_ids(provider, {"gemini-2.5-flash", "gemini-2.5-flash-lite", "gemma-3-27b-it"});
  if (provider == "cerebras")
    return models_from_ids(provider, {"gpt-oss-120b", "qwen-3-235b-a22b-instruct-2507", "llama-3.3-70b", "qwen-3-32b",
                                      "llama3.1-8b"});
  if (provider == "mistral")
    return models_from_ids(provider, {"mistral-large-latest", "mistral-medium-latest", "magistral-medium-latest",
                                      "codestral-latest", "mistral-small-latest"});
  if (provider == "github")
    return models_from_ids(provider, {"openai/gpt-4.1", "openai/gpt-4.1-mini", "deepseek/DeepSeek-V3-0324",
                                      "meta/Llama-4-Maverick-17B-128E-Instruct-FP8"});
  return {};
}

// nullopt means the text could not be read as JSON; an empty vector means it was read but held no
// usable model. Depth is tested on the raw text, before the parser builds a tree from it, and the
// parser is told not to throw but to return a discarded value.
std::optional<std::vector<llm_client::FreeModel>> read_model_list(std::string_view provider, std::string_view body) {
  if (!json::within_depth(body)) return std::nullopt;
  auto value = nlohmann::json::parse(body, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return parse_model_list(provider, value);
}

std::vector<llm_client::FreeModel> parse_model_list(std::string_view provider, const nlohmann::json& answer) {
  const nlohmann::json* items = nullptr;
  // Accepts both {"data": [...]} and a bare array; any other shape gives an empty list.
  if (const nlohmann::json* d = member(answer, "data"); d && d->is_array()) {
    items = d;
  } else if (answer.is_array()) {
    items = &answer;
  }
  std::vector<llm_client::FreeModel> out;
  if (!items) return out;
  for (const auto& item : *items) {
    const nlohmann::json* idv = member(item, "id");
    if (!idv || !idv->is_string()) continue;
    std::string id = idv->get<std::string>();
    // Must come before the provider rules, which test how the id starts: "models/gemma-3-27b-it"
    // becomes "gemma-3-27b-it" and can then pass the "gemma-" test.
    if (id.starts_with("models/")) id.erase(0, 7);
    std::string l = llm_client::lower_unicode(id);
    bool skip = false;
    // Plain substring matches for models that do not chat, applied to each provider; "transcri"
    // covers both "transcribe" and "transcription".
    for (std::string_view w : {"embed", "moderation", "guard", "rerank", "whisper", "transcri", "ocr", "voxtral", "tts"})
      if (contains(l, w)) skip = true;
    if (skip) continue;
    llm_client::FreeModel record;
    if (provider == "cerebras") {
      record = free_model_record(provider, id, 0, false, "");
    } else if (provider == "mistral") {
      if (!id.ends_with("-latest")) continue;
      const nlohmann::json* caps = member(item, "capabilities");
      const nlohmann::json* chat = caps ? member(*caps, "completion_chat") : nullptr;
      // Only an explicit false drops the model; a missing or non-boolean flag lets it through.
      if (chat && chat->is_boolean() && !chat->get<bool>()) continue;
      const nlohmann::json* vis = caps ? member(*caps, "vision") : nullptr;
      bool vision = vis && vis->is_boolean() ? vis->get<bool>() : guess_vision(provider, id);
      record = free_model_record(provider, id, non_negative_int(member(item, "max_context_length")), vision, "");
    } else if (provider == "gemini") {
      bool out_kind = false;
      for (std::string_view w : {"tts", "image", "audio", "live", "embedding", "aqa", "veo", "imagen", "computer-use",
                                 "robotics"})
        if (contains(l, w)) out_kind = true;
      // Keeps flash models and ids starting with "gemma-": "gemini-2.5-flash" stays,
      // "gemini-2.5-pro" lacks "flash" and goes, and "gemini-2.5-flash-image" is already caught by
      // the word list above.
      if (out_kind || (!contains(l, "flash") && !l.starts_with("gemma-")) || contains(l, "pro") || l.ends_with("-latest"))
        continue;
      record = free_model_record(provider, id, non_negative_int(member(item, "context_window")), guess_vision(provider, id),
                                 "");
    } else if (provider == "github") {
      const nlohmann::json* outs = member(item, "supported_output_modalities");
      // Here the answer has to prove text output: a missing or empty modality list drops the
      // model, and so does "embeddings" beside "text".
      if (!outs || !outs->is_array() || outs->empty() || !array_has(item, "supported_output_modalities", "text") ||
          array_has(item, "supported_output_modalities", "embeddings"))
        continue;
      // 8000 is both fallback and ceiling: a limit of 128000 becomes 8000, 4000 stays 4000, and a
      // negative, fractional or missing limit leaves 8000.
      std::uint64_t ctx = 8000;
      if (const nlohmann::json* limits = member(item, "limits")) {
        const nlohmann::json* mi = member(*limits, "max_input_tokens");
        if (mi && (mi->is_number_unsigned() || (mi->is_number_integer() && mi->get<std::int64_t>() >= 0)))
          ctx = std::min<std::uint64_t>(non_negative_int(mi), 8000);
      }
      bool vision = array_has(item, "supported_input_modalities", "image");
      std::string tier = "high";
      if (const nlohmann::json* t = member(item, "rate_limit_tier"); t && t->is_string()) tier = t->get<std::string>();
      record = free_model_record(provider, id, ctx, vision, tier);
    } else {
      continue;
    }
    // Compared on the finished id, so "models/x" and "x" count as the same model; the first one
    // listed wins.
    if (std::any_of(out.begin(), out.end(), [&](const llm_client::FreeModel& m) { return m.id == record.id; })) continue;
    out.push_back(std::move(record));
  }
  // Strongest first; the stable sort leaves models of equal strength in the order of the answer.
  std::stable_sort(out.begin(), out.end(), [](const llm_client::FreeModel& a, const llm_client::FreeModel& b) {
    return model_strength(a.id) > model_strength(b.id);
  });
  return out;
}

}  // namespace velk::providers
