// The Higgsfield route: the user's own key, an asynchronous job that is polled, and result files
// that the sandbox downloads.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <thread>

#include "helpers/text.hpp"
#include "helpers/unicode.hpp"
#include "i18n/i18n.hpp"
#include "llm_client/messages.hpp"
#include "media/media.hpp"
#include "media/texts.hpp"
#include "net/endpoints.hpp"
#include "net/http_client.hpp"
#include "vault/vault.hpp"
#include "platform/random_token.hpp"

namespace velk::media {
namespace {

constexpr std::string_view kRoute = "Higgsfield";
constexpr std::string_view kAccountSite = "https://cloud.higgsfield.ai";

using Clock = std::chrono::steady_clock;
using helpers::shell_quote;

// A missing member, one of another type and a value that is no object all give an empty string, so
// callers test for emptiness alone.
std::string text_member(const nlohmann::json& j, const char* key) {
  return j.is_object() && j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : std::string();
}

// Used for each direct request of this route, uploads and polls included; a reply may hold up to
// 16 MiB.
net::Limits request_limits(const HiggsTimes& times) {
  net::Limits l;
  l.total = times.request;
  l.max_body = 16u << 20;
  return l;
}

std::string origin_of(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return {};
  auto end = url.find_first_of("/?#", scheme + 3);
  return helpers::to_lower(url.substr(0, end));
}

// A rough test: digits and dots are enough. It keeps the last two numbers of an address from being
// taken for a domain.
bool is_ipv4(std::string_view host) {
  return !host.empty() && host.find_first_not_of("0123456789.") == std::string_view::npos;
}

// The provider's domain: the last two labels of the base's host (none for an address).
std::string provider_domain(std::string_view base) {
  std::string host = net::url_host(base);
  // Addresses, IPv6 included, and names without a dot such as "localhost" have no domain; for them
  // only an equal origin is accepted later.
  if (host.empty() || is_ipv4(host) || host.find(':') != std::string::npos) return {};
  auto last = host.rfind('.');
  if (last == std::string::npos) return {};
  // "api.eu.example.com" gives "example.com"; "example.com" has no second dot and is returned
  // whole.
  auto second = host.rfind('.', last - 1);
  return second == std::string::npos ? host : host.substr(second + 1);
}

// Goes by the file name, not the content. An empty result means the type cannot be used as a start
// image.
std::string mime_for(std::string_view path) {
  auto dot = path.rfind('.');
  std::string ext = dot == std::string_view::npos ? std::string() : helpers::to_lower(path.substr(dot + 1));
  if (ext == "png") return "image/png";
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "webp") return "image/webp";
  if (ext == "gif") return "image/gif";
  return {};
}

// The file extension of a result link: after its last "." (query removed), when it is one of the
// types of the kind the tool asked for.
std::string link_extension(std::string_view link, bool video) {
  // The query goes first, since it may contain dots of its own: "clip.mp4?v=1.2" would otherwise
  // end in "2".
  link = link.substr(0, link.find('?'));
  auto dot = link.rfind('.');
  if (dot != std::string_view::npos) {
    std::string_view ext = link.substr(dot + 1);
    if (!ext.empty() && ext.size() <= 4 && ext.find('/') == std::string_view::npos) return media_extension(ext, video);
  }
  return video ? "mp4" : "png";
}

// What a start image's upload may carry of the headers the provider names: its type and the
// storage service's own signed headers; never credentials, cookies or routing headers.
bool upload_header_allowed(std::string_view name) {
  // Header names are case-insensitive, so the comparison runs on the lower-case form. The session
  // token shares the "x-amz-" prefix and is excluded by name.
  const std::string n = helpers::to_lower(name);
  if (n == "content-type" || n == "content-md5" || n == "cache-control") return true;
  for (std::string_view prefix : {"x-amz-", "x-goog-", "x-ms-"})
    if (n.starts_with(prefix) && n != "x-amz-security-token") return true;
  return false;
}

// The start image: its public address, or the failure text.
std::expected<std::string, std::string> start_image_url(const std::string& image, const std::string& key,
                                                        const MediaCall& call, const HiggsTimes& times,
                                                        const std::string& base) {
  // A start image that is already an address is passed on unchanged; nothing is read or uploaded.
  if (image.starts_with("http")) return image;
  auto path = call.resolve_path(image);
  if (!path) return std::unexpected(path.error());
  // Checked before the file is read, so a wrong type costs neither a sandbox command nor a
  // request.
  const std::string mime = mime_for(*path);
  if (mime.empty())
    return std::unexpected(i18n::fill(i18n::pick("The start image {0} must be PNG, JPG, WebP or GIF.",
                                                  "Das Startbild {0} muss PNG, JPG, WebP oder GIF sein.",
                                                  "La imagen inicial {0} debe ser PNG, JPG, WebP o GIF."),
                                      {*path}));
  // The image lies in the sandbox, so it is read by a command there and comes back as base64 on
  // one line, which carries binary data through text output.
  auto read = call.run("base64 -w0 " + shell_quote(*path), times.read_image);
  if (!read) return std::unexpected(read.error());
  if (read->code != 0)
    return std::unexpected(i18n::fill(i18n::pick("Reading failed: {0}", "Lesen fehlgeschlagen: {0}", "Error al leer: {0}"),
                                      {helpers::trim(read->err)}));
  auto bytes = vault::base64_decode(helpers::trim(read->out));
  if (!bytes) return std::unexpected(bytes.error());

  // First of two requests: it asks for a place to store the image. The key goes with this one, not
  // with the upload that follows.
  net::Request ask = net::json_post(base + "/files/generate-upload-url", nlohmann::json{{"content_type", mime}});
  ask.headers.push_back({"Authorization", key});
  auto asked = net::fetch(ask, request_limits(times));
  if (!asked) return std::unexpected(texts::unreachable(kRoute, asked.error().message));
  if (asked->status < 200 || asked->status > 299) return std::unexpected(error_text(asked->status, asked->body));
  nlohmann::json answer;
  try {
    answer = nlohmann::json::parse(asked->body);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  // Both addresses are required before anything is sent: one to upload to, the other to name in
  // the job. The failure text quotes at most 200 characters of the reply.
  if (!answer.is_object() || !answer.contains("upload_url") || !answer["upload_url"].is_string() ||
      !answer.contains("public_url") || !answer["public_url"].is_string())
    return std::unexpected(texts::failed(kRoute, std::to_string(asked->status),
                                         std::string(helpers::first_chars(asked->body, 200))));
  // The sandbox file goes only to the provider's own hosts over https (or its own origin).
  const std::string upload_url = answer["upload_url"].get<std::string>();
  // This test must come before the PUT is built, as the request carries the user's file.
  if (!provider_address(base, upload_url))
    return std::unexpected(i18n::fill(
        i18n::pick("Higgsfield named an upload address on another host ({0}); the start image was not sent.",
                   "Higgsfield nannte eine Upload-Adresse auf einem fremden Host ({0}); das Startbild wurde nicht "
                   "gesendet.",
                   "Higgsfield indicó una dirección de subida en otro host ({0}); la imagen inicial no se envió."),
        {net::url_host(upload_url).empty() ? upload_url : net::url_host(upload_url)}));
  net::Request put;
  put.method = "PUT";
  put.url = upload_url;
  put.body = std::move(*bytes);
  // When the provider names headers, they replace the default: the content type is then sent only
  // if it is among them.
  if (answer.contains("upload_headers") && answer["upload_headers"].is_object()) {
    for (const auto& [name, value] : answer["upload_headers"].items()) {
      if (!value.is_string() || !upload_header_allowed(name)) continue;
      const std::string text = value.get<std::string>();
      // A line break would end the header and begin another one, so such a value is left out.
      if (text.find_first_of("\r\n") != std::string::npos) continue;
      put.headers.push_back({name, text});
    }
  } else {
    // Without a header object the type found from the file name is sent.
    put.headers.push_back({"Content-Type", mime});
  }
  auto uploaded = net::fetch(put, request_limits(times));
  if (!uploaded) return std::unexpected(texts::unreachable(kRoute, uploaded.error().message));
  if (uploaded->status < 200 || uploaded->status > 299)
    return std::unexpected(i18n::fill(i18n::pick("Uploading the start image failed (HTTP {0}).",
                                                  "Hochladen des Startbilds fehlgeschlagen (HTTP {0}).",
                                                  "Error al subir la imagen inicial (HTTP {0})."),
                                      {std::to_string(uploaded->status)}));
  // Handed out only after the upload was accepted, so the job does not refer to an image that
  // never arrived.
  return answer["public_url"].get<std::string>();
}

}  // namespace

// Each row holds the option name, the path, the allowed durations, whether it takes a start image
// and whether it makes video. `choose_model` relies on the order: row 0 is the image model and row
// 1 the video default. Each video row needs at least one duration, because `request_body` starts
// from the first.
const std::vector<HiggsModel>& higgs_models() {
  static const std::vector<HiggsModel> kModels = {
      {"soul", "higgsfield-ai/soul/standard", {}, false, false},
      {"kling", "kling-video/v2.5-turbo/pro/text-to-video", {5, 10}, false, true},
      {"kling", "kling-video/v2.5-turbo/pro/image-to-video", {5, 10}, true, true},
      {"hailuo", "minimax/hailuo-2.3/standard/text-to-video", {6, 10}, false, true},
      {"hailuo", "minimax/hailuo-2.3/standard/image-to-video", {6, 10}, true, true},
  };
  return kModels;
}

// The reference points into the static table and stays valid. An image request gets row 0 whatever
// model or start image was named.
const HiggsModel& choose_model(const MediaOptions& options, bool video) {
  const auto& models = higgs_models();
  if (!video) return models[0];
  // Any name other than "hailuo", a missing one included, means "kling".
  std::string_view name = options.model == "hailuo" ? "hailuo" : "kling";
  const bool image = options.image.has_value();
  // The start image decides between the two rows of a name, as text-to-video and image-to-video
  // have separate paths.
  for (const auto& m : models)
    if (m.option == name && m.start_image == image) return m;
  return models[1];
}

// Image and video bodies share just the prompt. The image branch returns early, which matters
// because its row has no durations to take a first one from.
nlohmann::json request_body(const HiggsModel& model, const MediaOptions& options,
                            const std::optional<std::string>& image_url) {
  nlohmann::json body = nlohmann::json::object();
  body["prompt"] = options.description;
  if (!model.video) {
    body["aspect_ratio"] = options.aspect.value_or("4:3");
    body["resolution"] = "2K";
    body["num_images"] = 1;
    return body;
  }
  std::uint32_t duration = model.durations.front();
  if (options.duration) {
    std::uint32_t wanted = *options.duration;
    // The values are unsigned, so the smaller is taken from the larger; a plain difference would
    // wrap around.
    auto distance = [&](std::uint32_t d) { return d > wanted ? d - wanted : wanted - d; };
    // Picks the nearest allowed length. For {5, 10}, 8 gives 10 and 7 gives 5. For {6, 10}, 8 is
    // equally far from both, and the strict comparison keeps the earlier 6.
    for (std::uint32_t d : model.durations)
      if (distance(d) < distance(duration)) duration = d;
  }
  body["duration"] = duration;
  if (image_url) body["image_url"] = *image_url;
  return body;
}

// Collects the links in a fixed order: images, then video, then audio. This order also numbers the
// saved files. Items without a text "url" are skipped, so the result may be empty.
std::vector<std::string> parse_result(const nlohmann::json& job) {
  std::vector<std::string> links;
  if (!job.is_object()) return links;
  if (job.contains("images") && job["images"].is_array()) {
    for (const auto& item : job["images"])
      if (item.is_object() && item.contains("url") && item["url"].is_string()) links.push_back(item["url"].get<std::string>());
  }
  for (const char* key : {"video", "audio"}) {
    if (job.contains(key) && job[key].is_object() && job[key].contains("url") && job[key]["url"].is_string())
      links.push_back(job[key]["url"].get<std::string>());
  }
  return links;
}

// Turns an HTTP failure into a message that tells the reader what to do. The detail comes from
// "detail", else from "error", else from the first 300 characters of the body.
std::string error_text(int status, std::string_view body) {
  std::string detail;
  // Parsing without exceptions: a body that is not JSON gives a discarded value, which is no
  // object and so falls to the raw text.
  nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_object() && j.contains("detail") && j["detail"].is_string()) {
    detail = j["detail"].get<std::string>();
  } else if (j.is_object() && j.contains("error") && j["error"].is_string()) {
    detail = j["error"].get<std::string>();
  } else {
    detail = llm_client::truncate_chars(helpers::trim(body), 300);
  }
  switch (status) {
    case 401:
      return std::string(i18n::pick(
          "Higgsfield rejects the key (401). The user has to enter a valid Higgsfield key (key ID:secret) in Settings → "
          "AI → Provider keys.",
          "Higgsfield lehnt den Schlüssel ab (401). Der Benutzer muss in Einstellungen → KI → Anbieter-Schlüssel einen gültigen "
          "Higgsfield-Schlüssel (Key-ID:Secret) eintragen.",
          "Higgsfield rechaza la clave (401). El usuario tiene que introducir una clave de Higgsfield válida (ID de "
          "clave:secreto) en Ajustes → IA → Claves de proveedores."));
    case 402:
      return i18n::fill(i18n::pick("Higgsfield: not enough credit ({0}). The user has to top up at {1}.",
                                   "Higgsfield: nicht genug Guthaben ({0}). Der Benutzer muss auf {1} aufladen.",
                                   "Higgsfield: no hay saldo suficiente ({0}). El usuario tiene que recargarlo en {1}."),
                        {detail, kAccountSite});
    case 429:
      return i18n::fill(i18n::pick("Higgsfield: too many requests at once ({0}). Wait a moment and try again.",
                                   "Higgsfield: zu viele Anfragen gleichzeitig ({0}). Warte kurz und versuche es erneut.",
                                   "Higgsfield: demasiadas solicitudes a la vez ({0}). Espera un momento y vuelve a "
                                   "intentarlo."),
                        {detail});
    default:
      return texts::failed(kRoute, std::to_string(status), detail);
  }
}

