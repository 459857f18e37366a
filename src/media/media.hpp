#pragma once
// Pictures and videos for the chat agent's tools generate_image and generate_video: the input
// "<description> ::: <options>", two routes that make the media (the hosted plan's service, or
// Higgsfield with the user's own key) and the media folder in the sandbox where the files land.
// Every failure is one text for the agent; nothing is retried.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace velk::media {

inline constexpr std::string_view kMediaFolder = "/home/velk/workspace/media";

struct MediaOptions {
  std::string description;
  std::optional<std::string> aspect;    // "16:9", ...
  std::optional<std::string> model;     // "soul", "kling", "hailuo"
  std::optional<std::string> image;     // a start image (URL or sandbox path), as written
  std::optional<std::uint32_t> duration;  // 1..60 seconds
  bool operator==(const MediaOptions&) const = default;
};
MediaOptions parse_options(std::string_view input);

// "<prefix>-<stamp>[-n].<ext>": n counts from 1, the first file has no suffix.
std::string file_name(bool video, std::string_view stamp, std::size_t n, std::string_view ext);
// A file extension a provider's reply names, as part of a sandbox file name: one of the picture
// types for an image (png, jpg, jpeg, webp, gif) or of the video types for a video (mp4, webm,
// mov), lower-cased; anything else gives the kind's default, "png" or "mp4".
std::string media_extension(std::string_view ext, bool video);
// The local time as "%Y%m%d-%H%M%S".
std::string local_stamp();

struct SandboxRun {
  std::string out, err;
  int code = 0;
};

// What the routes need of the sandbox and the task.
struct MediaCall {
  // A shell script as the sandbox user; the runner's error text when it could not run at all.
  std::function<std::expected<SandboxRun, std::string>(std::string_view script, std::chrono::seconds limit)> run;
  // Writes a file into a sandbox folder (created when missing); the full path or the failure text.
  std::function<std::expected<std::string, std::string>(std::string_view folder, std::string_view name,
                                                        std::string_view bytes)>
      upload;
  // Maps a path given to the tool into the sandbox; the refusal text otherwise.
  std::function<std::expected<std::string, std::string>(std::string_view path)> resolve_path;
  // The task's cancel flag (read only).
  std::function<bool()> cancelled;
  // The stamp of the result names (tests fix it).
  std::function<std::string()> stamp = local_stamp;
};

struct Outcome {
  std::string text;
  bool ok = false;
};

// ---- hosted route -------------------------------------------------------------------------------

// The hosted plan while it is the active key source: its base address and token.
struct HostedAccess {
  std::string base_url;
  std::string token;
};

struct HostedTimes {
  std::chrono::milliseconds client{60'000};
  std::chrono::milliseconds image{240'000};
  std::chrono::milliseconds video{900'000};
  std::chrono::milliseconds cancel_poll{500};
};

// POST "<base>/api/ai/media" {kind, prompt, aspect}; the answer's base64 files go to the media folder.
Outcome generate_hosted(std::string_view input, bool video, const std::optional<HostedAccess>& plan,
                        const MediaCall& call, const HostedTimes& times = {});

// ---- Higgsfield route ---------------------------------------------------------------------------

struct HiggsModel {
  std::string_view option;
  std::string_view path;
  std::vector<std::uint32_t> durations;
  bool start_image = false;
  bool video = false;
};
const std::vector<HiggsModel>& higgs_models();
// soul for an image; hailuo or kling for a video, image-to-video with a start image.
const HiggsModel& choose_model(const MediaOptions& options, bool video);

nlohmann::json request_body(const HiggsModel& model, const MediaOptions& options,
                            const std::optional<std::string>& image_url);
std::vector<std::string> parse_result(const nlohmann::json& job);
std::string error_text(int status, std::string_view body);

struct HiggsTimes {
  std::chrono::milliseconds request{60'000};
  std::chrono::seconds read_image{60};
  std::chrono::seconds download{300};
  std::chrono::milliseconds poll_image{3'000};
  std::chrono::milliseconds poll_video{6'000};
  std::chrono::milliseconds deadline_image{300'000};
  std::chrono::milliseconds deadline_video{1'200'000};
};

// The provider's API base address (the address table's "higgsfield").
std::string higgs_base();
// The new random UUID (version 4) of each submission's Idempotency-Key.
std::string random_uuid();

// `key` is the stored key in its normalised form ("Key <id>:<secret>"), none when it does not read.
Outcome generate_higgsfield(std::string_view input, const std::optional<std::string>& key, bool video,
                            const MediaCall& call, const HiggsTimes& times = {}, std::string base = higgs_base());

// Whether an address may be followed with the provider's key: the base's own origin, or https on
// the base host's domain and its subdomains.
bool provider_address(std::string_view base, std::string_view url);

}  // namespace velk::media
