// Downloads that are hashed while they stream and kept only when the digest matches.
#include <openssl/evp.h>

#include <array>
#include <fstream>
#include <memory>

#include <fmt/format.h>

#include "net/http_client.hpp"
#include "provision/config.hpp"
#include "provision/progress.hpp"
#include "provision/provision.hpp"
#include "sandbox/texts.hpp"
#include "shared/signatures.hpp"

namespace velk::provision {
namespace fs = std::filesystem;

namespace {

// Streams an HTTP body to disk and through SHA-256 at the same time, so the file need not be read
// again for its check. download_checked writes to the name part_path gives and renames that file
// to the destination only once the digest equals the expected one, so a failed transfer leaves an
// existing destination as it was. Sha256 wraps one OpenSSL digest run: update takes the bytes in
// order, then hex may be called once, since finalising ends the run. sha256_file does the same
// hashing for a file already on disk.
struct Sha256 {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx{EVP_MD_CTX_new(), &EVP_MD_CTX_free};
  Sha256() { EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr); }
  void update(std::string_view bytes) { EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size()); }
  std::string hex() {
    std::array<unsigned char, 32> digest{};
    unsigned len = 0;
    EVP_DigestFinal_ex(ctx.get(), digest.data(), &len);
    return hex_lower(std::string_view(reinterpret_cast<const char*>(digest.data()), len));
  }
};

std::string download_failed(std::string_view why) { return sandbox::message("download_failed", {why}); }

}  // namespace

std::string hex_lower(std::string_view bytes) { return shared::hex_encode(bytes); }

std::expected<std::string, std::string> sha256_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(fmt::format("cannot open {}", path.string()));
  Sha256 sha;
  std::string buffer(1 << 20, '\0');
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    // The last read usually comes up short and sets the stream's fail state, yet gcount still
    // tells how many bytes arrived, so they are hashed before the loop ends. An empty file yields
    // the digest of zero bytes.
    const auto got = in.gcount();
    if (got > 0) sha.update(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
    if (in.bad()) return std::unexpected(fmt::format("cannot read {}", path.string()));
  }
  if (in.bad()) return std::unexpected(fmt::format("cannot read {}", path.string()));
  return sha.hex();
}

// Swaps the last extension or appends one: system.qcow2 becomes system.part, vmlinuz becomes
// vmlinuz.part. Destinations in one folder that differ only in their last extension share a part
// file, so they must not be downloaded at the same time.
fs::path part_path(const fs::path& destination) {
  fs::path p = destination;
  if (p.has_extension()) return p.replace_extension("part");
  p += ".part";
  return p;
}

std::expected<void, std::string> download_checked(const sandbox::SandboxHandle& sandbox, const std::string& url,
                                                  const fs::path& destination, const std::string& sha256,
                                                  float share) {
  update_progress(sandbox, [](sandbox::SandboxProgress& p) {
    p.bytes_done = 0;
    p.bytes_total = 0;
  });
  set_progress(sandbox, sandbox::Phase::downloading, 0.0f);

  const Config cfg = config();
  net::Request request;
  request.url = url;
  net::Limits limits;
  limits.total = cfg.download_limit;
  auto exchange = net::Exchange::start(request, limits);
  if (!exchange) return std::unexpected(download_failed(exchange.error().message));
  if ((*exchange)->status() < 200 || (*exchange)->status() > 299) {
    return std::unexpected(download_failed(fmt::format("HTTP {}", (*exchange)->status())));
  }
  // Zero stands for an unknown length: when the header is missing or does not parse, the fraction
  // stays at 0 while the byte count still rises.
  std::uint64_t expected = 0;
  if (const std::string* length = (*exchange)->header("content-length")) {
    try {
      expected = std::stoull(*length);
    } catch (...) {
      expected = 0;
    }
  }
  const fs::path part = part_path(destination);
  std::error_code ec;
  if (!destination.parent_path().empty()) fs::create_directories(destination.parent_path(), ec);
  std::ofstream out(part, std::ios::binary | std::ios::trunc);
  if (!out) return std::unexpected(download_failed(fmt::format("cannot create {}", part.string())));
  Sha256 sha;
  std::uint64_t count = 0;
  while (true) {
    auto chunk = (*exchange)->next_chunk();
    if (!chunk) return std::unexpected(download_failed(chunk.error().message));
    if (!*chunk) break;
    out.write((*chunk)->data(), static_cast<std::streamsize>((*chunk)->size()));
    if (!out) return std::unexpected(download_failed(fmt::format("cannot write {}", part.string())));
    sha.update(**chunk);
    count += (*chunk)->size();
    update_progress(sandbox, [&](sandbox::SandboxProgress& p) {
      p.bytes_done = count;
      p.bytes_total = std::max(count, expected);
      // With a share of 0.85, 500 of 1000 bytes give 0.425.
      p.fraction = expected == 0 ? 0.0f : static_cast<float>(count) * share / static_cast<float>(expected);
    });
  }
  // Buffered bytes may be written out only on close, so a full disk can first show here; it has to
  // be noticed before the file gets its final name.
  out.close();
  if (!out) return std::unexpected(download_failed(fmt::format("cannot write {}", part.string())));
  set_progress(sandbox, sandbox::Phase::verifying, share);
  const std::string got = sha.hex();
  if (got != sha256) {
    fs::remove(part, ec);
    return std::unexpected(
        sandbox::message("sandbox_checksum_mismatch", {sha256, got, destination.filename().string()}));
  }
  // The part file lies in the destination's own folder, so this is a rename and not a copy, and it
  // replaces an older file of that name.
  fs::rename(part, destination, ec);
  if (ec) return std::unexpected(download_failed(ec.message()));
  return {};
}

}  // namespace velk::provision
