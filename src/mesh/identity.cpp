#include "mesh/identity.hpp"

#include <openssl/rand.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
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

NodeIdentity create_key(const fs::path& data_dir, const vault::Key& vault_key) {
  shared::Seed seed{};
  // Without the system's random source no key may be made at all.
  if (RAND_bytes(seed.data(), static_cast<int>(seed.size())) != 1) std::abort();
  const std::string sealed = vault::encrypt(
      vault_key, shared::hex_encode(std::string_view(reinterpret_cast<const char*>(seed.data()), seed.size())));
  std::error_code ec;
  fs::create_directories(data_dir, ec);
  auto written = ec ? std::expected<void, std::string>(std::unexpected(ec.message()))
                    : util::write_atomic(data_dir / kKeyFile, sealed);
  if (!written) util::log("MESH", "Schlüssel nicht gespeichert: " + written.error());
  return identity_of(seed, true);
}

}  // namespace

std::expected<NodeIdentity, std::string> load_or_create_key(const fs::path& data_dir, const vault::Key& vault_key) {
  const fs::path path = data_dir / kKeyFile;
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(path, ec);
  if (status.type() == fs::file_type::not_found) return create_key(data_dir, vault_key);
  if (ec) return std::unexpected("mesh.key cannot be read: " + ec.message());

  if (!fs::is_regular_file(path, ec)) return std::unexpected(std::string("mesh.key cannot be read: not a file"));
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected("mesh.key cannot be read: " + std::generic_category().message(errno));
  std::string text(std::istreambuf_iterator<char>(in), {});
  if (in.bad()) return std::unexpected(std::string("mesh.key cannot be read: read error"));

  auto plain = vault::decrypt(vault_key, text);
  if (!plain) return std::unexpected("mesh.key cannot be decrypted with this vault's key: " + plain.error());
  auto bytes = shared::hex_decode(helpers::trim(*plain));
  if (!bytes || bytes->size() != 32) return std::unexpected("mesh.key does not hold a 32-byte key");
  shared::Seed seed{};
  std::copy(bytes->begin(), bytes->end(), reinterpret_cast<char*>(seed.data()));
  return identity_of(seed, false);
}

std::expected<NodeIdentity, std::string> replace_key(const fs::path& data_dir, const vault::Key& vault_key) {
  const fs::path path = data_dir / kKeyFile;
  std::error_code ec;
  if (fs::symlink_status(path, ec).type() != fs::file_type::not_found) {
    fs::path aside = path.string() + ".unreadable";
    for (int i = 1; fs::symlink_status(aside, ec).type() != fs::file_type::not_found; ++i)
      aside = path.string() + ".unreadable." + std::to_string(i);
    fs::rename(path, aside, ec);
    if (ec) return std::unexpected("mesh.key cannot be moved aside: " + ec.message());
    util::log("MESH", "Alter Schlüssel aufbewahrt als " + aside.filename().string());
  }
  return create_key(data_dir, vault_key);
}

}  // namespace velk::mesh
