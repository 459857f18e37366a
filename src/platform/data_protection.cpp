/*
 * Seals bytes with AES-256-GCM under a random key kept in a file of the user, and opens them
 * again. A blob is the magic, a version byte, the nonce, the ciphertext and the tag. User and
 * machine ids are not stored in it but are authenticated as additional data, so both sides must
 * compute them alike. Sealing may create the key file; opening never does. Details of a key
 * problem go to the log, while callers get one fixed message per direction.
 */
#include "platform/data_protection.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string_view>

#include "platform/known_folders.hpp"
#include "util/log.hpp"

namespace velk::platform {
namespace {

namespace fs = std::filesystem;

constexpr std::array<std::uint8_t, 4> kMagic{'V', 'K', 'D', 'P'};
constexpr std::uint8_t kVersion = 1;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
constexpr std::size_t kKeySize = 32;
// 4 + 1 + 12 = 17 bytes. With the 16-byte tag a blob is 33 bytes longer than its data, so 100
// bytes give 133.
constexpr std::size_t kHeaderSize = kMagic.size() + 1 + kNonceSize;
constexpr const char* kKeyFileName = "protect.key";
constexpr const char* kProtectFailed = "CryptProtectData failed";
constexpr const char* kUnprotectFailed = "CryptUnprotectData failed";

// The key wipes itself when it goes out of scope.
struct Key {
  std::array<std::uint8_t, kKeySize> bytes{};
  ~Key() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

// Frees the cipher context on every way out, including the early error returns.
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

std::string trim_id(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' ||
                           text.back() == '\t')) {
    text.pop_back();
  }
  return text;
}

std::string read_machine_id() {
  // The first file with a non-empty first line wins. The order is part of the blob format in
  // effect: where the two files differ, swapping them would make existing blobs unreadable.
  for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    std::ifstream in(path);
    std::string line;
    if (in && std::getline(in, line)) {
      line = trim_id(line);
      if (!line.empty()) return line;
    }
  }
  // Without a machine id the blob is still bound to the user and the key file.
  return "unknown-machine";
}

fs::path key_folder(const ProtectionScope& scope) {
  if (scope.key_dir) return *scope.key_dir;
  return config_home() / "velk";
}

// The additional data binds a blob to its header, the user and the machine.
std::string associated_data(const ProtectionScope& scope) {
  // For user 1000 on machine-a this gives "VKDP", the byte 1, "uid=1000", a zero byte and
  // "machine=machine-a". The zero byte marks where the user part ends, so text cannot move between
  // the two ids unnoticed. Any change to this string, even its labels, makes existing blobs fail
  // to open.
  std::string aad(reinterpret_cast<const char*>(kMagic.data()), kMagic.size());
  aad.push_back(static_cast<char>(kVersion));
  aad += "uid=";
  aad += scope.user_id ? *scope.user_id : std::to_string(::getuid());
  aad.push_back('\0');
  aad += "machine=";
  aad += scope.machine_id ? *scope.machine_id : read_machine_id();
  return aad;
}

std::expected<void, std::string> ensure_private_folder(const fs::path& dir) {
  std::error_code ec;
  // An error here is not reported on its own, because the mkdir below then fails and gives the
  // reason. The last folder is left to mkdir so that it is created with mode 0700 from the start.
  fs::create_directories(dir.parent_path(), ec);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(fmt::format("cannot create {}: {}", dir.string(), std::strerror(errno)));
  }
  struct stat st {};
  // lstat does not follow links, so a symbolic link in place of the folder is refused, even one
  // that leads to a folder.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return std::unexpected(fmt::format("{} is not a folder", dir.string()));
  }
  if (st.st_uid != ::geteuid()) {
    return std::unexpected(fmt::format("{} belongs to another user", dir.string()));
  }
  if ((st.st_mode & 077) != 0) ::chmod(dir.c_str(), 0700);
  return {};
}

