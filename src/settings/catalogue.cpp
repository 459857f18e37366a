/*
 * Holds the settings catalogue as JSON text built into the program and uses it to pick the part of
 * a settings object that may go into a summary. catalogue_document returns the raw text, and
 * settings_summary parses that same text on each call, so both follow one list. The catalogue
 * decides what comes out: a setting without an entry is left out, and so is one whose kind is
 * "text". There is no mutable state here, so calls don't depend on each other or on any order.
 */
#include "settings/catalogue.hpp"

namespace velk::settings {
namespace {

// Attributes in a fixed order; the core itself reads only "key" and "kind". "default" repeats the
// record's default; "synced" and "guarded" mark keys of the cloud's settings tables.
constexpr std::string_view kDocument = R"CATALOGUE(
[
{"key": "routing_mode", "group": "models", "tab": "model", "tier": "basic", "kind": "choice", "options": ["auto", "local", "free", "paid"], "default": "auto", "synced": true},
{"key": "model_source", "group": "models", "tab": "model", "tier": "basic", "kind": "choice", "options": ["all", "shared"], "default": "all", "synced": true},
{"key": "model_policy", "group": "models", "tab": "model", "tier": "expert", "kind": "choice", "options": ["restricted", "unrestricted", "both"], "default": "restricted", "synced": true, "guarded": true},
{"key": "chat_effort", "group": "models", "tab": "model", "tier": "basic", "kind": "choice", "options": ["low", "medium", "high", "xhigh", "ultra"], "default": "high", "synced": true, "phoneOnly": true},
{"key": "reasoning_effort", "group": "models", "tab": "model", "tier": "expert", "kind": "choice", "options": ["low", "medium", "high"], "default": "medium", "synced": true},
{"key": "auto_model", "group": "models", "tab": "model", "tier": "expert", "kind": "switch", "default": true, "synced": true},
{"key": "auto_failover", "group": "models", "tab": "model", "tier": "expert", "kind": "switch", "default": true, "synced": true},
{"key": "auto_model_updates", "group": "models", "tab": "model", "tier": "basic", "kind": "switch", "default": true, "synced": true},
{"key": "local_enabled", "group": "models", "tab": "local", "tier": "basic", "kind": "switch", "default": true},
{"key": "local_unload_min", "group": "models", "tab": "local", "tier": "basic", "kind": "choice", "options": ["1", "5", "15", "60", "0"], "default": 5},
{"key": "ollama_base_url", "group": "models", "tab": "local", "tier": "expert", "kind": "text", "default": "http://localhost:11434"},

{"key": "paid_enabled", "group": "costs", "tab": "model", "tier": "basic", "kind": "switch", "default": false, "synced": true, "guarded": true},
{"key": "paid_budget_usd", "group": "costs", "tab": "model", "tier": "basic", "kind": "number", "min": 0, "max": 100000, "step": 1, "unit": "$", "default": 0, "synced": true, "guarded": true},
{"key": "paid_daily_budget_usd", "group": "costs", "tab": "model", "tier": "basic", "kind": "number", "min": 0, "max": 100000, "step": 0.5, "unit": "$", "default": 0, "synced": true, "guarded": true},
{"key": "session_budget_usd", "group": "costs", "tab": "model", "tier": "expert", "kind": "number", "min": 0, "max": 100000, "step": 0.5, "unit": "$", "default": 0, "synced": true, "guarded": true},
{"key": "pricey_usd_per_m", "group": "costs", "tab": "model", "tier": "basic", "kind": "number", "min": 0, "max": 1000, "step": 0.5, "unit": "$", "default": 1, "synced": true, "guarded": true},
{"key": "pricey_tokens_per_m", "group": "costs", "tab": "model", "tier": "basic", "kind": "number", "min": 0, "max": 1000000, "step": 1, "unit": "VELK-Tokens", "default": 0, "synced": true, "guarded": true},
{"key": "openrouter_cheapest", "group": "costs", "tab": "model", "tier": "expert", "kind": "switch", "default": true, "synced": true},
{"key": "openrouter_max_price_factor", "group": "costs", "tab": "model", "tier": "expert", "kind": "number", "min": 0, "max": 100, "step": 0.5, "default": 3, "synced": true, "guarded": true},
{"key": "openrouter_ignore", "group": "costs", "tab": "model", "tier": "expert", "kind": "list", "default": [], "synced": true},
{"key": "route_bands", "group": "costs", "tab": "model", "tier": "expert", "kind": "choice", "options": ["2-6", "3-7", "4-8", "3-9"], "default": "3-7"},
{"key": "route_judge", "group": "costs", "tab": "model", "tier": "expert", "kind": "switch", "default": true},
{"key": "route_sticky", "group": "costs", "tab": "model", "tier": "expert", "kind": "switch", "default": true},
{"key": "estimate_threshold_usd", "group": "costs", "tab": "model", "tier": "basic", "kind": "number", "min": 0, "max": 100, "step": 0.1, "unit": "$", "default": 0.5},
{"key": "avoid_training", "group": "costs", "tab": "model", "tier": "basic", "kind": "switch", "default": false},
{"key": "private_paid", "group": "costs", "tab": "model", "tier": "expert", "kind": "list", "default": []},
{"key": "openrouter_order", "group": "costs", "tab": "model", "tier": "expert", "kind": "list", "default": [], "synced": true},

{"key": "mesh_use", "group": "shared", "tab": "shared", "tier": "basic", "kind": "switch", "default": false, "synced": true},
{"key": "mesh_verified_only", "group": "shared", "tab": "shared", "tier": "basic", "kind": "switch", "default": true, "synced": true, "guarded": true},
{"key": "mesh_offer", "group": "shared", "tab": "shared", "tier": "basic", "kind": "switch", "default": false},
{"key": "mesh_ac_only", "group": "shared", "tab": "shared", "tier": "expert", "kind": "switch", "default": true},
{"key": "mesh_max_temp", "group": "shared", "tab": "shared", "tier": "expert", "kind": "choice", "options": ["0", "75", "80", "83", "87"], "default": 83},
{"key": "mesh_idle_only", "group": "shared", "tab": "shared", "tier": "expert", "kind": "switch", "default": true},
{"key": "mesh_slots", "group": "shared", "tab": "shared", "tier": "expert", "kind": "number", "min": 1, "max": 8, "default": 1},

{"key": "answer_style", "group": "work", "tab": "agent", "tier": "basic", "kind": "choice", "options": ["short", "normal", "detailed"], "default": "normal", "synced": true},
{"key": "auto_install", "group": "work", "tab": "agent", "tier": "basic", "kind": "switch", "default": true, "synced": true},
{"key": "realtime_voice", "group": "work", "tab": "agent", "tier": "basic", "kind": "switch", "default": true, "synced": true},
{"key": "review_count", "group": "work", "tab": "agent", "tier": "expert", "kind": "choice", "options": ["0", "1", "2", "3"], "default": 0, "synced": true},
{"key": "native_tools", "group": "work", "tab": "agent", "tier": "expert", "kind": "switch", "default": true},
{"key": "verification_cycles", "group": "work", "tab": "agent", "tier": "expert", "kind": "number", "min": 0, "max": 5, "default": 0, "synced": true},
{"key": "research_sources", "group": "work", "tab": "agent", "tier": "expert", "kind": "number", "min": 3, "max": 20, "default": 6, "synced": true},
{"key": "subagents_max", "group": "work", "tab": "agent", "tier": "expert", "kind": "number", "min": 0, "max": 8, "default": 3, "synced": true},
{"key": "advisor_mode", "group": "work", "tab": "agent", "tier": "expert", "kind": "choice", "options": ["off", "problems", "big"], "default": "off", "synced": true, "guarded": true},
{"key": "advisor_max_calls", "group": "work", "tab": "agent", "tier": "expert", "kind": "number", "min": 1, "max": 10, "default": 3, "synced": true, "guarded": true},
{"key": "swarm_enabled", "group": "work", "tab": "agent", "tier": "expert", "kind": "switch", "default": false, "synced": true, "guarded": true},
{"key": "swarm_max_workers", "group": "work", "tab": "agent", "tier": "expert", "kind": "number", "min": 1, "max": 8, "default": 4, "synced": true, "guarded": true},
{"key": "swarm_worker_model", "group": "work", "tab": "agent", "tier": "expert", "kind": "text", "default": "", "synced": true, "guarded": true},
{"key": "commit_coauthor", "group": "work", "tab": "agent", "tier": "expert", "kind": "switch", "default": false, "synced": true},
{"key": "system_prompt", "group": "work", "tab": "agent", "tier": "expert", "kind": "text", "long": true, "default": "", "synced": true, "guarded": true},

{"key": "max_steps", "group": "limits", "tab": "agent", "tier": "expert", "kind": "number", "min": 0, "max": 1000, "step": 10, "default": 200, "synced": true},
{"key": "task_token_limit", "group": "limits", "tab": "agent", "tier": "expert", "kind": "number", "min": 0, "max": 50000000, "step": 100000, "default": 1000000, "synced": true},
{"key": "command_timeout_secs", "group": "limits", "tab": "agent", "tier": "expert", "kind": "number", "min": 5, "max": 3600, "step": 10, "unit": "s", "default": 180, "synced": true},
{"key": "temperature", "group": "limits", "tab": "model", "tier": "expert", "kind": "number", "min": 0, "max": 2, "step": 0.1, "default": 0.3, "synced": true},
{"key": "max_tokens", "group": "limits", "tab": "model", "tier": "expert", "kind": "number", "min": 256, "max": 64000, "step": 256, "default": 4096, "synced": true},
{"key": "summarization_threshold", "group": "limits", "tab": "agent", "tier": "expert", "kind": "number", "min": 2000, "max": 200000, "step": 1000, "default": 120000},
{"key": "history_token_budget", "group": "limits", "tab": "agent", "tier": "expert", "kind": "number", "min": 500, "max": 64000, "step": 500, "default": 10000, "synced": true},
{"key": "history_max_messages", "group": "limits", "tab": "agent", "tier": "expert", "kind": "number", "min": 2, "max": 100, "default": 20, "synced": true},
{"key": "learning", "group": "limits", "tab": "memory", "tier": "basic", "kind": "switch", "default": true},
{"key": "learned_hint", "group": "limits", "tab": "memory", "tier": "basic", "kind": "switch", "default": true},
{"key": "memory_upkeep_days", "group": "limits", "tab": "memory", "tier": "basic", "kind": "choice", "options": ["0", "7", "14", "30"], "default": 7, "synced": true},

{"key": "desktop_mascot", "group": "desktop", "tab": "desktop", "tier": "basic", "kind": "switch", "default": true, "synced": true},
{"key": "desktop_effects", "group": "desktop", "tab": "desktop", "tier": "basic", "kind": "switch", "default": true, "synced": true},
{"key": "desktop_audio", "group": "desktop", "tab": "desktop", "tier": "basic", "kind": "switch", "default": true},
{"key": "desktop_gpu", "group": "desktop", "tab": "desktop", "tier": "expert", "kind": "switch", "default": true},

{"key": "announce_secs", "group": "safety", "tab": "desktop", "tier": "basic", "kind": "choice", "options": ["0", "2", "3", "5"], "default": 3},
{"key": "stop_shortcuts", "group": "safety", "tab": "desktop", "tier": "expert", "kind": "list", "default": ["Ctrl+Alt+Pause", "Ctrl+Alt+Shift+S"]},

{"key": "desktop_stream", "group": "desktop", "tab": "desktop", "tier": "expert", "kind": "choice", "options": ["auto", "video", "classic"], "default": "auto"},
{"key": "sandbox_engine", "group": "desktop", "tab": "desktop", "tier": "expert", "kind": "choice", "options": ["auto", "wsl", "qemu"], "default": "auto"},
{"key": "zorv_visible", "group": "desktop", "tab": "system", "tier": "expert", "kind": "switch", "default": false, "synced": true},

{"key": "autonomy", "group": "safety", "tab": "security", "tier": "basic", "kind": "choice", "options": ["careful", "balanced", "free"], "default": "balanced", "synced": true, "guarded": true},
{"key": "phone_confirm", "group": "safety", "tab": "security", "tier": "basic", "kind": "switch", "default": true},
{"key": "phone_confirm_grant_mins", "group": "safety", "tab": "security", "tier": "basic", "kind": "choice", "options": ["0", "15", "60", "480"], "default": 0},
{"key": "auto_approve_files", "group": "safety", "tab": "security", "tier": "expert", "kind": "switch", "default": false},
{"key": "desktop_file_exchange", "group": "safety", "tab": "security", "tier": "basic", "kind": "switch", "default": true},
{"key": "confine_apps", "group": "safety", "tab": "security", "tier": "expert", "kind": "switch", "default": true},
{"key": "allow_lan", "group": "safety", "tab": "security", "tier": "expert", "kind": "switch", "default": false},
{"key": "local_api", "group": "safety", "tab": "security", "tier": "expert", "kind": "switch", "default": false},
{"key": "crash_reports", "group": "safety", "tab": "security", "tier": "basic", "kind": "switch", "default": false},

{"key": "user_name", "group": "me", "tab": "appearance", "tier": "basic", "kind": "text", "default": "", "synced": true},
{"key": "hover_help", "group": "me", "tab": "appearance", "tier": "basic", "kind": "switch", "default": true},
{"key": "notifications", "group": "me", "tab": "about", "tier": "basic", "kind": "switch", "default": true, "synced": true},
{"key": "start_with_computer", "group": "me", "tab": "desktop", "tier": "basic", "kind": "switch", "default": false},
{"key": "close_to_tray", "group": "me", "tab": "desktop", "tier": "basic", "kind": "switch", "default": true},
{"key": "start_in_desktop", "group": "me", "tab": "desktop", "tier": "expert", "kind": "switch", "default": false},

{"key": "desktop_auto_show", "group": "desktop", "tab": "desktop", "tier": "basic", "kind": "switch", "default": false},

{"key": "auto_update_check", "group": "me", "tab": "about", "tier": "basic", "kind": "switch", "default": true}
]
)CATALOGUE";

}  // namespace

