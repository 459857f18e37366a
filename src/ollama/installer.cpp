/*
 * Selects the release pinned for this machine, streams its archive into a partial file while
 * hashing the same bytes, and unpacks it only once the digest matches. download_installer drives
 * this and holds the install lock from the search for an existing program to the end, reporting
 * the phases download, verify and install on the way. unpack_release goes through a staging
 * folder, so the prefix is touched only after the archive has unpacked and proved to contain the
 * program. Failures come back as text in std::expected.
 */
#include "ollama/installer.hpp"

#include <openssl/evp.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "net/http_client.hpp"
#include "ollama/server.hpp"
#include "ollama/setup.hpp"
#include "ollama/texts.hpp"
#include "util/log.hpp"
#include "util/unpack.hpp"

// The build's pinned release (release_pin.cpp).
extern "C" {
extern const char velk_ollama_version[];
extern const char velk_ollama_sha256_amd64[];
extern const char velk_ollama_sha256_arm64[];
}

namespace velk::ollama {
namespace fs = std::filesystem;

namespace {

using Steady = std::chrono::steady_clock;

// The pinned release. Version and digests come from the build (see src/ollama/CMakeLists.txt);
// a build without them pins nothing and refuses to install rather than run an unchecked archive.
struct PinRow {
  // The views point at literals and the extern arrays, which outlive every row; pinned_release
  // copies them into the pin it returns.
  std::string_view architecture;
  std::string_view archive;
  std::string_view sha256;
};

// errno is overwritten by later calls, so this must run right after the failure. Passing the
// result to `fail` works because the argument is built before `fail` closes the file.
std::string system_error_text() { return std::strerror(errno); }

// Hashes piece by piece, so the archive never has to fit in memory. The object owns the OpenSSL
// context; copying is deleted because two owners would free it twice.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view bytes) { EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()); }
  // Finalizes the context, so call it once, after the last update. Each byte gives two digits,
  // 0x0a becoming "0a", which makes 64 characters for SHA-256.
  std::string hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_DigestFinal_ex(ctx_, digest, &size);
    std::string out;
    for (unsigned int i = 0; i < size; ++i) out += fmt::format("{:02x}", digest[i]);
    return out;
  }

 private:
  EVP_MD_CTX* ctx_;
};

// Digests are compared as plain strings and hex() writes lower case, so a pin in upper case must
// be folded first.
std::string lower_hex(std::string_view text) {
  std::string out(text);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A missing path is no error, and other failures are dropped so that cleanup cannot replace the
// result being returned.
void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

// Moves `from` over `to` (replacing it); copies when the two lie on different file systems.
std::expected<void, std::string> move_over(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::create_directories(to.parent_path(), ec);
  // rename cannot replace a folder that has content, so the old tree goes first. This also keeps
  // libraries of an earlier release from mixing with the new ones.
  fs::remove_all(to, ec);
  fs::rename(from, to, ec);
  if (!ec) return {};
  if (ec != std::errc::cross_device_link) return std::unexpected(ec.message());
  // copy_symlinks keeps a library's link name a link; a plain recursive copy would follow it and
  // store the file twice.
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
  if (ec) return std::unexpected(ec.message());
  fs::remove_all(from, ec);
  return {};
}

}  // namespace

std::string release_architecture() {
  utsname name{};
  if (::uname(&name) != 0) return "unknown";
  std::string_view machine = name.machine;
  if (machine == "x86_64") return "amd64";
  if (machine == "aarch64" || machine == "arm64") return "arm64";
  // Other names pass through unchanged: "riscv64" matches no pin row and then appears in the
  // no_pinned_release message.
  return std::string(machine);
}

std::optional<ReleasePin> pinned_release() {
  std::string_view version = velk_ollama_version;
  if (version.empty()) return std::nullopt;
  const PinRow pins[] = {
      {"amd64", "ollama-linux-amd64.tgz", velk_ollama_sha256_amd64},
      {"arm64", "ollama-linux-arm64.tgz", velk_ollama_sha256_arm64},
  };
  std::string architecture = release_architecture();
  for (const auto& row : pins) {
    // A digest of any other length counts as not pinned, so no download starts for a pin that
    // could never match.
    if (row.architecture == architecture && row.sha256.size() == 64)
      return ReleasePin{std::string(version), std::string(row.archive), lower_hex(row.sha256)};
  }
  return std::nullopt;
}

