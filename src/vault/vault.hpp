#pragma once
// The encrypted settings store: the only place the settings record and its secrets live.
//
// Files in the data folder:
//   vault.key  the 32-byte master key, sealed with platform::protect for this user and machine
//   vault.enc  standard Base64 of nonce (12 bytes) | AES-256-GCM ciphertext | tag (16 bytes);
//              the plaintext is settings::settings_to_json of the whole record, secrets included
// An unusable file (a key that does not open, a vault.enc that is not text, does not decrypt or
// holds no settings record) is kept as "<name>.unreadable" (then ".unreadable.1", ".2", ...: an
// earlier copy is never overwritten) before the defaults take over, and the window is told.
//
// A Vault is a cheap handle (shared state). Readers copy the record under a shared lock; one
// writer at a time holds the lock exclusively from normalisation to the swap, so nobody sees a
// record that is not on disk yet.
//
// Changes: every writer also holds the vault's change lock. update() holds it from the read of
// the current record to the write, so two changes never lose each other's keys; every settings
// command and every background writer changes the settings through update().
#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "events/damage.hpp"
#include "platform/data_protection.hpp"
#include "settings/app_settings.hpp"

namespace velk::vault {

using Key = std::array<std::uint8_t, 32>;

// The mask that stands for a stored secret: four U+2022 BULLET characters.
inline constexpr std::string_view kMask = "\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2";

struct OpenOptions {
  std::filesystem::path data_dir;            // empty: util::data_dir()
  platform::ProtectionScope protection;      // whose data protection seals vault.key
  std::function<std::int64_t()> now_ms;      // clock for the `autonomy_at` stamp; empty: system clock
  // Where a file that did not read is told (the window's notices); empty: events::report_damaged.
  std::function<void(const events::DamagedFile&)> report;
};

class Vault {
 public:
  // Opens the vault in `options.data_dir`. Never fails: every problem is logged and handled by
  // falling back to a new key and the default settings.
  static Vault open(const OpenOptions& options = {});

  // A copy of the current record.
  settings::AppSettings read() const;

  // Replaces the whole record: normalises it, keeps stored secrets where the incoming value is
  // masked, stamps `autonomy_at`, encrypts and writes vault.enc atomically, then swaps the record
  // in. Returns the record as stored, or an error; on error nothing changed. Takes the change
  // lock, so it waits for a running update(); a caller that read the record first should use
  // update() instead, or a change made in between is lost.
  std::expected<settings::AppSettings, std::string> write(settings::AppSettings incoming) const;

  // Computes the new record from the current one.
  using Change = std::function<std::expected<settings::AppSettings, std::string>(
      settings::AppSettings current)>;
  // Brings the running program in line with a record about to be stored; `before` is the stored
  // record, `after` the one that replaces it (normalised, secrets resolved, stamped).
  using Commit = std::function<std::expected<void, std::string>(
      const settings::AppSettings& before, const settings::AppSettings& after)>;

  // One change from read to write under the change lock: `change` gets a copy of the current
  // record; its error ends the update with nothing written. The result is prepared as write()
  // would store it; then `commit` (when set) runs, and its error ends the update with nothing
  // written. Then the record is stored; when storing fails after a commit, `commit` runs again
  // with the records swapped (its outcome is logged) so the running program goes back too.
  // Returns the stored record. `change` and `commit` may read the vault but must not write it
  // (a nested write answers an error instead of waiting for itself).
  std::expected<settings::AppSettings, std::string> update(const Change& change,
                                                           const Commit& commit = {}) const;

  // The change signal: raised when a synchronised key changed. At most one stored wake-up.
  void raise_changed() const;
  // Waits for a wake-up; false when `stop` fired or `limit` passed first.
  bool wait_changed(std::stop_token stop, std::chrono::milliseconds limit) const;

  // Where vault.enc lives.
  const std::filesystem::path& path() const;
  // True when this run's master key is stored in vault.key.
  bool key_saved() const;
  // Why the settings in effect are not the stored ones: vault.enc was there at the start but did
  // not read (not text, not decryptable with this computer's key, no settings record inside), so
  // the defaults took over. Kept for the whole run, later writes included: whatever the program
  // writes now started from the defaults, not from the user's settings. Empty when the stored
  // settings were read, or none were stored.
  const std::string& damage() const;
  // The master key (also used by the mesh's node key file through encrypt/decrypt).
  const Key& key() const;

  struct State;

 private:
  explicit Vault(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// ---- the names the rest of the program calls ----------------------------------------------

// Opens the vault in the data folder (util::data_dir()).
Vault open_vault();
settings::AppSettings read_settings(const Vault& vault);
std::expected<settings::AppSettings, std::string> write_settings(const Vault& vault,
                                                                 settings::AppSettings incoming);

// ---- encryption ---------------------------------------------------------------------------

// Base64 of a fresh nonce, the AES-256-GCM ciphertext of `text` and the tag.
std::string encrypt(const Key& key, std::string_view text);
// The plaintext, or "Base64 decode error: ...", "Vault payload too short",
// "Authentication failed (wrong key or tampered vault)", "UTF-8 error: ...".
std::expected<std::string, std::string> decrypt(const Key& key, std::string_view payload);

// Standard Base64 with padding; the decoder refuses anything but canonical text (util/base64.hpp:
// the program's one codec, its error texts).
std::string base64_encode(std::string_view bytes);
std::expected<std::string, std::string> base64_decode(std::string_view text);

// ---- secrets ------------------------------------------------------------------------------

// Display form of a secret: empty stays empty; fewer than 8 characters give the mask alone (a
// short secret is never shown whole); otherwise the mask and the last four characters.
std::string mask_secret(std::string_view secret);

// The secret to store: the stored one when `incoming` begins with the mask, otherwise
// `incoming` trimmed of Unicode white space (so an empty value clears the secret).
std::string merge_secret(std::string_view incoming, std::string_view stored);

// A copy of the record with the nine API keys and the two connector passwords masked; the form
// in which the settings reach the window.
settings::AppSettings masked_settings(const settings::AppSettings& settings);

// True when the records differ in any of the synchronised keys.
bool synced_changed(const settings::AppSettings& before, const settings::AppSettings& after);

// The 64 keys a cloud settings patch may set, whose change raises the change signal.
const std::array<std::string_view, 64>& synced_keys();

}  // namespace velk::vault
