// Build step: turns the front end's build output into a C++ source file holding every file as one
// brotli stream under its key ("/" + relative path), the SHA-256 hashes of the scripts (sorted,
// in the form a "script-src" directive takes) and the hashes of each HTML page's inline scripts
// and styles.
//
//   velk_embed_assets <front-end folder> <output .cpp> <function name>
#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Entry {
  std::string key;
  std::string bytes;
  std::string stored;
};

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string compress(const std::string& bytes) {
  size_t size = BrotliEncoderMaxCompressedSize(bytes.size());
  if (size == 0) size = bytes.size() + 1024;
  std::string out(size, '\0');
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                             reinterpret_cast<const uint8_t*>(bytes.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    std::cerr << "embed_assets: brotli failed\n";
    std::exit(1);
  }
  out.resize(size);
  return out;
}

// "'sha256-<base64>'"
std::string csp_hash(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  unsigned char b64[64];
  int n = EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<size_t>(n)) + "'";
}

bool ends_with(const std::string& s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Contents of inline <script> elements (those without src) and <style> elements.
std::vector<std::string> inline_blocks(const std::string& html) {
  std::vector<std::string> blocks;
  const std::string lc = lower(html);
  for (std::string tag : {"script", "style"}) {
    size_t pos = 0;
    while ((pos = lc.find("<" + tag, pos)) != std::string::npos) {
      size_t after = pos + 1 + tag.size();
      if (after < lc.size() && std::isalnum(static_cast<unsigned char>(lc[after]))) {
        pos = after;
        continue;
      }
      size_t open_end = lc.find('>', pos);
      if (open_end == std::string::npos) break;
      std::string open_tag = lc.substr(pos, open_end - pos);
      size_t close = lc.find("</" + tag, open_end);
      if (close == std::string::npos) break;
      bool external = tag == "script" && open_tag.find(" src") != std::string::npos;
      if (!external) blocks.push_back(html.substr(open_end + 1, close - open_end - 1));
      pos = close;
    }
  }
  return blocks;
}

std::string cpp_string(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: velk_embed_assets <front-end folder> <output .cpp> <function name>\n";
    return 2;
  }
  const fs::path root = argv[1];
  const fs::path output = argv[2];
  const std::string function = argv[3];
  if (!fs::is_regular_file(root / "index.html")) {
    std::cerr << "embed_assets: " << (root / "index.html") << " is missing\n";
    return 1;
  }

  std::vector<Entry> entries;
  for (const auto& item : fs::recursive_directory_iterator(root)) {
    if (!item.is_regular_file()) continue;
    Entry e;
    e.key = "/" + fs::relative(item.path(), root).generic_string();
    e.bytes = read_file(item.path());
    e.stored = compress(e.bytes);
    entries.push_back(std::move(e));
  }
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });

  std::vector<std::string> script_hashes;
  std::vector<std::pair<std::string, std::string>> page_hashes;
  std::vector<std::string> pages;
  for (const auto& e : entries) {
    if (ends_with(e.key, ".js") || ends_with(e.key, ".mjs")) script_hashes.push_back(csp_hash(e.bytes));
    if (ends_with(e.key, ".html")) {
      pages.push_back(e.key);
      for (const auto& block : inline_blocks(e.bytes)) page_hashes.emplace_back(e.key, csp_hash(block));
    }
  }
  std::sort(script_hashes.begin(), script_hashes.end());
  script_hashes.erase(std::unique(script_hashes.begin(), script_hashes.end()), script_hashes.end());

  std::ostringstream out;
  out << "// Generated from the front end's build output by velk_embed_assets. Do not edit.\n"
      << "#include \"appconfig/assets.hpp\"\n\n#include <array>\n\nnamespace velk::appconfig {\nnamespace {\n\n";
  for (size_t i = 0; i < entries.size(); ++i) {
    out << "const unsigned char kData" << i << "[] = {";
    const auto& s = entries[i].stored;
    for (size_t j = 0; j < s.size(); ++j) {
      if (j % 32 == 0) out << "\n";
      out << static_cast<unsigned>(static_cast<unsigned char>(s[j])) << ",";
    }
    out << "};\n";
  }
  out << "\nconst std::array<EmbeddedAsset, " << entries.size() << "> kAssets = {{\n";
  for (size_t i = 0; i < entries.size(); ++i) {
    out << "    {" << cpp_string(entries[i].key) << ", kData" << i << ", sizeof kData" << i << ", "
        << entries[i].bytes.size() << "},\n";
  }
  out << "}};\n\nconst std::array<std::string_view, " << script_hashes.size() << "> kScriptHashes = {{\n";
  for (const auto& h : script_hashes) out << "    " << cpp_string(h) << ",\n";
  out << "}};\n\nconst std::array<std::string_view, " << pages.size() << "> kPages = {{\n";
  for (const auto& p : pages) out << "    " << cpp_string(p) << ",\n";
  out << "}};\n\nconst std::array<PageHash, " << page_hashes.size() << "> kPageHashes = {{\n";
  for (const auto& [p, h] : page_hashes) out << "    {" << cpp_string(p) << ", " << cpp_string(h) << "},\n";
  out << "}};\n\n}  // namespace\n\nAssetData " << function << "() {\n"
      << "  return AssetData{kAssets, kScriptHashes, kPages, kPageHashes};\n}\n\n}  // namespace velk::appconfig\n";

  // Written only when changed, so an unchanged front end does not recompile anything.
  const std::string text = out.str();
  if (fs::exists(output) && read_file(output) == text) return 0;
  fs::create_directories(output.parent_path());
  std::ofstream file(output, std::ios::binary | std::ios::trunc);
  file << text;
  return file.good() ? 0 : 1;
}
