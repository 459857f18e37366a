#pragma once
// The update server's release manifest (latest.json):
//
//   {"version": "1.2.11", "notes": "…", "pub_date": "2025-03-01T08:00:00Z",
//    "platforms": {"linux-x86_64": {"url": "https://…/velk-1.2.11.tar.gz",
//                                   "signature": "<minisign signature>", "size": 48211932}}}
//
// `signature` is the minisign signature file, as text or base64-coded; `size` (bytes of the
// package) is optional. A server that serves one platform per address may put url, signature and
// size at the top instead of under "platforms".
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace velk::updater {

struct Release {
  std::string version;  // as the manifest gives it
  std::string notes;    // "" when none
  std::string date;     // pub_date converted to RFC 3339 UTC with +00:00; "" when none or unreadable
  std::string url;      // the package
  std::string signature;
  std::optional<std::uint64_t> size;
};

// "linux-x86_64", "linux-aarch64", …: this build's entry under "platforms".
std::string platform_key();

// The release for `platform`, or why the text is no valid manifest for it.
std::expected<Release, std::string> parse_manifest(std::string_view body, std::string_view platform);

}  // namespace velk::updater
