#include "sync/cloud_calls.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <charconv>
#include <chrono>

#include "shared/digest.hpp"
#include "sync/chunks.hpp"
#include "sync/engine.hpp"
#include "sync/epoch.hpp"

namespace velk::sync {

Cloud::Cloud(const Remote& remote, std::string_view root) : remote_(remote), root_(url_encode(root)) {}

std::string Cloud::url(std::string_view op) const {
  return remote_.access.base + "/api/sync/" + std::string(op) + "?root=" + root_;
}

std::string Cloud::part_url(std::string_view path, std::uint64_t offset) const {
  return url("part") + "&path=" + url_encode(path) + "&offset=" + std::to_string(offset);
}

std::expected<net::Response, std::string> Cloud::fetch(std::string method, std::string address, std::string body,
                                                       std::string content_type, bool transfer) const {
  // The bearer token travels only over https (plain http only to this computer).
  if (!net::is_private_channel(address)) return std::unexpected("not https: " + remote_.access.base);
  net::Request request;
  request.method = std::move(method);
  request.url = std::move(address);
  request.headers = remote_.access.headers;
  request.headers.push_back({"authorization", "Bearer " + remote_.access.token});
  for (auto& h : epoch_header(remote_.epoch ? remote_.epoch() : 0)) request.headers.push_back(std::move(h));
  if (!content_type.empty()) request.headers.push_back({"content-type", std::move(content_type)});
  request.body = std::move(body);
  net::Limits limits = remote_.access.limits;
  if (transfer) {
    limits.total = remote_.transfer_total;
    limits.max_body = kBatchBudget + (16u << 20);  // a full batch and the tar's overhead
  }
  auto answer = net::fetch(request, limits);
  if (!answer) return std::unexpected(answer.error().message);
  return std::move(*answer);
}

std::expected<net::Response, std::string> Cloud::send(std::string method, std::string address, std::string body,
                                                      std::string content_type, bool transfer) const {
  auto answer = fetch(std::move(method), std::move(address), std::move(body), std::move(content_type), transfer);
  if (!answer) return std::unexpected(answer.error());
  return check_epoch(std::move(*answer));
}

std::expected<std::string, std::string> Cloud::download(const std::vector<std::string>& paths) const {
  nlohmann::json body = {{"paths", paths}};
  auto answer = send("POST", url("download"), body.dump(), "application/json", true);
  if (!answer) return std::unexpected(answer.error());
  return std::move(answer->body);
}

std::expected<Manifest, std::string> Cloud::manifest() const {
  auto answer = send("GET", url("manifest"));
  if (!answer) return std::unexpected(answer.error());
  auto listing = read_cloud_listing(answer->body);
  if (!listing) return std::unexpected("manifest: " + listing.error());
  Manifest out{std::move(*listing), std::nullopt};
  if (const auto* date = net::find_header(answer->headers, "date")) out.clock = parse_http_date(*date);
  return out;
}

std::expected<PartsEnd, std::string> Cloud::read_parts(const std::string& path, const Entry& want,
                                                       const PartSink& sink) const {
  std::uint64_t offset = 0;
  shared::Sha256Stream whole;  // the parts so far, for the check before the last one goes on
  while (offset < want.size) {
    auto answer = fetch("GET", part_url(path, offset) + "&len=" + std::to_string(kMaxReadChunk), {}, {}, true);
    if (!answer) return std::unexpected(answer.error());
    if (answer->status == 404) return PartsEnd{PartsEnd::Kind::missing, std::nullopt};
    auto part = check_epoch(std::move(*answer));
    if (!part) return std::unexpected(part.error());
    if (part->body.empty()) return std::unexpected(path + ": unvollständig");
    // The part belongs to the version asked for only while the cloud still lists that version:
    // a file replaced between two parts would otherwise land as a mix of both.
    auto now = manifest();
    if (!now) return std::unexpected(now.error());
    const auto& files = now->listing.listing.files;
    const auto it = files.find(path);
    if (it == files.end()) return PartsEnd{PartsEnd::Kind::changed, std::nullopt};
    // Size and time alone cannot tell two versions apart; the digest, where the cloud names it, can.
    const bool other_digest = !want.sha256.empty() && !it->second.sha256.empty() && it->second.sha256 != want.sha256;
    if (it->second.size != want.size || it->second.mtime != want.mtime || other_digest)
      return PartsEnd{PartsEnd::Kind::changed, it->second};
    whole.update(part->body);
    // The whole file must be the version asked for before its last part lets it be placed.
    if (!want.sha256.empty() && offset + part->body.size() >= want.size && whole.hex() != want.sha256)
      return PartsEnd{PartsEnd::Kind::changed, it->second};
    const auto* exec = net::find_header(part->headers, "x-velk-exec");
    if (!sink(offset, part->body, exec && *exec == "1")) return PartsEnd{PartsEnd::Kind::stopped, std::nullopt};
    offset += part->body.size();
  }
  return PartsEnd{};
}

std::optional<std::int64_t> parse_http_date(std::string_view text) {
  static constexpr std::array<std::string_view, 12> months = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Only the fixed form: "Www, DD Mon YYYY hh:mm:ss GMT".
  if (text.size() != 29 || text.substr(3, 2) != ", " || text[7] != ' ' || text[11] != ' ' || text[16] != ' ' ||
      text[19] != ':' || text[22] != ':' || text.substr(25) != " GMT")
    return std::nullopt;
  auto number = [&](std::size_t at, std::size_t n) -> std::optional<int> {
    int v = 0;
    const char* begin = text.data() + at;
    auto [end, ec] = std::from_chars(begin, begin + n, v);
    if (ec != std::errc() || end != begin + n) return std::nullopt;
    return v;
  };
  const auto day = number(5, 2), year = number(12, 4), hour = number(17, 2), minute = number(20, 2), second = number(23, 2);
  unsigned month = 0;
  for (unsigned m = 0; m < months.size(); ++m)
    if (text.substr(8, 3) == months[m]) month = m + 1;
  if (!day || !year || !hour || !minute || !second || month == 0 || *hour > 23 || *minute > 59 || *second > 60)
    return std::nullopt;
  using namespace std::chrono;
  const year_month_day date{std::chrono::year(*year), std::chrono::month(month), std::chrono::day(static_cast<unsigned>(*day))};
  if (!date.ok()) return std::nullopt;
  return duration_cast<seconds>(sys_days(date).time_since_epoch()).count() + *hour * 3600 + *minute * 60 + *second;
}

}  // namespace velk::sync
