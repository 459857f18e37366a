#pragma once
// The signed creative-apps manifest: the maker's cloud hands out the manifest text and its Ed25519
// signature; verify_apps_manifest turns the pair into a checked record or one line of error text.
// The signature covers the exact received bytes and is checked before the text is read. Pure.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace velk::shared {

// Every package is downloaded from below this address.
inline constexpr std::string_view kAppsDownloadPrefix = "https://github.com/zorvo-app/";

struct AppEntry {
  std::string package;
  std::string version;
  std::string url;
  std::string sha256;
};

template <class V>
void fields(V& v, AppEntry& e) {
  v("package", e.package);
  v("version", e.version);
  v("url", e.url);
  v("sha256", e.sha256);
}

struct AppsManifest {
  std::string created;
  std::vector<AppEntry> apps;
};

template <class V>
void fields(V& v, AppsManifest& m) {
  v("created", m.created);
  v("apps", m.apps);
}

// The checked manifest, or "signature does not match", the JSON reader's text, or
// "bad entry <package>" for the first entry with a bad name, version, address or digest. White
// space anywhere in the signature text is ignored.
std::expected<AppsManifest, std::string> verify_apps_manifest(std::string_view key_hex, std::string_view manifest_text,
                                                              std::string_view signature_text);

}  // namespace velk::shared
