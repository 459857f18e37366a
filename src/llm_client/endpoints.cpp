/*
 * Works out the address of a model call or model list and finds the OpenRouter key. chat_url tries
 * each source in turn and leaves OpenRouter to openrouter_chat_url, which reads its variable by
 * itself. Most model list addresses are derived from the chat address, so one override moves both.
 * An override that net::is_private_channel rejects is logged and the built-in address is used
 * instead. The environment is read again on each call, so a changed variable takes effect at once.
 */
#include "llm_client/endpoints.hpp"

#include "llm_client/hosted_plan.hpp"
#include "llm_client/texts.hpp"
#include "net/endpoints.hpp"
#include "net/http_client.hpp"
#include "util/ascii.hpp"
#include "util/log.hpp"

#include <algorithm>
#include <cstdlib>

namespace velk::providers {

namespace {

struct Paths {
  std::string_view provider;
  std::string_view chat;
};
// Only the paths stand here; the host part comes from net::endpoints::base. Names are matched
// exactly, and a provider without a row, such as anthropic, has no built-in chat address.
constexpr Paths kChatPaths[] = {
    {"openrouter", "/api/v1/chat/completions"}, {"openai", "/v1/chat/completions"},
    {"gemini", "/v1beta/openai/chat/completions"}, {"xai", "/v1/chat/completions"},
    {"cerebras", "/v1/chat/completions"},          {"mistral", "/v1/chat/completions"},
    {"github", "/inference/chat/completions"},
};

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length of the sequence: 0xC3 >> 5 is 6, so two bytes. A stray 0x80
    // fits no pattern, gives 0 and makes the text invalid.
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    // This check comes before the loop below so that a sequence cut off at the end of the text is
    // never read past it.
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += n;
  }
  return true;
}

// Unset and malformed values both give none, while an empty value comes back as an empty string
// for the caller to judge. The copy stays valid if the environment changes later.
std::optional<std::string> env_value(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (!v || !valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

bool blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; });
}

using util::replace_all;

// An override that would carry a key in the clear to another machine is not used.
bool safe_override(std::string_view name, std::string_view value) {
  // The trimming serves the check alone; env_chat_url returns the value as it was set.
  std::string trimmed(value);
  while (!trimmed.empty() && (trimmed.front() == ' ' || trimmed.front() == '\t')) trimmed.erase(0, 1);
  if (net::is_private_channel(trimmed)) return true;
  util::logf("LLM", "{} ignoriert: weder https noch loopback ({})", name, value);
  return false;
}

}  // namespace

bool is_valid_utf8(std::string_view s) { return valid_utf8(s); }

std::string builtin_chat_url(std::string_view provider) {
  for (const auto& p : kChatPaths)
    if (p.provider == provider) return net::endpoints::base(provider) + std::string(p.chat);
  return {};
}

std::optional<std::string> env_chat_url(std::string_view provider) {
  std::string name = "VELK_";
  // Only a to z are raised, whatever the locale: "mistral" gives VELK_MISTRAL_CHAT_URL.
  for (char c : provider) name.push_back((c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c);
  name += "_CHAT_URL";
  auto v = env_value(name);
  if (!v || blank(*v)) return std::nullopt;
  if (!safe_override(name, *v)) return std::nullopt;
  return v;
}

std::string chat_url(std::string_view provider) {
  if (auto plan = llm_client::hosted::plan_url(provider)) return *plan;
  // Must come before the general lookup, so that OpenRouter's variable is judged in one place,
  // also for callers that use openrouter_chat_url directly.
  if (provider == "openrouter") return llm_client::openrouter_chat_url();
  if (auto env = env_chat_url(provider)) return *env;
  return builtin_chat_url(provider);
}

std::string models_url(std::string_view provider) {
  if (auto plan = llm_client::hosted::plan_models_url(provider)) return *plan;
  return own_models_url(provider);
}

std::string own_models_url(std::string_view provider) {
  // Swapping the ending turns "/v1/chat/completions" into "/v1/models". An override goes first, so
  // it also moves the two providers whose list addresses are written out below.
  if (auto env = env_chat_url(provider)) return replace_all(*env, "/chat/completions", "/models");
  if (provider == "anthropic") return net::endpoints::base("anthropic") + "/v1/models";
  if (provider == "github") return net::endpoints::base("github") + "/catalog/models";
  // An unknown provider has an empty chat address, and so an empty list address.
  return replace_all(builtin_chat_url(provider), "/chat/completions", "/models");
}

}  // namespace velk::providers

namespace velk::llm_client {

std::string openrouter_chat_url() {
  if (auto plan = hosted::plan_url("openrouter")) return *plan;
  if (const char* raw = std::getenv("VELK_OPENROUTER_CHAT_URL")) {
    std::string_view v(raw);
    if (providers::is_valid_utf8(v) && !v.empty()) {
      // An empty value counts as unset; any other is used unless it would send the key in the
      // clear to another machine.
      if (net::is_private_channel(v)) return std::string(v);
      util::logf("LLM", "VELK_OPENROUTER_CHAT_URL ignoriert: weder https noch loopback ({})", v);
    }
  }
  return providers::builtin_chat_url("openrouter");
}

// The flag in the result is true when the key came from the environment. A configured key wins,
// but one made only of blanks counts as missing and the search goes on.
std::optional<std::pair<std::string, bool>> openrouter_key(std::string_view configured) {
  auto trim = [](std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
    return std::string(s);
  };
  if (std::string c = trim(configured); !c.empty()) return std::make_pair(c, false);
  for (const char* name : {"VELK_OPENROUTER_KEY", "OPENROUTER_API_KEY"}) {
    const char* raw = std::getenv(name);
    // A malformed variable is skipped, not treated as the end of the search, so the second name
    // can still supply the key.
    if (!raw || !providers::is_valid_utf8(raw)) continue;
    if (std::string v = trim(raw); !v.empty()) return std::make_pair(v, true);
  }
  return std::nullopt;
}

LlmError missing_openrouter_key() {
  LlmError e;
  e.code = "NO_API_KEY";
  e.message = text("no_openrouter_key");
  return e;
}

bool hosted_plan_covers(bool gemini) {
  if (!hosted::plan_active()) return false;
  auto plan = hosted::plan_snapshot();
  // An active plan may have no snapshot to offer; it then covers nothing.
  if (!plan) return false;
  std::string_view want = gemini ? "gemini" : "openrouter";
  return std::find(plan->providers.begin(), plan->providers.end(), want) != plan->providers.end();
}

}  // namespace velk::llm_client
