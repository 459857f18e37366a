#pragma once
// Speech to text for the window's dictation (`transcribe_audio`), the speech provider it shows
// (`speech_provider`) and the hosted plan's voice (`speak_server`). Each call stands alone: the
// routes are the user's own Gemini, OpenAI or Mistral key, or the hosted plan, in this order of
// precedence; nothing is stored.
#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::speech {

// The hosted plan while it is the active key source.
struct HostedAccess {
  std::string base_url;
  std::string token;
};

// What one call reads of the program's state.
struct SpeechState {
  std::string provider;  // the model client's routing mode; "local" = only local models
  std::string gemini, openai, mistral;  // the stored keys, as stored
  std::optional<HostedAccess> plan;     // set when the hosted-plan flag is set and a plan is known
};

// Where the name hints come from.
struct HintSources {
  bool project_private = false;
  std::string project_name;
  // The standard output of the recent-files listing in the sandbox (empty without a sandbox).
  std::function<std::string(std::string_view command)> sandbox_output;
  std::function<std::vector<std::string>()> skill_names;
  std::function<std::vector<std::string>()> heartbeat_names;
};

struct Times {
  std::chrono::milliseconds connect{15'000};
  std::chrono::milliseconds total{90'000};
  std::chrono::milliseconds speech{60'000};
};

// The listing of the 20 newest files below the sandbox user's home (hidden paths and node_modules
// left out), newest first.
inline constexpr std::string_view kRecentFilesCommand =
    "find /home/velk -maxdepth 4 -type f ! -path '*/.*' ! -path '*/node_modules/*' -printf '%T@ %f\\n' 2>/dev/null | "
    "sort -rn | head -20 | cut -d' ' -f2-";

// Names the recogniser should spell as the user's data does: the project, the newest files, the
// skills and the heartbeats, joined by ", " (at most 800 characters); nothing for a private project.
std::string name_hints(const HintSources& sources);
// The list from its candidates in order (the pure part of name_hints).
std::string join_hints(const std::vector<std::string>& candidates);

// The transcript (trimmed, possibly empty), or "stt_no_key" / "stt_failed: <reason>".
std::expected<std::string, std::string> transcribe(const SpeechState& state, const HintSources& hints, std::string_view wav,
                                                   std::string_view lang, const Times& times = {});

// The multipart upload of the OpenAI and Mistral routes: model, file, language (two-byte codes)
// and prompt (when not blank).
std::expected<std::string, std::string> upload_transcription(std::string_view audio, const std::string& url,
                                                             std::string_view key, std::string_view model,
                                                             std::string_view lang, std::string_view prompt,
                                                             const Times& times = {});

// "gemini", "openai", "mistral", "velk", or none.
std::optional<std::string> speech_provider(const SpeechState& state);

// The hosted plan's speech: the answer's "audio" text, the empty text when the plan does not
// serve or the answer has no audio; errors: the transport's text, "HTTP <status>", the decoder's.
std::expected<std::string, std::string> speak_server(const SpeechState& state, std::string_view text,
                                                     std::string_view lang, const Times& times = {});

}  // namespace velk::speech
