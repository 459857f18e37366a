#pragma once
// The front end compiled into the program: every file of its build output as one brotli stream
// under its key ("/index.html", "/assets/index-<tag>.js"), with the SHA-256 hashes of its scripts
// for the content security policy. Nothing of the front end is read from disk at run time.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velk::appconfig {

struct EmbeddedAsset {
  std::string_view key;        // "/" + path relative to the front end's build folder
  const unsigned char* data;   // one brotli stream
  std::size_t stored_size;
  std::size_t size;            // decompressed
};

struct PageHash {
  std::string_view page;  // an HTML page's key
  std::string_view hash;  // hash of one of its inline scripts or styles
};

// What the build step generates.
struct AssetData {
  std::span<const EmbeddedAsset> assets;          // sorted by key
  std::span<const std::string_view> script_hashes;  // "'sha256-…'", sorted by bytes
  std::span<const std::string_view> pages;         // keys of the HTML pages
  std::span<const PageHash> page_hashes;
};

// The table the program was built with (the front end's build output, or the small stand-in page
// when the front end was not built).
AssetData embedded_front_end();

struct ServedAsset {
  std::string key;           // the key that was found
  std::string body;          // decompressed bytes
  std::string content_type;
  bool html = false;
};

class AssetTable {
 public:
  explicit AssetTable(AssetData data) : data_(data) {}

  // The decompressed bytes of a key, or none. Decompressed on every call.
  std::optional<std::string> lookup(std::string_view key) const;

  // The script hashes together with the page's own inline hashes.
  std::vector<std::string_view> hashes_for_page(std::string_view key) const;

  std::span<const EmbeddedAsset> entries() const { return data_.assets; }
  std::span<const std::string_view> script_hashes() const { return data_.script_hashes; }

  // Serves a request path: one trailing and one leading "/" removed, "" becomes "index.html";
  // then the key, the key + ".html", the key + "/index.html" and finally "/index.html".
  // None only when even the entry page is missing.
  std::optional<ServedAsset> serve(std::string_view request_path) const;

  // The content security policy to send with an asset: for an HTML page the script hashes are
  // added to its "script-src" directive. Its frames come from the desktop's `viewer_port`.
  std::string policy_for(const ServedAsset& asset, int viewer_port = 16080) const;

 private:
  AssetData data_;
};

// Content type by file extension ("application/octet-stream" when unknown).
std::string_view content_type_for(std::string_view key);

}  // namespace velk::appconfig
