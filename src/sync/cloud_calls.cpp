#include "sync/cloud_calls.hpp"

#include <nlohmann/json.hpp>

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

std::expected<CloudListing, std::string> Cloud::manifest() const {
  auto answer = send("GET", url("manifest"));
  if (!answer) return std::unexpected(answer.error());
  auto listing = read_cloud_listing(answer->body);
  if (!listing) return std::unexpected("manifest: " + listing.error());
  return std::move(*listing);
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
    const auto& files = now->listing.files;
    const auto it = files.find(path);
    if (it == files.end()) return PartsEnd{PartsEnd::Kind::changed, std::nullopt};
    // Checked after every part, the last included. Size and time tell apart every version this
    // program sends (one of the same size and time as the version it replaces goes up under a time
    // of its own); a marker, where the cloud gives one, tells apart any other.
    if (it->second != want) return PartsEnd{PartsEnd::Kind::changed, it->second};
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

}  // namespace velk::sync