// Reads an existing key file. nullopt-like error "missing" when it does not exist.
std::expected<void, std::string> read_key_file(const fs::path& path, Key& key, bool& missing) {
  // `missing` is set for ENOENT alone. load_key creates a key on that signal, so no other failure
  // may raise it.
  missing = false;
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) {
      missing = true;
      return std::unexpected("missing");
    }
    return std::unexpected(fmt::format("cannot open {}: {}", path.string(), std::strerror(errno)));
  }
  struct stat st {};
  // The checks use the open descriptor, so they apply to the very file that is read below, even if
  // the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    ::close(fd);
    return std::unexpected(fmt::format("{} is not a key file of this user", path.string()));
  }
  if ((st.st_mode & 077) != 0) ::fchmod(fd, 0600);
  std::size_t got = 0;
  // A read may return fewer bytes than asked for or be interrupted by a signal, so it repeats
  // until 32 bytes are in, the file ends or an error occurs.
  while (got < kKeySize) {
    ssize_t n = ::read(fd, key.bytes.data() + got, kKeySize - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  std::uint8_t extra = 0;
  // Tries for a 33rd byte, so a file that is too long counts as damaged just like one that is too
  // short.
  bool longer = got == kKeySize && ::read(fd, &extra, 1) == 1;
  ::close(fd);
  if (got != kKeySize || longer) {
    // A damaged key is never replaced: a new one would hide that older blobs became unreadable.
    return std::unexpected(fmt::format("{} is damaged", path.string()));
  }
  return {};
}

bool write_all(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Loads the wrapping key, creating it when `create` is set and none exists. The new key is
// written whole to a private temporary file and then linked into place, so a reader never sees
// half a key and two processes that race end up sharing the one that was linked first.
std::expected<void, std::string> load_key(const ProtectionScope& scope, bool create, Key& key) {
  fs::path dir = key_folder(scope);
  fs::path path = dir / kKeyFileName;
  bool missing = false;
  // Returns on success and on every failure except a missing file; only that case goes on to
  // create a key.
  if (auto read = read_key_file(path, key, missing); read || !missing) return read;
  if (!create) return std::unexpected(fmt::format("{} does not exist", path.string()));
  if (auto folder = ensure_private_folder(dir); !folder) return folder;

  Key fresh;
  if (RAND_bytes(fresh.bytes.data(), static_cast<int>(fresh.bytes.size())) != 1) {
    return std::unexpected("the system random source failed");
  }
  std::array<std::uint8_t, 8> salt{};
  RAND_bytes(salt.data(), static_cast<int>(salt.size()));
  std::string suffix;
  for (auto b : salt) suffix += fmt::format("{:02x}", b);
  // The process id alone would be the same for two threads, so random hex digits are added to keep
  // their temporary names apart.
  fs::path temp = dir / fmt::format(".{}.{}.{}", kKeyFileName, ::getpid(), suffix);
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    return std::unexpected(fmt::format("cannot create {}: {}", temp.string(), std::strerror(errno)));
  }
  // The bytes must reach the disk before the file gets its final name, or a crash could leave an
  // incomplete key in place.
  bool written = write_all(fd, fresh.bytes.data(), fresh.bytes.size()) && ::fsync(fd) == 0;
  ::close(fd);
  if (!written) {
    ::unlink(temp.c_str());
    return std::unexpected(fmt::format("cannot write {}", temp.string()));
  }
  // link fails with EEXIST when the name is taken, where rename would overwrite a key that another
  // process may already have used for sealing.
  int linked = ::link(temp.c_str(), path.c_str());
  // Saved at once, because the unlink that follows may change errno.
  int link_errno = errno;
  ::unlink(temp.c_str());
  if (linked != 0 && link_errno != EEXIST) {
    return std::unexpected(fmt::format("cannot place {}: {}", path.string(), std::strerror(link_errno)));
  }
  if (linked == 0) {
    // Syncing the folder makes the new name itself durable. It is done as best effort: the key is
    // usable even if the folder cannot be opened.
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
      ::fsync(dfd);
      ::close(dfd);
    }
  }
  // Whoever linked first won; everyone uses the key that is in place now.
  return read_key_file(path, key, missing);
}

}  // namespace

