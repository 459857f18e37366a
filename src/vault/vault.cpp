#include "vault/vault.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <mutex>
#include <shared_mutex>
#include <sstream>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "settings/settings.hpp"
#include "settings/text_util.hpp"
#include "util/atomic_write.hpp"
#include "util/keep_copy.hpp"
#include "util/log.hpp"
#include "util/paths.hpp"

namespace velk::vault {

namespace fs = std::filesystem;
using settings::AppSettings;

struct Vault::State {
  fs::path enc_path;
  fs::path key_path;
  platform::ProtectionScope protection;
  std::function<std::int64_t()> now_ms;
  std::function<void(const events::DamagedFile&)> report;
  Key key{};
  bool key_saved = false;  // guarded by lock
  std::string damage;      // set once at open

  mutable std::shared_mutex lock;
  AppSettings settings;

  // Held by every writer from its read of the record to its swap (see update()).
  mutable std::mutex change_mutex;
  mutable std::atomic<std::thread::id> change_owner{};

  mutable std::mutex signal_mutex;
  mutable std::condition_variable_any signal_cv;
  mutable bool signal_pending = false;

  ~State() { OPENSSL_cleanse(key.data(), key.size()); }
};

namespace {

std::optional<std::string> read_whole(const fs::path& path) {
  // A folder (or anything else) where the file belongs reads as no file; the stream would throw.
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  try {
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return data;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Keeps the bytes of an unusable file as "<name>.unreadable", or the first free
// "<name>.unreadable.N", so every incident keeps its own copy (a file that stays unreadable with
// the same bytes as an earlier copy is not copied again at every start), and tells the window what
// could not be read and where the copy is. Answers the copy.
std::expected<fs::path, std::string> keep_and_tell(const Vault::State& st, const fs::path& path,
                                                   const std::string& bytes, std::string_view store,
                                                   const std::string& error) {
  auto copy = util::keep_copy(path.string() + ".unreadable", bytes);
  events::DamagedFile damaged{std::string(store), path, copy ? *copy : fs::path(), error};
  if (st.report) {
    st.report(damaged);
  } else {
    events::report_damaged(damaged);
  }
  return copy;
}

std::int64_t system_now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Seals the key and writes vault.key atomically.
std::expected<void, std::string> save_key(const Vault::State& st) {
  platform::Bytes raw(st.key.begin(), st.key.end());
  auto sealed = platform::protect(raw, st.protection);
  OPENSSL_cleanse(raw.data(), raw.size());
  if (!sealed) return std::unexpected(sealed.error());
  std::string blob(sealed->begin(), sealed->end());
  return util::write_atomic(st.key_path, blob);
}

void load_or_make_key(Vault::State& st) {
  if (auto blob = read_whole(st.key_path)) {
    platform::Bytes sealed(blob->begin(), blob->end());
    auto raw = platform::unprotect(sealed, st.protection);
    if (raw && raw->size() == st.key.size()) {
      std::copy(raw->begin(), raw->end(), st.key.begin());
      OPENSSL_cleanse(raw->data(), raw->size());
      st.key_saved = true;
      return;
    }
    if (raw) OPENSSL_cleanse(raw->data(), raw->size());
    util::log("", "Master key unreadable; generating a new one (old vault will be reset).");
    auto copy = keep_and_tell(st, st.key_path, *blob, "settings_key", raw ? std::string("not 32 bytes") : raw.error());
    util::logf("", "Unlesbarer Hauptschlüssel: Kopie {}", copy ? copy->filename().string() : "keine, " + copy.error());
  }
  RAND_bytes(st.key.data(), static_cast<int>(st.key.size()));
  if (auto saved = save_key(st); !saved) {
    // Said at the start, where the person who started the program sees it: until the key can be
    // saved (a folder where the file belongs, a folder without write access) no settings change
    // is kept.
    util::log_loud("", fmt::format("Master key could not be saved at {}: {}. Settings changes cannot be kept until "
                                   "this is fixed.",
                                   st.key_path.string(), saved.error()));
    st.key_saved = false;
  } else {
    st.key_saved = true;
  }
}

AppSettings load_settings(Vault::State& st) {
  AppSettings defaults = settings::default_record();
  auto text = read_whole(st.enc_path);
  if (!text) return defaults;  // missing (the first start), or nothing that can be read
  // Whatever else stands in the file, the defaults replace it at the next save: it is kept first.
  if (!settings::text::valid_utf8(*text)) {
    st.damage = "vault.enc is not text";
    auto copy = keep_and_tell(st, st.enc_path, *text, "settings", "not text (no valid UTF-8)");
    util::logf("", "vault.enc ist kein Text, Standardeinstellungen (Kopie: {})",
               copy ? copy->filename().string() : "keine, " + copy.error());
    return defaults;
  }
  auto plain = decrypt(st.key, *text);
  if (!plain) {
    st.damage = plain.error();
    auto copy = keep_and_tell(st, st.enc_path, *text, "settings", plain.error());
    // A copy that could not be made is named as such, never as a file that is not there.
    util::logf("", "Vault could not be decrypted, using defaults (copy: {}): {}",
               copy ? copy->filename().string() : "none, " + copy.error(), plain.error());
    return defaults;
  }
  auto record = settings::settings_from_json(*plain);
  OPENSSL_cleanse(plain->data(), plain->size());
  if (!record) {
    // The reader's own words may quote the plaintext, secrets and all: they stay out of the notice,
    // the log and the damage the sync names.
    st.damage = "the decrypted text is no settings record";
    auto copy = keep_and_tell(st, st.enc_path, *text, "settings", "the decrypted text is no settings record");
    util::logf("", "vault.enc enthält keine Einstellungen, Standardeinstellungen (Kopie: {})",
               copy ? copy->filename().string() : "keine, " + copy.error());
    return defaults;
  }
  return settings::normalize_settings(std::move(*record));
}

void merge_secrets(AppSettings& in, const AppSettings& stored) {
  auto merge = [](std::string& incoming, const std::string& old) {
    incoming = merge_secret(incoming, old);
  };
  merge(in.api_keys.openrouter, stored.api_keys.openrouter);
  merge(in.api_keys.openai, stored.api_keys.openai);
  merge(in.api_keys.anthropic, stored.api_keys.anthropic);
  merge(in.api_keys.gemini, stored.api_keys.gemini);
  merge(in.api_keys.xai, stored.api_keys.xai);
  merge(in.api_keys.cerebras, stored.api_keys.cerebras);
  merge(in.api_keys.mistral, stored.api_keys.mistral);
  merge(in.api_keys.github, stored.api_keys.github);
  merge(in.api_keys.higgsfield, stored.api_keys.higgsfield);
  merge(in.connectors.mail_password, stored.connectors.mail_password);
  merge(in.connectors.calendar_password, stored.connectors.calendar_password);
}

}  // namespace

Vault Vault::open(const OpenOptions& options) {
  auto st = std::make_shared<State>();
  fs::path dir = options.data_dir.empty() ? util::data_dir() : options.data_dir;
  std::error_code ec;
  fs::create_directories(dir, ec);
  st->enc_path = dir / "vault.enc";
  st->key_path = dir / "vault.key";
  st->protection = options.protection;
  st->now_ms = options.now_ms ? options.now_ms : system_now_ms;
  st->report = options.report;
  load_or_make_key(*st);
  st->settings = load_settings(*st);
  return Vault(std::move(st));
}

AppSettings Vault::read() const {
  std::shared_lock lock(state_->lock);
  return settings::clone_settings(state_->settings);
}

namespace {

// The change lock, refusing a nested change on the thread that already holds it (a commit hook
// that writes would otherwise wait for itself for ever).
class ChangeGuard {
 public:
  explicit ChangeGuard(const Vault::State& st) : st_(st) {
    if (st_.change_owner.load() == std::this_thread::get_id()) return;
    lock_ = std::unique_lock(st_.change_mutex);
    st_.change_owner.store(std::this_thread::get_id());
  }
  ~ChangeGuard() {
    if (lock_.owns_lock()) st_.change_owner.store(std::thread::id{});
  }
  bool nested() const { return !lock_.owns_lock(); }

 private:
  const Vault::State& st_;
  std::unique_lock<std::mutex> lock_;
};

constexpr std::string_view kNestedChange =
    "Failed to write vault: a settings change is already running on this thread";

// What write() stores for `incoming`. Called with the change lock held, so `st.settings` is
// stable without the record lock.
AppSettings prepare(const Vault::State& st, AppSettings incoming) {
  AppSettings next = settings::normalize_settings(std::move(incoming));
  merge_secrets(next, st.settings);
  if (next.autonomy != st.settings.autonomy && next.autonomy_at <= st.settings.autonomy_at)
    next.autonomy_at = st.now_ms();
  return next;
}

}  // namespace

// Encrypts and writes a prepared record, then swaps it in. Change lock held by the caller.
static std::expected<AppSettings, std::string> store(const Vault& vault, Vault::State& st,
                                                     AppSettings next) {
  std::unique_lock lock(st.lock);
  // A vault written under a key that is not on disk could not be opened at the next start.
  if (!st.key_saved) {
    if (auto saved = save_key(st); !saved)
      return std::unexpected("Failed to write vault: the master key could not be saved: " +
                             saved.error());
    st.key_saved = true;
  }
  std::string text = settings::settings_to_json(next);
  std::string payload = encrypt(st.key, text);
  OPENSSL_cleanse(text.data(), text.size());
  if (auto written = util::write_atomic(st.enc_path, payload); !written)
    return std::unexpected("Failed to write vault: " + written.error());
  if (synced_changed(st.settings, next)) vault.raise_changed();
  st.settings = next;
  return next;
}

std::expected<AppSettings, std::string> Vault::write(AppSettings incoming) const {
  State& st = *state_;
  ChangeGuard guard(st);
  if (guard.nested()) return std::unexpected(std::string(kNestedChange));
  return store(*this, st, prepare(st, std::move(incoming)));
}

std::expected<AppSettings, std::string> Vault::update(const Change& change,
                                                      const Commit& commit) const {
  State& st = *state_;
  ChangeGuard guard(st);
  if (guard.nested()) return std::unexpected(std::string(kNestedChange));
  AppSettings before = read();
  auto wanted = change(settings::clone_settings(before));
  if (!wanted) return std::unexpected(wanted.error());
  AppSettings next = prepare(st, std::move(*wanted));
  if (commit) {
    if (auto committed = commit(before, next); !committed) return std::unexpected(committed.error());
  }
  auto stored = store(*this, st, commit ? settings::clone_settings(next) : std::move(next));
  if (!stored && commit) {
    if (auto undone = commit(next, before); !undone)
      util::logf("", "Einstellungen nach einem fehlgeschlagenen Schreiben nicht zurückgenommen: {}",
                 undone.error());
  }
  return stored;
}

void Vault::raise_changed() const {
  {
    std::lock_guard guard(state_->signal_mutex);
    state_->signal_pending = true;
  }
  state_->signal_cv.notify_one();
}

bool Vault::wait_changed(std::stop_token stop, std::chrono::milliseconds limit) const {
  std::unique_lock guard(state_->signal_mutex);
  bool woke = state_->signal_cv.wait_for(guard, stop, limit, [&] { return state_->signal_pending; });
  if (woke) state_->signal_pending = false;
  return woke;
}

const fs::path& Vault::path() const { return state_->enc_path; }

bool Vault::key_saved() const {
  std::shared_lock lock(state_->lock);
  return state_->key_saved;
}

const Key& Vault::key() const { return state_->key; }

const std::string& Vault::damage() const { return state_->damage; }

Vault open_vault() { return Vault::open(); }

AppSettings read_settings(const Vault& vault) { return vault.read(); }

std::expected<AppSettings, std::string> write_settings(const Vault& vault, AppSettings incoming) {
  return vault.write(std::move(incoming));
}

// ---- secrets ------------------------------------------------------------------------------

std::string mask_secret(std::string_view secret) {
  if (secret.empty()) return {};
  if (settings::text::char_count(secret) < 8) return std::string(kMask);
  return std::string(kMask) + settings::text::last_chars(secret, 4);
}

std::string merge_secret(std::string_view incoming, std::string_view stored) {
  if (incoming.starts_with(kMask)) return std::string(stored);
  return std::string(settings::text::trim(incoming));
}

AppSettings masked_settings(const AppSettings& in) {
  AppSettings out = settings::clone_settings(in);
  for (auto* s : {&out.api_keys.openrouter, &out.api_keys.openai, &out.api_keys.anthropic,
                  &out.api_keys.gemini, &out.api_keys.xai, &out.api_keys.cerebras,
                  &out.api_keys.mistral, &out.api_keys.github, &out.api_keys.higgsfield,
                  &out.connectors.mail_password, &out.connectors.calendar_password}) {
    *s = mask_secret(*s);
  }
  return out;
}

const std::array<std::string_view, 64>& synced_keys() {
  static constexpr std::array<std::string_view, 64> kKeys = {
      "routing_mode", "chat_effort", "auto_model_updates", "free_model", "auto_failover",
      "auto_model", "temperature", "max_tokens", "paid_enabled", "paid_provider", "paid_model",
      "paid_budget_usd", "paid_daily_budget_usd", "pricey_usd_per_m", "pricey_tokens_per_m",
      "ai_source", "model_source", "model_policy", "mesh_use", "mesh_verified_only",
      "session_budget_usd", "openrouter_cheapest", "openrouter_max_price_factor",
      "openrouter_ignore", "openrouter_order", "reasoning_effort", "history_token_budget",
      "history_max_messages", "free_providers_off", "system_prompt", "max_steps",
      "task_token_limit", "command_timeout_secs", "verification_cycles", "review_count",
      "answer_style", "auto_install", "preferred_model", "memory_upkeep_days", "research_sources",
      "subagents_max", "subagent_model", "realtime_voice", "advisor_mode", "advisor_max_calls",
      "swarm_enabled", "swarm_max_workers", "swarm_worker_model", "commit_coauthor",
      "desktop_mascot", "desktop_effects", "zorv_visible", "autonomy", "free_external_actions",
      "trust_prompt_projects", "user_name", "notifications", "language", "ui_theme",
      "chat_context_bar", "away_summary", "away_minutes", "side_input", "next_suggestions"};
  return kKeys;
}

bool synced_changed(const AppSettings& before, const AppSettings& after) {
  nlohmann::json a = settings::serialize_settings(before);
  nlohmann::json b = settings::serialize_settings(after);
  for (auto key : synced_keys()) {
    std::string k(key);
    auto ia = a.find(k);
    auto ib = b.find(k);
    bool in_a = ia != a.end(), in_b = ib != b.end();
    if (in_a != in_b) return true;
    if (in_a && *ia != *ib) return true;
  }
  return false;
}

}  // namespace velk::vault
