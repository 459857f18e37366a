// The hosted route: the maker's cloud makes the media for users whose hosted plan supplies the keys.
#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "i18n/i18n.hpp"
#include "media/media.hpp"
#include "media/texts.hpp"
#include "net/http_client.hpp"
#include "vault/vault.hpp"

namespace velk::media {
namespace {

constexpr std::string_view kRoute = "VELK AI";

// Runs the request while a watcher looks at the cancel flag at once and then every `poll`; a set
// flag abandons the request. None when cancelled.
std::optional<std::expected<net::Response, net::Error>> fetch_watched(const net::Request& request,
                                                                       const net::Limits& limits,
                                                                       const std::function<bool()>& cancelled,
                                                                       std::chrono::milliseconds poll) {
  // A flag that is already set ends the call here, before a thread starts or a request goes out.
  if (cancelled && cancelled()) return std::nullopt;
  std::stop_source stop;
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::atomic<bool> seen{false};
  // The watcher holds `m` except while it waits, so `cancelled` runs on this second thread while
  // the caller is blocked in the fetch. The callback must therefore be fit for a call from another
  // thread.
  std::thread watcher([&] {
    std::unique_lock lock(m);
    while (!done) {
      if (cancelled && cancelled()) {
        seen = true;
        stop.request_stop();
        return;
      }
      // The predicate ends the wait as soon as the fetch is done; a timeout leads to the next look
      // at the flag.
      cv.wait_for(lock, poll, [&] { return done; });
    }
  });
  auto result = net::fetch(request, limits, stop.get_token());
  {
    // Set under the mutex, so the change cannot fall between the watcher's check and its wait.
    // Otherwise the notify could be missed and the join would last up to one more `poll`.
    std::lock_guard lock(m);
    done = true;
  }
  cv.notify_all();
  watcher.join();
  // Read after the join, when the watcher can no longer change it. A cancel it saw wins even over
  // a reply that arrived in the meantime.
  if (seen) return std::nullopt;
  return result;
}

}  // namespace

Outcome generate_hosted(std::string_view input, bool video, const std::optional<HostedAccess>& plan,
                        const MediaCall& call, const HostedTimes& times) {
  if (!plan) return {texts::no_key(), false};
  MediaOptions options = parse_options(input);
  if (options.description.empty()) return {texts::wrong_format(), false};

  std::string base = plan->base_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  net::Request request = net::json_post(
      base + "/api/ai/media",
      nlohmann::json{{"aspect", options.aspect.value_or("")}, {"kind", video ? "video" : "image"}, {"prompt", options.description}});
  request.headers.push_back({"Authorization", "Bearer " + plan->token});
  net::Limits limits;
  limits.total = video ? times.video : times.image;
  // 512 MiB for the whole JSON reply. Base64 takes 4 characters for 3 bytes, so the files in it
  // can hold about 384 MiB together.
  limits.max_body = 512u << 20;
  auto sent = fetch_watched(request, limits, call.cancelled, times.cancel_poll);
  // Two layers: an empty optional means cancelled, an error inside it means the request itself
  // failed.
  if (!sent) return {texts::cancelled(), false};
  if (!*sent) return {texts::unreachable(kRoute, sent->error().message), false};
  const net::Response& response = **sent;
  // With `false` a malformed body yields a discarded value instead of an exception. It becomes
  // null below, so every `is_object()` check fails and the fallbacks apply.
  nlohmann::json body = nlohmann::json::parse(response.body, nullptr, false);
  if (body.is_discarded()) body = nullptr;

  if (response.status < 200 || response.status > 299) {
    // Stays empty unless "error" is a string. The code, not the HTTP status, picks the special
    // texts below.
    std::string code = body.is_object() && body.contains("error") && body["error"].is_string() ? body["error"].get<std::string>() : "";
    if (code == "too_many_requests")
      return {std::string(i18n::pick("Too many images or videos in a short time. Wait a moment and try again.",
                                     "Zu viele Bilder oder Videos in kurzer Zeit. Warte kurz und versuche es erneut.",
                                     "Demasiadas imágenes o vídeos en poco tiempo. Espera un momento y vuelve a "
                                     "intentarlo.")),
              false};
    if (code == "no_credit")
      return {std::string(i18n::pick("VELK AI Pro: the credit is used up for now.",
                                     "VELK AI Pro: Das Guthaben ist gerade aufgebraucht.",
                                     "VELK AI Pro: el saldo está agotado por ahora.")),
              false};
    return {texts::failed(kRoute, std::to_string(response.status), code), false};
  }

  auto text_of = [&](const char* key, std::string fallback) {
    return body.is_object() && body.contains(key) && body[key].is_string() ? body[key].get<std::string>() : fallback;
  };
  // The reply's extension becomes part of a sandbox file name only when it is one of the kind's types.
  const std::string ext = media_extension(text_of("ext", video ? "mp4" : "png"), video);
  const std::string model = text_of("model", "");
  const std::string stamp = call.stamp ? call.stamp() : local_stamp();
  std::vector<std::string> saved;
  std::size_t n = 0;
  if (body.is_object() && body.contains("files") && body["files"].is_array()) {
    for (const auto& item : body["files"]) {
      if (!item.is_string()) continue;
      // Counts strings only: ["a", 7, "b"] gives the numbers 1 and 2, with no gap for the 7.
      ++n;
      auto bytes = vault::base64_decode(item.get<std::string>());
      // A failed decode or upload ends the whole call, and files already uploaded stay in the
      // sandbox.
      if (!bytes) return {bytes.error(), false};
      auto path = call.upload(kMediaFolder, file_name(video, stamp, n, ext), *bytes);
      if (!path) return {path.error(), false};
      saved.push_back(*path);
    }
  }
  // Reached on a 2xx status with an unreadable body, no "files" array or no string in it; the text
  // says 200 whichever 2xx it was.
  if (saved.empty()) return {texts::failed(kRoute, "200", "no file"), false};
  std::string paths;
  for (const auto& p : saved) paths += (paths.empty() ? "" : "\n") + p;
  return {texts::done(model, paths, "–"), true};
}

}  // namespace velk::media
