#include "mesh/identity.hpp"

#include <openssl/rand.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <system_error>

#include "helpers/unicode.hpp"
#include "util/atomic_write.hpp"
#include "util/log.hpp"

namespace velk::mesh {
namespace {

namespace fs = std::filesystem;

NodeIdentity identity_of(const shared::Seed& seed, bool created) {
  return NodeIdentity{seed, shared::public_key_hex(seed), created};
}

bool missing(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() == fs::file_type::not_found;
}

// The key the file holds, or none when it cannot be read, opened with this vault's key or
// decoded to exactly 32 bytes.
std::optional<shared::Seed> read_key(const fs::path& path, const vault::Key& vault_key) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(std::istreambuf_iterator<char>(in), {});
  if (in.bad()) return std::nullopt;
  auto plain = vault::decrypt(vault_key, text);
  if (!plain) return std::nullopt;
  auto bytes = shared::hex_decode(helpers::trim(*plain));
  if (!bytes || bytes->size() != 32) return std::nullopt;
  shared::Seed seed{};
  std::copy(bytes->begin(), bytes->end(), reinterpret_cast<char*>(seed.data()));
  return seed;
}

// The first free name beside `path` for a key that no longer opens; none when kMostKeptKeys are
// kept already.
std::optional<fs::path> aside_name(const fs::path& path) {
  for (int i = 0; i < kMostKeptKeys; ++i) {
    fs::path aside = path.string() + ".unreadable" + (i == 0 ? std::string() : "." + std::to_string(i));
    if (missing(aside)) return aside;
  }
  return std::nullopt;
}

}  // namespace

NodeIdentity replace_key(const fs::path& data_dir, const vault::Key& vault_key) {
  shared::Seed seed{};
  // Without the system's random source no key may be made at all.
  if (RAND_bytes(seed.data(), static_cast<int>(seed.size())) != 1) std::abort();
  const fs::path path = data_dir / kKeyFile;
  std::error_code ec;
  if (!missing(path)) {
    // The old key stays on disk: should the vault's key come back, so does the old identity.
    if (auto aside = aside_name(path)) {
      fs::rename(path, *aside, ec);
    } else if (fs::is_regular_file(fs::symlink_status(path, ec)) || fs::is_symlink(fs::symlink_status(path, ec))) {
      // Enough old keys are kept: this one is replaced like the file it is.
      fs::remove(path, ec);
    } else {
      ec = std::make_error_code(std::errc::file_exists);
    }
    if (ec) {
      util::log("MESH", "Schlüssel nicht gespeichert: " + ec.message());
      return identity_of(seed, true);
    }
  }
  const std::string sealed = vault::encrypt(
      vault_key, shared::hex_encode(std::string_view(reinterpret_cast<const char*>(seed.data()), seed.size())));
  fs::create_directories(data_dir, ec);
  auto written = ec ? std::expected<void, std::string>(std::unexpected(ec.message()))
                    : util::write_atomic(path, sealed);
  if (!written) util::log("MESH", "Schlüssel nicht gespeichert: " + written.error());
  return identity_of(seed, true);
}

NodeIdentity load_or_create_key(const fs::path& data_dir, const vault::Key& vault_key) {
  if (auto seed = read_key(data_dir / kKeyFile, vault_key)) return identity_of(*seed, false);
  return replace_key(data_dir, vault_key);
}

}  // namespace velk::mesh
