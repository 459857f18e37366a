#pragma once
// Realtime voice: a live spoken conversation between the window and OpenAI's realtime model over
// WebRTC. The core only opens the call: it builds the session (persona, voice, turn detection,
// transcription, two tools), gets a short-lived client secret with the user's own OpenAI key and
// trades the window's SDP offer for OpenAI's answer. Audio never passes through here.
#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "i18n/i18n.hpp"

namespace velk::realtime {

// The persona in the interface language; the name sentence and the profile section when given.
std::string persona_prompt(i18n::Lang lang, std::string_view user_name, std::string_view profile);
// The session of the client-secret request, and the older session endpoint's body.
nlohmann::json session(const std::string& persona);
nlohmann::json fallback_session(const std::string& persona);

// Whether the stored OpenAI key is not blank.
bool available(std::string_view openai_key);

struct Call {
  std::string offer;    // the window's SDP offer
  std::string key;      // the stored OpenAI key, as stored
  std::string persona;  // persona_prompt(...)
  std::string base;     // the OpenAI API host, without a trailing "/"
  std::chrono::milliseconds limit{30'000};
};

// OpenAI's SDP answer, or the message the window shows.
std::expected<std::string, std::string> connect(const Call& call);

}  // namespace velk::realtime
