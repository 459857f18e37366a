/*
 * Checks how a provider's HTTP status and body, or a failed transport, turn into an LlmError: its
 * code, its message in the chosen language, and whether the code counts as hard. Most tests run a
 * table of cases through one function and print the case on failure. The message texts depend on a
 * process-wide UI language, so the fixture sets it to English around each test, and a test that
 * needs another language switches it itself.
 */
#include "llm_client/errors.hpp"

#include "llm_client/texts.hpp"
#include "net/http_client.hpp"

#include <gtest/gtest.h>

namespace velk::llm_client {
namespace {

class ErrorsTest : public ::testing::Test {
 protected:
  // Set on both sides of a test: a test that ends in Chinese or German would otherwise change the
  // texts the next one compares.
  void SetUp() override { set_ui_language("en"); }
  void TearDown() override { set_ui_language("en"); }
};

TEST_F(ErrorsTest, StatusChoosesCode) {
  // The body matters only for some statuses. A 402 is INSUFFICIENT_CREDITS unless the body holds a
  // marker such as not_ai_pro or credit_exhausted, in plain text or inside JSON;
  // "Credit_Exhausted" shows that the match is case-sensitive. The rows 499, 500, 599 and 600 pin
  // both ends of the 5xx range.
  struct Case {
    std::uint16_t status;
    const char* body;
    const char* code;
  } cases[] = {
      {400, "", "BAD_REQUEST"},
      {401, "", "AUTH_INVALID"},
      {402, "", "INSUFFICIENT_CREDITS"},
      {402, "plain text mentioning not_ai_pro here", "AI_CREDIT_EMPTY"},
      {402, R"({"error":{"message":"credit_exhausted"}})", "AI_CREDIT_EMPTY"},
      {402, "Credit_Exhausted", "INSUFFICIENT_CREDITS"},
      {403, "", "FORBIDDEN"},
      {404, "", "MODEL_NOT_FOUND"},
      {408, "", "TIMEOUT"},
      {429, "", "RATE_LIMITED"},
      {429, "free-models-per-day", "FREE_DAILY_LIMIT"},
      {499, "", "HTTP_ERROR"},
      {500, "", "UPSTREAM_UNAVAILABLE"},
      {599, "", "UPSTREAM_UNAVAILABLE"},
      {600, "", "HTTP_ERROR"},
      {302, "", "HTTP_ERROR"},
  };
  for (const auto& c : cases) {
    LlmError e = provider_error_code(c.status, c.body, "m1");
    EXPECT_EQ(e.code, c.code) << c.status << " " << c.body;
    EXPECT_EQ(e.status, c.status);
    EXPECT_EQ(e.model, "m1");
    // The call is given no retry time, so the field has to stay empty rather than become 0.
    EXPECT_FALSE(e.retry_after);
  }
}

// Each code's text in the six languages (base text without a detail).
TEST_F(ErrorsTest, MessagesInSixLanguages) {
  // The rows for 429 cover each language once; the others spread further codes over the languages.
  // 418 has no text of its own and gets the general one.
  struct Case {
    const char* lang;
    std::uint16_t status;
    const char* message;
  } cases[] = {
      {"en", 429, "Rate limit of this model reached (429)."},
      {"de", 429, "Rate-Limit dieses Modells erreicht (429)."},
      {"es", 429, "Se alcanzó el límite de solicitudes de este modelo (429)."},
      {"fr", 429, "Limite de ce modèle atteinte (429)."},
      {"it", 429, "Limite di questo modello raggiunto (429)."},
      {"zh", 429, "已达此模型的速率上限（429）。"},
      {"en", 400, "Invalid request to the provider (400)."},
      {"de", 401, "Der API-Schlüssel wurde abgelehnt (401). Prüfe den Schlüssel unter Einstellungen → KI oder verbinde neu."},
      {"es", 403, "Acceso denegado (403): clave bloqueada, moderación activada o modelo no habilitado."},
      {"fr", 404, "Modèle introuvable ou sans point d’accès pour le moment (404)."},
      {"it", 408, "Timeout del fornitore (408)."},
      {"zh", 500, "提供商或模型暂时不可用（5xx）。"},
      {"de", 418, "Unerwartete Antwort vom Anbieter."},
      {"fr", 402, "Crédit insuffisant (402). Choisissez un modèle gratuit ou rechargez votre crédit."},
  };
  for (const auto& c : cases) {
    set_ui_language(c.lang);
    // With an empty body there is no detail, so the message must equal the table text exactly,
    // without a suffix.
    EXPECT_EQ(provider_error_code(c.status, "", "m").message, c.message) << c.lang << " " << c.status;
  }
}

TEST_F(ErrorsTest, DetailSuffixFromBody) {
  // Free daily limit with metadata.raw.
  LlmError e = provider_error_code(
      429, R"({"error":{"message":"Rate limit exceeded: free-models-per-day","metadata":{"raw":"x"}}})", "m");
  EXPECT_EQ(e.code, "FREE_DAILY_LIMIT");
  // The provider's own message follows the translated text, and metadata.raw comes after it in
  // parentheses.
  EXPECT_EQ(e.message, text("FREE_DAILY_LIMIT") + " — Provider: Rate limit exceeded: free-models-per-day (x)");

  set_ui_language("de");
  EXPECT_EQ(provider_error_code(400, R"({"error":{"message":"bad"}})", "m").message,
            "Ungültige Anfrage an den Anbieter (400). — Anbieter: bad");
}

TEST_F(ErrorsTest, ErrorBodyMessage) {
  EXPECT_EQ(error_body_message(""), "");
  EXPECT_EQ(error_body_message("  plain failure \n"), "plain failure");
  std::string long_body(400, 'a');
  // 400 characters are cut to 300 and the ellipsis is added on top, so the result is 301
  // characters long.
  EXPECT_EQ(error_body_message(long_body), std::string(300, 'a') + "\u2026");
  // A string-valued "error" (the local server's form) yields the whole trimmed body.
  EXPECT_EQ(error_body_message(R"( {"error": "model not found"} )"), R"({"error": "model not found"})");
  // Without a message the raw part still brings its separating space, hence the leading blank.
  EXPECT_EQ(error_body_message(R"({"error":{"metadata":{"raw":"r"}}})"), " (r)");
  EXPECT_EQ(error_body_message(R"({"message":"top"})"), "top");
  // The raw part has a shorter limit of its own: 250 characters become 200 and an ellipsis, inside
  // the parentheses.
  std::string raw(250, 'r');
  EXPECT_EQ(error_body_message(R"({"error":{"message":"m","metadata":{"raw":")" + raw + "\"}}}"),
            "m (" + std::string(200, 'r') + "\u2026)");
}

TEST_F(ErrorsTest, TransportErrors) {
  struct Case {
    net::ErrorKind kind;
    const char* code;
    const char* message;
  } cases[] = {
      {net::ErrorKind::timeout, "TIMEOUT", "Model call timed out: boom"},
      {net::ErrorKind::connection_refused, "NETWORK", "No connection to the provider (check internet/firewall): boom"},
      {net::ErrorKind::other, "NETWORK", "Network error: boom"},
  };
  for (const auto& c : cases) {
    LlmError e = network_error_code(net::Error{c.kind, "boom"}, "m");
    EXPECT_EQ(e.code, c.code);
    EXPECT_EQ(e.message, c.message);
    // No HTTP reply arrived, so there is no status to report.
    EXPECT_FALSE(e.status);
    EXPECT_EQ(e.model, "m");
  }
}

TEST_F(ErrorsTest, HardErrors) {
  // The free route gives up on a whole provider after a hard code, so moving a code between these
  // two lists changes how failover behaves.
  for (const char* c : {"FORBIDDEN", "DAILY_LIMIT", "FREE_DAILY_LIMIT", "NO_API_KEY", "LOCAL_UNAVAILABLE",
                        "NO_MODEL_AVAILABLE", "AUTH_INVALID", "AI_CREDIT_EMPTY", "BUDGET_EXCEEDED",
                        "INSUFFICIENT_CREDITS", "LOCAL_MODEL_MISSING", "PAID_NOT_CONFIGURED"})
    EXPECT_TRUE(is_hard_error(simple_error(c, ""))) << c;
  // The lower-case "forbidden" at the end shows that codes are compared exactly.
  for (const char* c : {"TIMEOUT", "NETWORK", "RATE_LIMITED", "UPSTREAM_UNAVAILABLE", "BAD_REQUEST", "MODEL_NOT_FOUND",
                        "HTTP_ERROR", "EMPTY_RESPONSE", "INVALID_RESPONSE", "LOCAL_ERROR", "ALL_FREE_BUSY", "forbidden"})
    EXPECT_FALSE(is_hard_error(simple_error(c, ""))) << c;
}

TEST_F(ErrorsTest, FillReplacesPlaceholdersOnce) {
  // The value put in for {1} is itself "{1}" and must stay as text: inserted values are not
  // searched for placeholders again.
  EXPECT_EQ(fill("{0}: {1} / {0}", {"a", "{1}"}), "a: {1} / a");
  // An index beyond the given values leaves its placeholder standing instead of failing.
  EXPECT_EQ(fill("{2} stays", {"a"}), "{2} stays");
}

}  // namespace
}  // namespace velk::llm_client