// The raw string opens with a line break right after its delimiter, and substr(1) drops that one
// character so the text starts with the bracket. If the literal were changed to start directly
// with the bracket, this would cut the bracket off, the text would no longer parse, and
// settings_summary would return an empty object for every input. The view points at static
// storage, so it stays valid for the whole run and nobody has to free it.
std::string_view catalogue_document() { return kDocument.substr(1); }

// Walks the catalogue and looks up each entry in the given settings, not the other way round. That
// direction is what keeps out keys such as api_keys and connectors, which have no entry: they are
// never even looked at. Adding an entry for a setting with any kind but "text" therefore also adds
// its value to this summary. For example, max_steps 50, user_name "x" and an api_keys object go
// in, and just max_steps 50 comes out.
nlohmann::json settings_summary(const nlohmann::json& settings) {
  // Starts as an object rather than null, so each return path gives the caller an object, if need
  // be an empty one. An empty result doesn't tell whether the input was unusable or simply had no
  // matching key.
  nlohmann::json out = nlohmann::json::object();
  // The last argument turns exceptions off: malformed text gives a discarded value instead of a
  // throw. The document is parsed anew on each call, so a caller that needs the summary often pays
  // for the whole catalogue every time.
  nlohmann::json document = nlohmann::json::parse(catalogue_document(), nullptr, false);
  // Catches the discarded value of a failed parse as well as valid JSON of another shape. A syntax
  // slip in the catalogue, such as a missing comma between two entries, thus shows up as an empty
  // summary and not as an error.
  if (!document.is_array()) return out;
  // Null, an array, a plain value and an object without keys all end here with the empty result,
  // so the loop can rely on having an object to search.
  if (!settings.is_object() || settings.empty()) return out;
  for (const auto& entry : document) {
    // A stray element that isn't an object is skipped by itself; the entries after it still count.
    if (!entry.is_object()) continue;
    // Looked up by name, so the order of the attributes inside an entry makes no difference here.
    // The iterators point into document, which has to outlive their use in the loop body.
    auto key = entry.find("key");
    auto kind = entry.find("kind");
    // The end checks come before the dereferences and the short-circuit depends on that order. An
    // entry without a usable kind is dropped rather than passed on, so a forgotten kind hides a
    // setting instead of revealing it. Only "text" is excluded by value, which today leaves out
    // ollama_base_url, swarm_worker_model, system_prompt and user_name. A new kind for free text
    // would have to be added to this condition, or its values would be copied.
    if (key == entry.end() || !key->is_string() || kind == entry.end() || !kind->is_string() ||
        *kind == "text")
      continue;
    // Finds top-level keys by exact name, so a field nested inside connectors can't match. The
    // other attributes play no part: a guarded setting such as model_policy is treated like any
    // other, and the entry's min, max and options aren't applied. A max_steps of 5000 is copied as
    // it is although the catalogue's maximum is 1000.
    auto value = settings.find(key->get<std::string>());
    // A setting missing from the input stays missing; the catalogue's default isn't filled in. The
    // value is copied with its JSON type, so local_unload_min stays the number 5 although its
    // options are strings, and lists such as stop_shortcuts are copied whole. A key listed twice
    // is simply assigned the same value again. It would still come out if just one of the two
    // entries had the kind "text".
    if (value != settings.end()) out[key->get<std::string>()] = *value;
  }
  // The default nlohmann object sorts its keys, so the result is in alphabetical and not catalogue
  // order: autonomy comes before routing_mode, although routing_mode is the first entry. The
  // values are copies, so the caller may change the result without touching the settings.
  return out;
}

}  // namespace velk::settings
