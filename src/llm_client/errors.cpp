/*
 * Turns failed answers, transport failures and broken streams into LlmError records.
 * provider_error_code picks a code from the status, and in two cases from the body, then joins the
 * text for that code with the detail error_body_message found. Of the two tests on finished
 * errors, is_hard_error looks only at the code and is_refused_as_is only at the status, so whoever
 * builds an error must fill in both where they are known.
 */
#include "helpers/unicode.hpp"
#include "json/json.hpp"
#include "llm_client/errors.hpp"

#include "llm_client/messages.hpp"
#include "llm_client/texts.hpp"
#include "net/http_client.hpp"

#include <nlohmann/json.hpp>

namespace velk::llm_client {

namespace {

std::string_view trim_ws(std::string_view s) { return helpers::trim(s); }

}  // namespace

std::string error_body_message(std::string_view body) {
  // Prepared first because each path that finds no message ends with it: the trimmed body, cut to
  // 300 characters.
  std::string fallback = truncate_chars(trim_ws(body), 300);
  // A body nested past the JSON layer's limit is read as plain text: no walk over it is safe.
  if (!json::within_depth(body)) return fallback;
  // With exceptions turned off, a body that is not JSON gives a discarded value instead of
  // throwing.
  auto value = nlohmann::json::parse(body, nullptr, false);
  if (value.is_discarded()) return fallback;
  // Points at the "error" member if there is one, else at the whole body, so
  // {"error":{"message":"x"}} and {"message":"x"} both give "x".
  const nlohmann::json* e = &value;
  if (value.is_object()) {
    if (auto it = value.find("error"); it != value.end()) e = &*it;
  }
  std::string m;
  if (e->is_object()) {
    if (auto msg = e->find("message"); msg != e->end() && msg->is_string()) m = msg->get<std::string>();
    if (auto meta = e->find("metadata"); meta != e->end() && meta->is_object()) {
      if (auto raw = meta->find("raw"); raw != meta->end() && raw->is_string())
        m = m + " (" + truncate_chars(raw->get_ref<const std::string&>(), 200) + ")";
    }
  }
  if (!m.empty()) return m;
  // Reached for JSON without a usable message: {"error":"busy"} comes back as that whole text.
  return fallback;
}

LlmError provider_error_code(std::uint16_t status, std::string_view body, std::string_view model) {
  std::string detail = error_body_message(body);
  std::string suffix = detail.empty() ? std::string() : textf("provider_suffix", {detail});
  std::string code;
  if (status == 400) {
    code = "BAD_REQUEST";
  } else if (status == 401) {
    code = "AUTH_INVALID";
  } else if (status == 402) {
    // A 402 can mean an exhausted plan or an unpaid provider account; only these markers in the
    // body tell them apart.
    bool plan = body.find("credit_exhausted") != std::string_view::npos ||
                body.find("not_ai_pro") != std::string_view::npos;
    code = plan ? "AI_CREDIT_EMPTY" : "INSUFFICIENT_CREDITS";
  } else if (status == 403) {
    code = "FORBIDDEN";
  } else if (status == 404) {
    code = "MODEL_NOT_FOUND";
  } else if (status == 408) {
    code = "TIMEOUT";
  } else if (status == 429) {
    code = body.find("free-models-per-day") != std::string_view::npos ? "FREE_DAILY_LIMIT" : "RATE_LIMITED";
  } else if (status >= 500 && status <= 599) {
    code = "UPSTREAM_UNAVAILABLE";
  } else {
    // 413 and 422 also end here, so is_refused_as_is has to recognise them by status.
    code = "HTTP_ERROR";
  }
  LlmError e;
  // The text is looked up by code, so this must run before the code is moved out on the next line.
  e.message = text(code) + suffix;
  e.code = std::move(code);
  e.status = status;
  e.model = std::string(model);
  return e;
}

// The status stays unset because no HTTP answer arrived. A refused connection shares the code
// NETWORK with other failures and differs only in its message.
LlmError network_error_code(const net::Error& error, std::string_view model) {
  LlmError e;
  e.model = std::string(model);
  if (error.is_timeout()) {
    e.code = "TIMEOUT";
    e.message = textf("err_timeout", {error.message});
  } else if (error.kind == net::ErrorKind::connection_refused) {
    e.code = "NETWORK";
    e.message = textf("err_no_connection", {error.message});
  } else {
    e.code = "NETWORK";
    e.message = textf("err_network", {error.message});
  }
  return e;
}

// Compares whole codes. RATE_LIMITED, TIMEOUT, NETWORK and UPSTREAM_UNAVAILABLE are not listed, so
// they count as passing troubles.
bool is_hard_error(const LlmError& error) {
  static constexpr std::string_view kHard[] = {
      "FORBIDDEN",       "DAILY_LIMIT",      "FREE_DAILY_LIMIT", "NO_API_KEY",
      "LOCAL_UNAVAILABLE", "NO_MODEL_AVAILABLE", "AUTH_INVALID",   "AI_CREDIT_EMPTY",
      "BUDGET_EXCEEDED", "INSUFFICIENT_CREDITS", "LOCAL_MODEL_MISSING", "PAID_NOT_CONFIGURED"};
  for (auto c : kHard)
    if (error.code == c) return true;
  return false;
}

// An error without a status, such as a network failure, never matches.
bool is_refused_as_is(const LlmError& error) { return error.status == 413 || error.status == 422; }

LlmError simple_error(std::string code, std::string message) {
  LlmError e;
  e.code = std::move(code);
  e.message = std::move(message);
  return e;
}

// Uses the code NETWORK, so a cut stream is not a hard error.
LlmError stream_cut_error(std::string_view model) {
  LlmError e = simple_error("NETWORK", text("stream_cut"));
  e.model = std::string(model);
  return e;
}

}  // namespace velk::llm_client
