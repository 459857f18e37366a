/*
 * Reads minisign keys and signatures and checks a package against them with libsodium. Both
 * parsers first bring their input to the plain file text, then decode the base64 lines and cut the
 * fixed-size fields out of them. A `Verifier` hashes the package as its bytes arrive, and its
 * final check needs both the signature over that hash and the global signature to match. `verify`
 * takes the same path for a file already in memory.
 */
#include "updater/minisign.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include "util/ascii.hpp"
#include "util/base64.hpp"

namespace velk::updater::minisign {
namespace {

std::expected<std::string, std::string> base64(std::string_view text) {
  auto bytes = util::base64_decode(util::trim_ascii(text));
  if (!bytes) return std::unexpected(std::string("not base64"));
  return std::move(*bytes);
}

// A final newline adds no empty line, and a carriage return before a newline is dropped:
// "a\r\nb\n" gives "a" and "b".
std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string line(text.substr(start, end - start));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

// The text as given when it already has the file's first line, else its base64 decoding.
std::string file_text(std::string_view text) {
  // Tries the plain form first, then base64. Text that is neither comes back trimmed but otherwise
  // unchanged, which lets a bare key line reach `parse_public_key`.
  std::string t(util::trim_ascii(text));
  if (t.starts_with("untrusted comment:")) return t;
  if (auto decoded = base64(t); decoded && decoded->starts_with("untrusted comment:")) return *decoded;
  return t;
}

// Copies exactly N bytes without looking at the length of `from`, so callers must have checked the
// decoded size before.
template <std::size_t N>
void copy_bytes(std::array<std::uint8_t, N>& into, std::string_view from) {
  std::memcpy(into.data(), from.data(), N);
}

// The static runs `sodium_init` once, even with several threads, and keeps its result; a negative
// value means failure.
int init_sodium() {
  static const int ready = sodium_init();
  return ready;
}

}  // namespace

std::expected<PublicKey, std::string> parse_public_key(std::string_view text) {
  std::string t = file_text(text);
  std::string key_line = t;
  if (t.starts_with("untrusted comment:")) {
    auto lines = lines_of(t);
    if (lines.size() < 2) return std::unexpected(std::string("the public key has no key line"));
    key_line = lines[1];
  }
  auto raw = base64(key_line);
  // 42 bytes are 2 for the algorithm, 8 for the key id and 32 for the key, which gives the offsets
  // 2 and 10 below.
  if (!raw || raw->size() != 42) return std::unexpected(std::string("the public key line is not a minisign key"));
  if (raw->compare(0, 2, "Ed") != 0) return std::unexpected(std::string("the public key is not an Ed25519 key"));
  PublicKey key;
  copy_bytes(key.key_id, std::string_view(*raw).substr(2, 8));
  copy_bytes(key.key, std::string_view(*raw).substr(10, 32));
  return key;
}

std::expected<Signature, std::string> parse_signature(std::string_view text) {
  auto lines = lines_of(file_text(text));
  if (lines.size() < 4 || !lines[0].starts_with("untrusted comment:"))
    return std::unexpected(std::string("the signature is not a minisign signature"));
  auto raw = base64(lines[1]);
  // 74 bytes are 2 for the algorithm, 8 for the key id and 64 for the signature.
  if (!raw || raw->size() != 74) return std::unexpected(std::string("the signature line is damaged"));
  // The two marks differ only in case: "ED" signs the hash of the file, "Ed" the file itself.
  // `Verifier` keeps only a hash, so it could not check the second kind.
  if (raw->compare(0, 2, "ED") != 0) {
    return std::unexpected(std::string(raw->compare(0, 2, "Ed") == 0 ? "the signature is not prehashed"
                                                                      : "unknown signature algorithm"));
  }
  constexpr std::string_view kTrusted = "trusted comment: ";
  if (!lines[2].starts_with(kTrusted)) return std::unexpected(std::string("the signature has no trusted comment"));
  auto global = base64(lines[3]);
  if (!global || global->size() != 64) return std::unexpected(std::string("the global signature is damaged"));
  Signature s;
  copy_bytes(s.key_id, std::string_view(*raw).substr(2, 8));
  copy_bytes(s.signature, std::string_view(*raw).substr(10, 64));
  // Kept without its prefix, because the global signature covers just the text after it.
  s.trusted_comment = lines[2].substr(kTrusted.size());
  copy_bytes(s.global_signature, *global);
  return s;
}

Verifier::Verifier() {
  init_sodium();
  // No key and the largest output, 64 bytes: the plain BLAKE2b-512 hash that prehashed signatures
  // are made over.
  crypto_generichash_init(&state_, nullptr, 0, crypto_generichash_BYTES_MAX);
}

void Verifier::update(std::string_view bytes) {
  crypto_generichash_update(&state_, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

// Finishes the hash, so call it once, after the last `update`; a further package needs a new
// `Verifier`. The constructor cannot report a failed library start, so it is reported here.
std::expected<void, std::string> Verifier::check(const PublicKey& key, const Signature& signature) {
  if (init_sodium() < 0) return std::unexpected(std::string("the signature library could not start"));
  // The id only serves to give a clearer reason. It proves nothing by itself; the decision lies
  // with the signature checks below.
  if (key.key_id != signature.key_id) return std::unexpected(std::string("the package was signed with another key"));
  std::array<std::uint8_t, crypto_generichash_BYTES_MAX> hash{};
  crypto_generichash_final(&state_, hash.data(), hash.size());
  if (crypto_sign_verify_detached(signature.signature.data(), hash.data(), hash.size(), key.key.data()) != 0)
    return std::unexpected(std::string("the signature does not match the package"));
  // The global signature covers the 64 raw signature bytes followed directly by the trusted
  // comment. Without this check the comment could be changed while the package signature still
  // matched.
  std::string global(reinterpret_cast<const char*>(signature.signature.data()), signature.signature.size());
  global += signature.trusted_comment;
  if (crypto_sign_verify_detached(signature.global_signature.data(), reinterpret_cast<const unsigned char*>(global.data()),
                                  global.size(), key.key.data()) != 0)
    return std::unexpected(std::string("the trusted comment of the signature was changed"));
  return {};
}

std::expected<void, std::string> verify(std::string_view file, const PublicKey& key, const Signature& signature) {
  Verifier v;
  v.update(file);
  return v.check(key, signature);
}

}  // namespace velk::updater::minisign