std::string release_address(const std::string& site, const ReleasePin& pin) {
  // The version is stored without the "v" of the release tag.
  return site + "/ollama/ollama/releases/download/v" + pin.version + "/" + pin.archive;
}

std::expected<void, std::string> unpack_release(const fs::path& archive_path, const fs::path& staging,
                                                const fs::path& prefix) {
  if (auto unpacked = util::unpack_tar(archive_path, staging); !unpacked) return unpacked;

  std::error_code ec;
  const fs::path program = staging / "bin" / "ollama";
  // Checked before anything is moved, so an archive without the program leaves an existing
  // installation as it was.
  if (!fs::is_regular_file(program, ec)) {
    remove_quietly(staging);
    return std::unexpected(std::string("bin/ollama is missing from the archive"));
  }
  // Sets mode 0755 whatever the archive recorded, since the program must be executable.
  fs::permissions(program,
                  fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                      fs::perms::others_exec,
                  fs::perm_options::replace, ec);
  // Libraries move before the program, so if their move fails no new program is put in place
  // without them. An archive without lib/ollama is accepted.
  if (fs::exists(staging / "lib" / "ollama", ec)) {
    if (auto moved = move_over(staging / "lib" / "ollama", prefix / "lib" / "ollama"); !moved) {
      remove_quietly(staging);
      return moved;
    }
  }
  auto moved = move_over(program, prefix / "bin" / "ollama");
  remove_quietly(staging);
  return moved;
}

