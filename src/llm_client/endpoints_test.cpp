/*
 * Checks where addresses and the OpenRouter key come from, using real environment variables and a
 * plan source set by the test. Both belong to the whole process, so each test clears its variables
 * through EnvGuard and resets the plan or language it changed. The checks are EXPECT, so a failed
 * one does not skip those resets.
 */
#include "llm_client/endpoints.hpp"

#include "llm_client/hosted_plan.hpp"
#include "llm_client/texts.hpp"
#include "net/endpoints.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace velk::llm_client {
namespace {

// Clears the named variables at both ends of a test, so a test starts from unset values and leaves
// none behind. Values from before the test are not put back.
class EnvGuard {
 public:
  explicit EnvGuard(std::vector<std::string> names) : names_(std::move(names)) {
    for (const auto& n : names_) ::unsetenv(n.c_str());
  }
  ~EnvGuard() {
    for (const auto& n : names_) ::unsetenv(n.c_str());
  }

 private:
  std::vector<std::string> names_;
};

TEST(ProviderEndpoints, BuiltInOverrideAndPlan) {
  EnvGuard env({"VELK_MISTRAL_CHAT_URL", "VELK_OPENROUTER_CHAT_URL", "VELK_GEMINI_CHAT_URL", "VELK_ANTHROPIC_CHAT_URL"});
  EXPECT_EQ(providers::chat_url("openai"), net::endpoints::base("openai") + "/v1/chat/completions");
  // Provider names are case-sensitive, so this one finds no row in the table.
  EXPECT_EQ(providers::chat_url("OpenAI"), "");
  // Anthropic has no built-in chat address, yet its model list has one, as checked below.
  EXPECT_EQ(providers::chat_url("anthropic"), "");
  EXPECT_TRUE(providers::models_url("gemini").ends_with("/v1beta/openai/models"));
  EXPECT_TRUE(providers::models_url("github").ends_with("/catalog/models"));
  EXPECT_TRUE(providers::models_url("anthropic").ends_with("/v1/models"));
  EXPECT_EQ(providers::models_url("nobody"), "");

  ::setenv("VELK_MISTRAL_CHAT_URL", "   ", 1);
  EXPECT_EQ(providers::chat_url("mistral"), providers::builtin_chat_url("mistral"));
  ::setenv("VELK_MISTRAL_CHAT_URL", "https://m.example.org/v1/chat/completions ", 1);
  // The trailing blank is kept: the value is used exactly as set, and the list address derived
  // from it keeps the blank too.
  EXPECT_EQ(providers::chat_url("mistral"), "https://m.example.org/v1/chat/completions ");
  EXPECT_EQ(providers::models_url("mistral"), "https://m.example.org/v1/models ");
  ::setenv("VELK_ANTHROPIC_CHAT_URL", "https://a.example.org/v1/chat/completions", 1);
  // An override replaces even the list address that is otherwise fixed for this provider.
  EXPECT_EQ(providers::models_url("anthropic"), "https://a.example.org/v1/models");

  // An empty value counts as unset.
  ::setenv("VELK_OPENROUTER_CHAT_URL", "", 1);
  EXPECT_EQ(openrouter_chat_url(), providers::builtin_chat_url("openrouter"));
  EXPECT_EQ(providers::chat_url("openrouter"), providers::builtin_chat_url("openrouter"));

  // The hosted plan wins over the environment.
  ::setenv("VELK_GEMINI_CHAT_URL", "https://g.example.org/v1/chat/completions", 1);
  hosted::set_plan_source([] { return hosted::PlanSnapshot{"https://cloud.example.org", {"gemini", "openrouter"}, {}}; });
  // A source alone changes nothing. Until the plan is switched on, the environment's address still
  // wins.
  EXPECT_FALSE(hosted_plan_covers(true));
  EXPECT_EQ(providers::chat_url("gemini"), "https://g.example.org/v1/chat/completions");
  hosted::set_plan_active(true);
  EXPECT_TRUE(hosted_plan_covers(true));
  // The plan's address is built from its base, the provider's name and the call's path, so both
  // providers share one host.
  EXPECT_EQ(providers::chat_url("gemini"), "https://cloud.example.org/api/ai/v1/gemini/chat/completions");
  EXPECT_EQ(openrouter_chat_url(), "https://cloud.example.org/api/ai/v1/openrouter/chat/completions");
  EXPECT_EQ(providers::models_url("gemini"), "https://cloud.example.org/api/ai/v1/gemini/models");
  // Without this reset, later tests in the same process would get the plan's addresses.
  hosted::set_plan_active(false);
  hosted::set_plan_source(nullptr);
}

TEST(ProviderEndpoints, KeysNeverGoInTheClearToAnotherHost) {
  EnvGuard env({"VELK_XAI_CHAT_URL", "VELK_OPENROUTER_CHAT_URL"});
  ::setenv("VELK_XAI_CHAT_URL", "http://evil.example.org/v1/chat/completions", 1);
  // Plain http to another machine is dropped in favour of the built-in address, not reported as an
  // error.
  EXPECT_EQ(providers::chat_url("xai"), providers::builtin_chat_url("xai"));
  ::setenv("VELK_XAI_CHAT_URL", "http://127.0.0.1:9999/v1/chat/completions", 1);
  // On loopback plain http is accepted, since the key does not leave the machine.
  EXPECT_EQ(providers::chat_url("xai"), "http://127.0.0.1:9999/v1/chat/completions");
  ::setenv("VELK_OPENROUTER_CHAT_URL", "http://evil.example.org/api/v1/chat/completions", 1);
  // OpenRouter's variable is read by separate code, so the same rule needs its own check.
  EXPECT_EQ(openrouter_chat_url(), providers::builtin_chat_url("openrouter"));
  EXPECT_EQ(openrouter_chat_url().find("evil"), std::string::npos);
}

TEST(ProviderEndpoints, OpenRouterKeySources) {
  EnvGuard env({"VELK_OPENROUTER_KEY", "OPENROUTER_API_KEY"});
  // A configured value of blanks counts as none, and both variables are unset at this point.
  EXPECT_FALSE(openrouter_key("  "));
  EXPECT_EQ(openrouter_key("  k1 "), std::make_optional(std::make_pair(std::string("k1"), false)));
  ::setenv("OPENROUTER_API_KEY", " k3 ", 1);
  ::setenv("VELK_OPENROUTER_KEY", "   ", 1);
  // The VELK_ name is asked first, but it holds only blanks, so the second variable supplies the
  // key, trimmed.
  EXPECT_EQ(openrouter_key(""), std::make_optional(std::make_pair(std::string("k3"), true)));
  ::setenv("VELK_OPENROUTER_KEY", "k2", 1);
  // With both variables usable, the VELK_ name wins.
  EXPECT_EQ(openrouter_key(""), std::make_optional(std::make_pair(std::string("k2"), true)));
  ::setenv("VELK_OPENROUTER_KEY", "bad\xff", 1);
  // The byte 0xff cannot occur in UTF-8, so the variable is passed over and k3 is found again.
  EXPECT_EQ(openrouter_key(""), std::make_optional(std::make_pair(std::string("k3"), true)));

  set_ui_language("de");
  LlmError e = missing_openrouter_key();
  EXPECT_EQ(e.code, "NO_API_KEY");
  EXPECT_TRUE(e.message.starts_with("Kein OpenRouter-API-Schlüssel hinterlegt."));
  // No request was made, so there is neither a status nor a model to report.
  EXPECT_FALSE(e.status);
  EXPECT_FALSE(e.model);
  set_ui_language("en");
}

}  // namespace
}  // namespace velk::llm_client
