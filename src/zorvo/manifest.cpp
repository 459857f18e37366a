/*
 * Fetches a signed manifest over HTTP, keeps it on disk and hands it out after checking its
 * signature. Fetching and loading meet in the cache file: fetch_manifest stores the whole answer
 * once it has verified, and load_manifest parses and verifies that file afresh with the key of its
 * ManifestSource. Both take the two strings through signed_texts.
 */
#include "zorvo/manifest.hpp"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>

#include "net/endpoints.hpp"
#include "net/http_client.hpp"
#include "util/atomic_write.hpp"
#include "util/build_values.hpp"
#include "util/log.hpp"
#include "util/paths.hpp"

#ifndef VELK_SANDBOX_IMAGE_KEY
#define VELK_SANDBOX_IMAGE_KEY ""
#endif

namespace velk::zorvo {
namespace {

std::mutex g_cache_lock;  // one writer of the cache file at a time

// The two texts of a cloud answer, when both are there.
std::optional<std::pair<std::string, std::string>> signed_texts(const nlohmann::json& answer) {
  // Bad JSON parsed without exceptions gives a discarded value, which is no object, so callers
  // need no check of their own.
  if (!answer.is_object()) return std::nullopt;
  auto m = answer.find("manifest");
  auto s = answer.find("signature");
  if (m == answer.end() || s == answer.end() || !m->is_string() || !s->is_string()) return std::nullopt;
  return std::make_pair(m->get<std::string>(), s->get<std::string>());
}

}  // namespace

ManifestSource manifest_source() {
  ManifestSource s;
  // An override that is unset, empty or not a private channel is passed over without a message.
  if (const char* env = std::getenv("VELK_CLOUD_URL"); env && *env && net::is_private_channel(env)) {
    s.cloud_base = env;
  } else {
    s.cloud_base = net::endpoints::base("cloud");
  }
  while (!s.cloud_base.empty() && s.cloud_base.back() == '/') s.cloud_base.pop_back();
  // The build's key; only a test build lets the environment replace it.
  s.key = util::trusted_value("VELK_SANDBOX_IMAGE_KEY", VELK_SANDBOX_IMAGE_KEY);
  s.cache = util::data_dir() / "zorvo-manifest.json";
  return s;
}

void fetch_manifest(const ManifestSource& source) {
  net::Request request;
  request.url = source.cloud_base + "/api/zorv/manifest";
  net::Limits limits;
  limits.connect = source.limit;
  limits.total = source.limit;
  // 8u << 20 is 8,388,608 bytes, or 8 MiB.
  limits.max_body = 8u << 20;
  auto response = net::fetch(request, limits);
  if (!response || response->status < 200 || response->status > 299) return;
  nlohmann::json answer = nlohmann::json::parse(response->body, nullptr, false);
  auto texts = signed_texts(answer);
  if (!texts) return;
  auto checked = shared::verify_apps_manifest(source.key, texts->first, texts->second);
  if (!checked) {
    util::logf("ZORV", "Manifest abgelehnt: {}", checked.error());
    return;
  }
  {
    // The manifest is a string inside the JSON, so parsing and dumping keep its text and the
    // signature still fits.
    std::lock_guard lock(g_cache_lock);
    (void)util::write_atomic(source.cache, answer.dump());
  }
  util::logf("ZORV", "Signiertes Manifest vom {} mit {} Programmen", checked->created, checked->apps.size());
}

std::optional<shared::AppsManifest> load_manifest(const ManifestSource& source) {
  std::string text;
  {
    // Readers take the lock too, so a load never overlaps a write in this process; it is released
    // before the signature check.
    std::lock_guard lock(g_cache_lock);
    std::ifstream in(source.cache, std::ios::binary);
    if (!in) return std::nullopt;
    text.assign(std::istreambuf_iterator<char>(in), {});
  }
  auto texts = signed_texts(nlohmann::json::parse(text, nullptr, false));
  if (!texts) return std::nullopt;
  auto checked = shared::verify_apps_manifest(source.key, texts->first, texts->second);
  if (!checked) return std::nullopt;
  return std::move(*checked);
}

std::optional<shared::AppsManifest> load_manifest() { return load_manifest(manifest_source()); }

}  // namespace velk::zorvo