std::expected<void, std::string> download_installer(const LocalModels& local) {
  // A copy, so timing, places and pin stay the same for this run even if set_options is called
  // meanwhile.
  const Options options = local.options();
  const Timing& t = options.timing;
  const fs::path downloads = local.data_dir() / "downloads";
  std::error_code ec;
  fs::create_directories(downloads, ec);
  if (ec) return std::unexpected(ec.message());

  auto pin = options.release ? options.release : pinned_release();
  if (!pin) return std::unexpected(textf("no_pinned_release", {release_architecture()}));

  // One installation at a time; whoever waited finds the program the first one installed.
  std::lock_guard install_lock(local.shared->install_lock);
  // The search must come after taking the lock; otherwise two callers could both find nothing and
  // both install.
  if (find_exe(options.places)) return {};

  // Names of this run's own files, so no two downloads ever share one.
  const std::string unique =
      fmt::format("{}-{}", ::getpid(), local.shared->download_counter.fetch_add(1) + 1);
  // The second run in process 4711 writes "ollama-linux-amd64.tgz.4711-2", with ".part" appended
  // until it is complete.
  const fs::path archive_path = downloads / fmt::format("{}.{}", pin->archive, unique);
  const fs::path partial = downloads / fmt::format("{}.{}.part", pin->archive, unique);

  set_phase(local, "download", text("downloading_ollama"));
  net::Request request;
  request.url = release_address(local.download_site(), *pin);
  request.max_redirects = 5;
  net::Limits limits;
  limits.connect = t.connect;
  // One stall time serves as both the head and the idle limit. No limit for the whole transfer is
  // set here, so a large archive may take long.
  limits.head = t.download_stall;
  limits.idle = t.download_stall;
  const std::stop_token cancel = cancel_token(local);
  auto exchange = net::Exchange::start(request, limits, cancel);
  if (!exchange) {
    if (exchange.error().kind == net::ErrorKind::cancelled) return std::unexpected(text("cancelled"));
    return std::unexpected(textf("download_failed", {exchange.error().message}));
  }
  int status = (*exchange)->status();
  // Tested before the partial file is opened, so an error page is never stored as an archive.
  if (status < 200 || status > 299) return std::unexpected(textf("download_failed", {"HTTP " + net::status_text(status)}));
  // 0 means the size is unknown; the length check below is then skipped and the digest alone
  // reveals a truncated archive.
  std::uint64_t total = 0;
  if (const std::string* length = (*exchange)->header("Content-Length")) {
    total = std::strtoull(length->c_str(), nullptr, 10);
  }
  update_progress(local, [&](LocalSetupProgress& p) { p.total = total; });

  std::FILE* file = std::fopen(partial.c_str(), "wb");
  if (file == nullptr) return std::unexpected(system_error_text());
  Sha256 digest;
  std::uint64_t downloaded = 0;
  auto last_event = Steady::now();
  // Usable only while `file` is open, because it closes it. Cancelling drops the partial file;
  // stalls, broken connections and write errors keep it.
  auto fail = [&](std::string message, bool keep_partial) -> std::expected<void, std::string> {
    std::fclose(file);
    if (!keep_partial) remove_quietly(partial);
    return std::unexpected(std::move(message));
  };
  for (;;) {
    if (cancel_requested(local)) return fail(text("cancelled"), false);
    auto chunk = (*exchange)->next_chunk();
    if (!chunk) {
      if (chunk.error().kind == net::ErrorKind::cancelled) return fail(text("cancelled"), false);
      if (chunk.error().kind == net::ErrorKind::idle_timeout) return fail(text("download_stalled"), true);
      return fail(textf("download_interrupted", {chunk.error().message}), true);
    }
    // An empty optional is the regular end of the body, unlike the errors handled above.
    if (!*chunk) break;
    const std::string& piece = **chunk;
    if (std::fwrite(piece.data(), 1, piece.size(), file) != piece.size()) return fail(system_error_text(), true);
    digest.update(piece);
    downloaded += piece.size();
    // With the default 250 ms and a piece every 100 ms, the third piece after an event triggers
    // the next one.
    if (Steady::now() - last_event > t.progress_every) {
      last_event = Steady::now();
      update_progress(local, [&](LocalSetupProgress& p) {
        p.completed = downloaded;
        p.message = textf("downloading_ollama_progress", {progress_text(downloaded, total)});
      });
    }
  }
  // fwrite buffers, so a full disk may show only here.
  if (std::fflush(file) != 0) return fail(system_error_text(), true);
  std::fclose(file);
  if (total != 0 && downloaded < total) {
    return std::unexpected(textf("download_incomplete", {size_text(downloaded), size_text(total)}));
  }
  fs::rename(partial, archive_path, ec);
  if (ec) return std::unexpected(ec.message());
  // The last pieces may have fallen inside the event interval, so the final count is reported once
  // more.
  update_progress(local, [&](LocalSetupProgress& p) { p.completed = downloaded; });
  // The last cancel check: verifying and installing run through to their end.
  if (auto go_on = check_cancelled(local); !go_on) {
    remove_quietly(archive_path);
    return go_on;
  }

  // The pinned digest stands where an installer signature would: nothing is unpacked before it matches.
  set_phase(local, "verify", text("verifying_digest"));
  const std::string got = digest.hex();
  // The pin is folded here too, because one taken from the options has not passed through
  // pinned_release.
  if (got != lower_hex(pin->sha256)) {
    std::string message = textf("digest_mismatch", {lower_hex(pin->sha256), got});
    util::logf("LOCAL", "{}", message);
    remove_quietly(archive_path);
    return std::unexpected(textf("install_aborted", {message}));
  }
  util::logf("LOCAL", "Archiv-Prüfsumme stimmt ({} {})", pin->archive, pin->version);

  set_phase(local, "install", text("installing_ollama"));
  const fs::path prefix = install_prefix(options.places);
  auto unpacked = unpack_release(archive_path, downloads / fmt::format("unpack-{}", unique), prefix);
  // Removed whether or not unpacking worked, so a retry downloads afresh.
  remove_quietly(archive_path);
  if (!unpacked) return std::unexpected(textf("unpack_failed", {unpacked.error()}));
  if (!find_exe(options.places)) return std::unexpected(text("ollama_exe_missing"));
  util::logf("LOCAL", "Ollama {} installiert in {}", pin->version, prefix.string());
  return {};
}

}  // namespace velk::ollama