std::string higgs_base() { return net::endpoints::base("higgsfield"); }

std::string random_uuid() { return platform::uuid_v4(); }

bool provider_address(std::string_view base, std::string_view url) {
  const std::string own = origin_of(base);
  if (!own.empty() && origin_of(url) == own) return true;
  if (!helpers::to_lower(url.substr(0, 8)).starts_with("https://")) return false;
  const std::string domain = provider_domain(base);
  if (domain.empty()) return false;
  const std::string host = net::url_host(url);
  // The added dot makes the match end at a label boundary, so "badexample.com" is not taken for
  // "example.com".
  return host == domain || host.ends_with("." + domain);
}

// Submits one job, polls it until it ends and has the sandbox fetch the results. The flag in the
// outcome is true only when every link was saved; each earlier return carries a text that explains
// the failure. `base` is taken by value because trailing slashes are cut from it before paths are
// appended.
Outcome generate_higgsfield(std::string_view input, const std::optional<std::string>& key, bool video,
                            const MediaCall& call, const HiggsTimes& times, std::string base) {
  if (!key) return {texts::no_key(), false};
  while (!base.empty() && base.back() == '/') base.pop_back();
  MediaOptions options = parse_options(input);
  if (options.description.empty()) return {texts::wrong_format(), false};
  const HiggsModel& model = choose_model(options, video);

  std::optional<std::string> image_url;
  // The upload comes before the submission, since the job's body has to contain the public
  // address. For an image request a start image is ignored.
  if (model.start_image && options.image) {
    auto url = start_image_url(*options.image, *key, call, times, base);
    if (!url) return {url.error(), false};
    image_url = *url;
  }

  net::Request submit = net::json_post(base + "/" + std::string(model.path), request_body(model, options, image_url));
  submit.headers.push_back({"Authorization", *key});
  // A fresh value for each call, so two calls with the same description remain two jobs.
  submit.headers.push_back({"Idempotency-Key", random_uuid()});
  auto submitted = net::fetch(submit, request_limits(times));
  if (!submitted) return {texts::unreachable(kRoute, submitted.error().message), false};
  if (submitted->status < 200 || submitted->status > 299) return {error_text(submitted->status, submitted->body), false};
  nlohmann::json job;
  try {
    job = nlohmann::json::parse(submitted->body);
  } catch (const std::exception& e) {
    return {e.what(), false};
  }
  const std::string request_id = text_member(job, "request_id");
  std::string status_url = text_member(job, "status_url");
  // A reply without a status address is covered by the address built from the base and the request
  // id.
  if (status_url.empty()) status_url = base + "/requests/" + request_id + "/status";
  // The key goes only to the provider's own hosts.
  if (!provider_address(base, status_url))
    return {i18n::fill(i18n::pick("Higgsfield gave a status address on another host ({0}); it was not followed.",
                                  "Higgsfield nannte eine Statusadresse auf einem fremden Host ({0}); sie wurde nicht "
                                  "aufgerufen.",
                                  "Higgsfield dio una dirección de estado en otro host ({0}); no se siguió."),
                       {net::url_host(status_url)}),
            false};

  // The clock starts after the submission, so the time spent on a start image does not count
  // against the wait.
  const auto deadline = Clock::now() + (video ? times.deadline_video : times.deadline_image);
  const auto interval = video ? times.poll_video : times.poll_image;
  nlohmann::json finished;
  // Each round checks for cancellation, then the deadline, then sleeps and polls. The first poll
  // therefore comes one interval after the submission, and a cancellation can take one sleep and
  // one request to be noticed.
  for (;;) {
    if (call.cancelled && call.cancelled()) {
      // Tells the provider to stop the job. The reply is ignored, because the caller gets the
      // cancelled text either way.
      net::Request cancel;
      cancel.method = "POST";
      cancel.url = base + "/requests/" + request_id + "/cancel";
      cancel.headers.push_back({"Authorization", *key});
      (void)net::fetch(cancel, request_limits(times));
      return {texts::cancelled(), false};
    }
    if (Clock::now() >= deadline)
      return {i18n::fill(i18n::pick("Higgsfield has not delivered a result after a long wait (request {0}).",
                                    "Higgsfield hat nach langer Wartezeit noch kein Ergebnis geliefert (Anfrage {0}).",
                                    "Higgsfield no ha entregado ningún resultado tras una larga espera (solicitud {0})."),
                         {request_id}),
              false};
    std::this_thread::sleep_for(interval);
    net::Request poll;
    poll.url = status_url;
    poll.headers.push_back({"Authorization", *key});
    auto polled = net::fetch(poll, request_limits(times));
    // A failed connection does not end the job at the provider, so polling goes on until the
    // deadline.
    if (!polled) continue;
    // A rejected key or an unknown job will not change by waiting. Other HTTP codes are not
    // tested; the body decides.
    if (polled->status == 401 || polled->status == 404) return {error_text(polled->status, polled->body), false};
    nlohmann::json state = nlohmann::json::parse(polled->body, nullptr, false);
    // A reply that is not JSON, such as a gateway's error page, is treated like a lost one.
    if (state.is_discarded()) continue;
    // A word not handled below, or none at all, means the job is still under way and leads to the
    // next round.
    const std::string word = text_member(state, "status");
    if (word == "nsfw")
      return {std::string(i18n::pick("Higgsfield rejected the request under its content policy. Rephrase the description.",
                                     "Higgsfield hat die Anfrage wegen seiner Inhaltsrichtlinien abgelehnt. Formuliere die "
                                     "Beschreibung anders.",
                                     "Higgsfield rechazó la solicitud por su política de contenido. Reformula la "
                                     "descripción.")),
              false};
    if (word == "canceled") return {texts::cancelled(), false};
    if (word == "failed") {
      std::string error = text_member(state, "error");
      return {texts::failed(kRoute, "0", error.empty() ? "failed" : error), false};
    }
    if (word == "completed") {
      finished = std::move(state);
      break;
    }
  }

  const std::vector<std::string> links = parse_result(finished);
  // A completed job without a usable link counts as a failure; the start of its reply is quoted to
  // show what came instead.
  if (links.empty()) return {texts::failed(kRoute, "200", llm_client::truncate_chars(finished.dump(), 300)), false};
  // Taken once, so all files of a job share the stamp and differ by their number.
  const std::string stamp = call.stamp ? call.stamp() : local_stamp();
  std::vector<std::string> saved;
  // The first link that is refused or fails ends the call as a failure, and the remaining ones are
  // not fetched.
  for (std::size_t i = 0; i < links.size(); ++i) {
    const std::string& link = links[i];
    // Downloads run over https only, or from the provider's own origin.
    const bool own = origin_of(link) == origin_of(base) && !origin_of(base).empty();
    // Tested apart from `own`, because it also chooses the protocol that curl may use below.
    const bool https = helpers::to_lower(link.substr(0, 8)) == "https://";
    if (!https && !own)
      return {i18n::fill(i18n::pick("Result {0} could not be downloaded: only https addresses are fetched.",
                                    "Ergebnis {0} konnte nicht heruntergeladen werden: nur https-Adressen werden geladen.",
                                    "No se pudo descargar el resultado {0}: solo se descargan direcciones https."),
                         {link}),
              false};
    // The sandbox fetches results only from the provider's own hosts, never wherever a reply points.
    if (!provider_address(base, link))
      return {i18n::fill(i18n::pick("Result {0} could not be downloaded: it is on another host ({1}); only "
                                    "Higgsfield's own hosts are fetched.",
                                    "Ergebnis {0} konnte nicht heruntergeladen werden: es liegt auf einem anderen "
                                    "Host ({1}); geladen wird nur von Higgsfields eigenen Hosts.",
                                    "No se pudo descargar el resultado {0}: está en otro host ({1}); solo se descarga "
                                    "de los hosts propios de Higgsfield."),
                         {link, net::url_host(link)}),
              false};
    const std::string path = std::string(kMediaFolder) + "/" + file_name(video, stamp, i + 1, link_extension(link, video));
    const std::string proto = https ? "=https" : "=" + origin_of(base).substr(0, origin_of(base).find(':'));
    // The link comes from a reply and the path contains a part derived from it, so both are quoted
    // for the shell. With -f an HTTP error makes curl fail instead of saving the error page as
    // media.
    auto got = call.run(fmt::format("mkdir -p {} && curl -fsSL --retry 3 --proto {} --proto-redir =https -o {} {}",
                                    kMediaFolder, proto, shell_quote(path), shell_quote(link)),
                        times.download);
    if (!got) return {got.error(), false};
    if (got->code != 0)
      return {i18n::fill(i18n::pick("Result {0} could not be downloaded: {1}",
                                    "Ergebnis {0} konnte nicht heruntergeladen werden: {1}",
                                    "No se pudo descargar el resultado {0}: {1}"),
                         {link, helpers::trim(got->err)}),
              false};
    saved.push_back(path);
  }
  // Both lists are joined by line breaks without a trailing one; the message names the saved paths
  // and the original links.
  std::string paths, all_links;
  for (const auto& p : saved) paths += (paths.empty() ? "" : "\n") + p;
  for (const auto& l : links) all_links += (all_links.empty() ? "" : "\n") + l;
  return {texts::done(model.path, paths, all_links), true};
}

}  // namespace velk::media
