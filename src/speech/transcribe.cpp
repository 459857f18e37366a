/*
 * Turns a recorded WAV into text through Gemini, OpenAI, Mistral or a hosted plan, and fetches
 * synthesized speech from the plan's server. The entry point transcribe takes base64 audio, picks
 * one backend from the state and passes it the same name hints and time limits, except that
 * Mistral gets no hints. Backends report failure as a string starting with "stt_", while an empty
 * transcript counts as success. Nothing is kept between calls.
 */
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/rand.h>

#include "helpers/unicode.hpp"
#include "llm_client/messages.hpp"
#include "net/endpoints.hpp"
#include "net/http_client.hpp"
#include "speech/speech.hpp"
#include "util/log.hpp"
#include "vault/vault.hpp"

namespace velk::speech {
namespace {

// Counted in decoded bytes (4 MiB), not in base64 characters, which are about a third more.
constexpr std::size_t kMaxRecording = 4'194'304;
// Tried from first to last, so the order is the preference.
constexpr std::string_view kGeminiModels[] = {"gemini-flash-latest", "gemini-3.8-flash", "gemini-3.7-flash",
                                              "gemini-3.5-flash-lite"};

// A key made only of whitespace becomes empty here and so counts as not set.
std::string present(std::string_view key) { return std::string(helpers::trim(key)); }

net::Limits limits(const Times& t) {
  net::Limits l;
  l.connect = t.connect;
  l.total = t.total;
  // Caps the response body at 16 MiB.
  l.max_body = 16u << 20;
  return l;
}

// Zero-padded to at least three digits: 7 becomes "007", 503 stays "503".
std::string three_digits(int status) { return fmt::format("{:03}", status); }

// Never throws: a discarded parse result, a non-object, a missing key and a value of another type
// all give an empty string. Use has_text where "absent" must be told apart from "empty".
std::string text_at(const nlohmann::json& j, const char* key) {
  return j.is_object() && j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : std::string();
}
bool has_text(const nlohmann::json& j, const char* key) {
  return j.is_object() && j.contains(key) && j[key].is_string();
}

std::string gemini_prompt(std::string_view lang, std::string_view hints) {
  std::string p = "Transcribe this recording word for word. It is most likely in the language with the code \"";
  p += lang;
  p += "\". Output only the transcript, with normal punctuation, nothing else. If nothing is said, output nothing.";
  std::string_view h = helpers::trim(hints);
  // Blank hints add no sentence, so the model isn't given an empty list of names.
  if (!h.empty()) p += " Names and terms that may occur, write them exactly like this: " + std::string(h) + ".";
  return p;
}

// Asks one model after another until one answers with a 2xx status. Here wav is the base64 text,
// since inline_data carries it inside the JSON body.
std::expected<std::string, std::string> gemini(std::string_view key, std::string_view wav, std::string_view lang,
                                               std::string_view hints, const Times& times) {
  nlohmann::json body = {
      {"contents",
       nlohmann::json::array({{{"parts", nlohmann::json::array({{{"text", gemini_prompt(lang, hints)}},
                                                                 {{"inline_data", {{"data", wav}, {"mime_type", "audio/wav"}}}}})}}})},
      {"generationConfig", {{"temperature", 0}}}};
  std::string last_error;
  for (std::string_view model : kGeminiModels) {
    net::Request request =
        net::json_post(fmt::format("{}/v1beta/models/{}:generateContent", net::endpoints::base("gemini"), model), body);
    request.headers.push_back({"x-goog-api-key", std::string(key)});
    auto response = net::fetch(request, limits(times));
    // A transport failure ends the whole attempt; only an HTTP error status moves on to the next
    // model.
    if (!response) return std::unexpected("stt_failed: " + response.error().message);
    // With exceptions off, a body that isn't JSON yields a discarded value, which the checks below
    // treat as having no fields.
    nlohmann::json answer = nlohmann::json::parse(response->body, nullptr, false);
    if (response->status >= 200 && response->status <= 299) {
      std::string text;
      try {
        // The transcript may be split over several parts, so they are joined without a separator;
        // parts without text are skipped.
        for (const auto& part : answer.at("candidates").at(0).at("content").at("parts"))
          if (has_text(part, "text")) text += part["text"].get<std::string>();
      } catch (const std::exception&) {
        // A 2xx answer without the expected structure counts as "nothing was said", not as an
        // error, and no further model is asked.
        return std::string();
      }
      return std::string(helpers::trim(text));
    }
    // Falls back to the status number, so last_error is never left blank by a body without a
    // message.
    std::string message = answer.is_object() && answer.contains("error") && has_text(answer["error"], "message")
                              ? answer["error"]["message"].get<std::string>()
                              : three_digits(response->status);
    last_error = message;
    util::logf("STT", "Gemini {} → HTTP {}: {}", model, response->status, llm_client::truncate_chars(message, 160));
    // A refused key would fail for each model, so the loop stops. If the message instead says that
    // the model is gone or unsupported, the next one may still work: a 403 with "Model not found"
    // continues, a 403 with "API key invalid" breaks.
    if (response->status == 401 || response->status == 403) {
      const std::string lower = helpers::to_lower(message);
      if (lower.find("no longer available") == std::string::npos && lower.find("not found") == std::string::npos &&
          lower.find("not supported") == std::string::npos)
        break;
    }
  }
  return std::unexpected("stt_failed: Gemini " + last_error);
}

// Sends the base64 audio on as received and maps the server's error codes to "stt_failed: "
// strings.
std::expected<std::string, std::string> hosted(const HostedAccess& plan, std::string_view wav, std::string_view lang,
                                               std::string_view hints, const Times& times) {
  // Trailing slashes go, so that joining with the path doesn't produce a double slash.
  std::string base = plan.base_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  net::Request request =
      net::json_post(base + "/api/ai/transcribe", nlohmann::json{{"audio", wav},
                                                                  {"format", "wav"},
                                                                  {"lang", lang},
                                                                  {"prompt", llm_client::truncate_chars(hints, 1000)}});
  request.headers.push_back({"Authorization", "Bearer " + plan.token});
  auto response = net::fetch(request, limits(times));
  if (!response) return std::unexpected("stt_failed: " + response.error().message);
  nlohmann::json answer = nlohmann::json::parse(response->body, nullptr, false);
  if (response->status >= 200 && response->status <= 299) return std::string(helpers::trim(text_at(answer, "text")));
  // The code is read from "error" when that is a string, otherwise from "code"; with neither it
  // stays empty and the status is reported instead.
  std::string code = has_text(answer, "error") ? text_at(answer, "error") : text_at(answer, "code");
  util::logf("STT", "VELK AI → HTTP {}: {}", response->status, code);
  if (code == "stt_silent") return std::unexpected(std::string("stt_failed: silent"));
  if (!code.empty()) return std::unexpected("stt_failed: " + code);
  return std::unexpected(fmt::format("stt_failed: VELK AI {}", response->status));
}

// Twelve bytes become 24 hex digits, so the result is 29 characters long with its prefix.
std::string boundary() {
  unsigned char b[12] = {};
  (void)RAND_bytes(b, sizeof b);
  std::string out = "velk-";
  for (unsigned char c : b) out += fmt::format("{:02x}", c);
  return out;
}

}  // namespace

// Posts raw audio bytes, not base64, as a multipart form. The transcript is returned untrimmed;
// transcribe trims it.
std::expected<std::string, std::string> upload_transcription(std::string_view audio, const std::string& url,
                                                             std::string_view key, std::string_view model,
                                                             std::string_view lang, std::string_view prompt,
                                                             const Times& times) {
  // The same value must separate the parts and appear in the Content-Type header, or the server
  // can't split the body.
  const std::string b = boundary();
  std::string body;
  auto text_part = [&](std::string_view name, std::string_view value) {
    body += fmt::format("--{}\r\nContent-Disposition: form-data; name=\"{}\"\r\n\r\n{}\r\n", b, name, value);
  };
  text_part("model", model);
  body += fmt::format(
      "--{}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"speech.wav\"\r\nContent-Type: audio/wav\r\n\r\n",
      b);
  body.append(audio);
  body += "\r\n";
  // Only a two-character code is sent: "de" goes out, "de-DE" is left out.
  if (lang.size() == 2) text_part("language", lang);
  std::string_view p = helpers::trim(prompt);
  if (!p.empty()) text_part("prompt", p);
  // The two dashes after the boundary mark the end of the form.
  body += "--" + b + "--\r\n";

  net::Request request;
  request.method = "POST";
  request.url = url;
  request.body = std::move(body);
  request.headers.push_back({"Authorization", "Bearer " + std::string(key)});
  request.headers.push_back({"Content-Type", "multipart/form-data; boundary=" + b});
  auto response = net::fetch(request, limits(times));
  if (!response) return std::unexpected("stt_failed: " + response.error().message);
  nlohmann::json answer;
  try {
    // Parsed before the status is looked at, so a body that isn't JSON fails with the parser's
    // message whatever the status was.
    answer = nlohmann::json::parse(response->body);
  } catch (const std::exception& e) {
    return std::unexpected(std::string("stt_failed: ") + e.what());
  }
  if (response->status >= 200 && response->status <= 299) return text_at(answer, "text");
  if (answer.is_object() && answer.contains("error") && has_text(answer["error"], "message"))
    return std::unexpected("stt_failed: " + answer["error"]["message"].get<std::string>());
  if (has_text(answer, "message")) return std::unexpected("stt_failed: " + text_at(answer, "message"));
  return std::unexpected("stt_failed: " + three_digits(response->status));
}

std::expected<std::string, std::string> transcribe(const SpeechState& state, const HintSources& sources,
                                                   std::string_view wav, std::string_view lang, const Times& times) {
  // "local" wins over any stored key or plan.
  if (state.provider == "local") return std::unexpected(std::string("stt_no_key"));
  const std::string gemini_key = present(state.gemini), openai_key = present(state.openai),
                    mistral_key = present(state.mistral);
  const std::string hints = name_hints(sources);
  const std::string_view audio_text = helpers::trim(wav);
  // The plan is used only when no key is set; a single key of one's own takes precedence.
  if (gemini_key.empty() && openai_key.empty() && mistral_key.empty() && state.plan)
    return hosted(*state.plan, audio_text, lang, hints, times);

  // Gemini gets the base64 text, yet decoding comes first for it too, so bad, empty or oversized
  // audio is caught before any request.
  auto audio = vault::base64_decode(audio_text);
  if (!audio) return std::unexpected("stt_failed: " + audio.error());
  if (audio->empty()) return std::string();
  if (audio->size() > kMaxRecording) return std::unexpected(std::string("stt_failed: recording too long"));

  if (!gemini_key.empty()) return gemini(gemini_key, audio_text, lang, hints, times);
  // Remains the result when there is neither a key nor a plan.
  std::expected<std::string, std::string> text = std::unexpected(std::string("stt_no_key"));
  if (!openai_key.empty()) {
    text = upload_transcription(*audio, net::endpoints::base("openai") + "/v1/audio/transcriptions", openai_key,
                                "gpt-4o-mini-transcribe", lang, hints, times);
  } else if (!mistral_key.empty()) {
    text = upload_transcription(*audio, net::endpoints::base("mistral") + "/v1/audio/transcriptions", mistral_key,
                                "voxtral-mini-latest", lang, "", times);
  }
  if (!text) return text;
  return std::string(helpers::trim(*text));
}

// Must keep the same order of precedence as transcribe, or the name reported would differ from the
// backend used.
std::optional<std::string> speech_provider(const SpeechState& state) {
  if (state.provider == "local") return std::nullopt;
  if (!present(state.gemini).empty()) return "gemini";
  if (!present(state.openai).empty()) return "openai";
  if (!present(state.mistral).empty()) return "mistral";
  if (state.plan) return "velk";
  return std::nullopt;
}

std::expected<std::string, std::string> speak_server(const SpeechState& state, std::string_view text,
                                                     std::string_view lang, const Times& times) {
  // An empty string means that the server has no speech to offer here, which callers can tell
  // apart from an error.
  if (state.provider == "local" || !state.plan) return std::string();
  std::string base = state.plan->base_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  net::Request request = net::json_post(base + "/api/ai/speech", nlohmann::json{{"lang", lang}, {"text", text}});
  request.headers.push_back({"Authorization", "Bearer " + state.plan->token});
  net::Limits l;
  // Speech has its own total time and a larger cap of 64 MiB; the connect limit keeps its default.
  l.total = times.speech;
  l.max_body = 64u << 20;
  auto response = net::fetch(request, l);
  if (!response) return std::unexpected(response.error().message);
  if (response->status < 200 || response->status > 299) return std::unexpected(fmt::format("HTTP {}", response->status));
  nlohmann::json answer;
  try {
    answer = nlohmann::json::parse(response->body);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  return text_at(answer, "audio");
}

}  // namespace velk::speech
