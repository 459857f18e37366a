/*
 * Opens a realtime voice call by trading the window's SDP offer for an SDP answer. connect() asks
 * for a short-lived client secret with the user's key, then posts the offer with that secret as
 * the bearer token. If the secret request gets a status that is neither 2xx nor 401, it takes the
 * older session endpoint and repeats the exchange there. The persona text and the session bodies
 * built here go into those requests, and both bodies share one tool list. Nothing is kept between
 * calls, and failures come back as message strings.
 */
#include "realtime/realtime.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cctype>

#include "helpers/unicode.hpp"
#include "llm_client/messages.hpp"
#include "net/http_client.hpp"

namespace velk::realtime {
namespace {

// The switch has no default, so a compiler with switch warnings can point out a newly added
// language; until it gets a case it falls through to English, as en does.
std::string_view language_name(i18n::Lang lang) {
  switch (lang) {
    case i18n::Lang::de:
      return "German";
    case i18n::Lang::es:
      return "Spanish";
    case i18n::Lang::fr:
      return "French";
    case i18n::Lang::it:
      return "Italian";
    case i18n::Lang::zh:
      return "Simplified Chinese";
    case i18n::Lang::en:
      break;
  }
  return "English";
}

// The nested braces rely on nlohmann's initializer rules: a list of string-keyed pairs becomes an
// object, while {"task"} becomes the array ["task"]. The empty properties are spelled
// json::object() so that they serialize as {}.
nlohmann::json tools() {
  return nlohmann::json::array(
      {{{"type", "function"},
        {"name", "start_task"},
        {"description",
         "Start a job in VELK's chat (the agent works on the live desktop). Use it when the user wants something done."},
        {"parameters",
         {{"type", "object"},
          {"properties", {{"task", {{"type", "string"}, {"description", "The complete job"}}}}},
          {"required", {"task"}}}}},
       {{"type", "function"},
        {"name", "look_at_screen"},
        {"description", "Get an image of the live desktop to talk about what is on it."},
        {"parameters", {{"type", "object"}, {"properties", nlohmann::json::object()}}}}});
}

// Accepts both {"value": "x"} and {"client_secret": {"value": "x"}}, the top-level one winning.
// Unparsable JSON arrives as a discarded value, which is not an object, so it too gives an empty
// string, which connect() treats as no token.
std::string secret_of(const nlohmann::json& answer) {
  if (!answer.is_object()) return {};
  if (auto v = answer.find("value"); v != answer.end() && v->is_string()) return v->get<std::string>();
  if (auto c = answer.find("client_secret"); c != answer.end() && c->is_object())
    if (auto v = c->find("value"); v != c->end() && v->is_string()) return v->get<std::string>();
  return {};
}

// The model name travels in the query; anything but a plain name is percent-encoded.
std::string query_value(std::string_view value) {
  std::string out;
  // The bytes are read as unsigned because std::isalnum is undefined for negative values, which
  // UTF-8 bytes would be as a signed char. Multi-byte characters are encoded byte by byte; "rt
  // model&x" becomes "rt%20model%26x".
  for (unsigned char c : value) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string no_token() { return "No session token from OpenAI."; }

// Takes the short-lived secret, not the user's key, and sends the offer as the raw body without
// any JSON around it.
net::Request sdp_post(std::string url, const std::string& secret, const std::string& offer) {
  net::Request r;
  r.method = "POST";
  r.url = std::move(url);
  r.headers.push_back({"Authorization", "Bearer " + secret});
  r.headers.push_back({"Content-Type", "application/sdp"});
  r.body = offer;
  return r;
}

}  // namespace

std::string persona_prompt(i18n::Lang lang, std::string_view user_name, std::string_view profile) {
  std::string out = fmt::format(
      "You are VELK's friendly helper (a smiley) in a live voice conversation. Speak {} unless the user speaks "
      "another language. Talk like a warm person on the phone: short, natural sentences, no lists, no markdown, no "
      "reading out addresses or code. You only talk here. When the user wants something done (build, search, write, "
      "change, install, open something), confirm in one short sentence and call start_task with the complete job in "
      "the user's words plus what you agreed; the work then runs in the chat and on the live desktop. When the user "
      "asks about what is on the screen, call look_at_screen. Never claim you did something you did not do.",
      language_name(lang));
  const std::string_view name = helpers::trim(user_name);
  // Both additions are tested after trimming, so a name or profile of blanks adds nothing. The
  // name goes on the end of the instructions, before the profile, which is cut to 1500 characters
  // so a long one cannot swell the session.
  if (!name.empty()) out += fmt::format(" The user's name is {}.", name);
  const std::string_view note = helpers::trim(profile);
  if (!note.empty()) out += "\n\nWhat you know about the user:\n" + llm_client::truncate_chars(note, 1500);
  return out;
}

nlohmann::json session(const std::string& persona) {
  return {{"type", "realtime"},
          {"model", "gpt-realtime"},
          {"instructions", persona},
          {"audio",
           {{"output", {{"voice", "marin"}}},
            {"input",
             {{"turn_detection", {{"type", "semantic_vad"}}}, {"transcription", {{"model", "gpt-4o-mini-transcribe"}}}}}}},
          {"tools", tools()}};
}

// A flat layout, with voice and turn detection at the top level instead of under "audio" as in
// session(). The model here is also the one connect() assumes when the answer names none.
nlohmann::json fallback_session(const std::string& persona) {
  return {{"model", "gpt-4o-realtime-preview"},
          {"voice", "alloy"},
          {"instructions", persona},
          {"tools", tools()},
          {"turn_detection", {{"type", "semantic_vad"}}}};
}

bool available(std::string_view openai_key) { return !helpers::trim(openai_key).empty(); }

std::expected<std::string, std::string> connect(const Call& call) {
  // Trimmed because a line break stored with the key would otherwise land in the Authorization
  // header.
  const std::string key(helpers::trim(call.key));
  if (key.empty())
    return std::unexpected(std::string(i18n::pick("Real-time voice needs an own OpenAI key.",
                                                  "Echtzeit-Sprache braucht einen eigenen OpenAI-Schlüssel.",
                                                  "La voz en tiempo real necesita una clave propia de OpenAI.")));
  net::Limits limits;
  // The limit holds for each request, not for the whole call. The older route makes three requests
  // in a row, so with the default of 30 s connect() can block for about 90 s.
  limits.connect = call.limit;
  limits.total = call.limit;
  // Reduces a transport failure to its message; an HTTP error status still counts as a response
  // and is judged by the caller.
  auto send = [&](const net::Request& r) -> std::expected<net::Response, std::string> {
    auto got = net::fetch(r, limits);
    if (!got) return std::unexpected(got.error().message);
    return *got;
  };
  auto ok = [](int status) { return status >= 200 && status <= 299; };

  net::Request secret_request = net::json_post(call.base + "/v1/realtime/client_secrets", {{"session", session(call.persona)}});
  secret_request.headers.push_back({"Authorization", "Bearer " + key});
  auto first = send(secret_request);
  if (!first) return std::unexpected(first.error());
  // A 2xx here settles the route: a missing token or a refused offer ends the call without trying
  // the older endpoint.
  if (ok(first->status)) {
    const std::string secret = secret_of(nlohmann::json::parse(first->body, nullptr, false));
    if (secret.empty()) return std::unexpected(no_token());
    auto answer = send(sdp_post(call.base + "/v1/realtime/calls", secret, call.offer));
    if (!answer) return std::unexpected(answer.error());
    // The body is returned as it came; nothing here parses the SDP.
    if (ok(answer->status)) return answer->body;
    return std::unexpected(
        fmt::format("OpenAI Realtime: HTTP {} – {}", answer->status, llm_client::truncate_chars(answer->body, 300)));
  }
  // Ends here because the older endpoint would be asked with the same key.
  if (first->status == 401) return std::unexpected(std::string("OpenAI refused the key (401)."));

  // The older session endpoint; its own failure reports the first request's.
  net::Request old = net::json_post(call.base + "/v1/realtime/sessions", fallback_session(call.persona));
  old.headers.push_back({"Authorization", "Bearer " + key});
  auto fallback = send(old);
  // A transport failure returns its own message, whereas an error status returns the first
  // request's: 403 followed by 500 is shown as 403.
  if (!fallback) return std::unexpected(fallback.error());
  if (!ok(fallback->status))
    return std::unexpected(
        fmt::format("OpenAI Realtime: HTTP {} – {}", first->status, llm_client::truncate_chars(first->body, 300)));
  const nlohmann::json made = nlohmann::json::parse(fallback->body, nullptr, false);
  std::string secret;
  if (made.is_object())
    if (auto c = made.find("client_secret"); c != made.end() && c->is_object())
      if (auto v = c->find("value"); v != c->end() && v->is_string()) secret = v->get<std::string>();
  if (secret.empty()) return std::unexpected(no_token());
  // The offer has to name the model the session was made for, so the answer's own model replaces
  // this default when it is given.
  std::string model = "gpt-4o-realtime-preview";
  if (made.is_object())
    if (auto m = made.find("model"); m != made.end() && m->is_string()) model = m->get<std::string>();
  auto answer = send(sdp_post(call.base + "/v1/realtime?model=" + query_value(model), secret, call.offer));
  if (!answer) return std::unexpected(answer.error());
  if (ok(answer->status)) return answer->body;
  return std::unexpected(fmt::format("OpenAI Realtime: HTTP {}", answer->status));
}

}  // namespace velk::realtime
