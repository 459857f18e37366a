#pragma once
// The signed creative-app manifest: fetched from the maker's cloud once per start, kept in the data
// folder as `zorvo-manifest.json` only after its signature verified, and verified again on every
// load, so a changed file is never used. It may announce newer packages than the built-in ones.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "shared/apps_manifest.hpp"

namespace velk::zorvo {

struct ManifestSource {
  std::string cloud_base;              // the cloud server's address without a trailing "/"
  std::string key;                     // the maker's verification key (64 hex digits); empty: nothing verifies
  std::filesystem::path cache;         // the cache file
  std::chrono::milliseconds limit{15'000};
};
// The program's values: VELK_CLOUD_URL (https or loopback) or the cloud's address, the built-in
// key (in a test build VELK_SANDBOX_IMAGE_KEY replaces it), `zorvo-manifest.json` in the data folder.
ManifestSource manifest_source();

// GET "<cloud>/api/zorv/manifest"; a verified answer replaces the cache. Transport errors, error
// statuses and answers that are not JSON or lack the two texts end silently; a failed check is
// logged and leaves the cache as it was.
void fetch_manifest(const ManifestSource& source);
// The verified manifest of the cache; none when the file is missing, unreadable or fails the check.
std::optional<shared::AppsManifest> load_manifest(const ManifestSource& source);
std::optional<shared::AppsManifest> load_manifest();

}  // namespace velk::zorvo