std::expected<Bytes, std::string> protect(const Bytes& data, const ProtectionScope& scope) {
  Key key;
  if (auto loaded = load_key(scope, true, key); !loaded) {
    util::log("PROTECT", "Schlüssel zum Verpacken nicht verfügbar: " + loaded.error());
    return std::unexpected(kProtectFailed);
  }
  Bytes blob(kHeaderSize + data.size() + kTagSize);
  std::memcpy(blob.data(), kMagic.data(), kMagic.size());
  blob[kMagic.size()] = kVersion;
  std::uint8_t* nonce = blob.data() + kMagic.size() + 1;
  // A fresh nonce per call is essential, since GCM loses its protection when a nonce repeats under
  // one key. It also makes equal data give different blobs.
  if (RAND_bytes(nonce, static_cast<int>(kNonceSize)) != 1) return std::unexpected(kProtectFailed);

  std::string aad = associated_data(scope);
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  std::uint8_t* out = blob.data() + kHeaderSize;
  // The order is fixed: choose the cipher, set the nonce length, then give key and nonce, and feed
  // the additional data (null output) before any plaintext.
  bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
            EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes.data(), nonce) == 1 &&
            EVP_EncryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()),
                              static_cast<int>(aad.size())) == 1;
  std::size_t offset = 0;
  // EVP lengths are int; feed large inputs in pieces.
  constexpr std::size_t kChunk = 1 << 20;
  // Data of 1 MiB + 17 bytes goes through as pieces of 1048576 and 17. Empty data skips the loop
  // and still gets a tag, as a 33-byte blob.
  while (ok && offset < data.size()) {
    std::size_t piece = std::min(kChunk, data.size() - offset);
    ok = EVP_EncryptUpdate(ctx.get(), out + offset, &len, data.data() + offset, static_cast<int>(piece)) == 1;
    offset += static_cast<std::size_t>(len);
  }
  // The tag exists only after the final step, so it is fetched last and stored right behind the
  // ciphertext.
  ok = ok && EVP_EncryptFinal_ex(ctx.get(), out + offset, &len) == 1 &&
       EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, out + data.size()) == 1;
  if (!ok) return std::unexpected(kProtectFailed);
  return blob;
}

std::expected<Bytes, std::string> unprotect(const Bytes& blob, const ProtectionScope& scope) {
  // The length test comes first: it keeps the header comparison inside the buffer and the
  // subtraction for cipher_size from wrapping below zero.
  if (blob.size() < kHeaderSize + kTagSize ||
      std::memcmp(blob.data(), kMagic.data(), kMagic.size()) != 0 || blob[kMagic.size()] != kVersion) {
    return std::unexpected(kUnprotectFailed);
  }
  Key key;
  // Passes false because a newly made key could not open an existing blob anyway.
  if (auto loaded = load_key(scope, false, key); !loaded) {
    util::log("PROTECT", "Schlüssel zum Verpacken nicht verfügbar: " + loaded.error());
    return std::unexpected(kUnprotectFailed);
  }
  const std::uint8_t* nonce = blob.data() + kMagic.size() + 1;
  const std::uint8_t* cipher = blob.data() + kHeaderSize;
  std::size_t cipher_size = blob.size() - kHeaderSize - kTagSize;
  std::array<std::uint8_t, kTagSize> tag{};
  std::memcpy(tag.data(), cipher + cipher_size, kTagSize);

  std::string aad = associated_data(scope);
  Bytes plain(cipher_size);
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
            EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes.data(), nonce) == 1 &&
            EVP_DecryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()),
                              static_cast<int>(aad.size())) == 1;
  std::size_t offset = 0;
  constexpr std::size_t kChunk = 1 << 20;
  while (ok && offset < cipher_size) {
    std::size_t piece = std::min(kChunk, cipher_size - offset);
    ok = EVP_DecryptUpdate(ctx.get(), plain.data() + offset, &len, cipher + offset, static_cast<int>(piece)) == 1;
    offset += static_cast<std::size_t>(len);
  }
  // The final step compares the tag, so it must be set before. Until that succeeds, `plain` holds
  // bytes that are not yet authenticated.
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) == 1 &&
       EVP_DecryptFinal_ex(ctx.get(), plain.data() + offset, &len) == 1;
  if (!ok) {
    // Wipes what was already decrypted, so a blob that failed the check leaves no plaintext behind
    // in freed memory.
    OPENSSL_cleanse(plain.data(), plain.size());
    return std::unexpected(kUnprotectFailed);
  }
  return plain;
}

}  // namespace velk::platform
