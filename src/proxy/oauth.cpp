/*
 * Carries a sign-in from its address to the stored key. begin_sign_in leaves a verifier and state
 * in the slot and in a file; oauth_callback later takes them back under the slot's lock, slot
 * first and file second, and trades code and verifier for a key over the network with no lock
 * held. The key then goes to the running configuration, to the vault and, as an event without the
 * key, to the window. Each way out of the callback is a finished HTML page.
 */
#include "proxy/oauth.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <fstream>
#include <iterator>
#include <system_error>

#include "events/events.hpp"
#include "helpers/unicode.hpp"
#include "llm_client/messages.hpp"
#include "llm_client/texts.hpp"
#include "net/endpoints.hpp"
#include "net/http_client.hpp"
#include "proxy/status.hpp"
#include "proxy/texts.hpp"
#include "settings/hooks.hpp"
#include "util/atomic_write.hpp"
#include "util/log.hpp"

namespace velk::proxy {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kUnreserved = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~";

// Two digits per byte, so 16 bytes give 32 characters. Empty when the random source fails;
// oauth_callback refuses an empty state, so such a sign-in cannot complete.
std::string random_hex(std::size_t bytes) {
  std::string raw(bytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes)) != 1) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : raw) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  OPENSSL_cleanse(raw.data(), raw.size());
  return out;
}

std::string base64url(const unsigned char* data, std::size_t size) {
  // Four characters for each three bytes begun, plus one for the NUL that EVP_EncodeBlock writes.
  // A 32-byte digest needs 4 * 11 + 1 = 45; n is then 44, and dropping one "=" leaves 43.
  std::string out(4 * ((size + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
  out.resize(static_cast<std::size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

// The time taken does not tell where the texts differ. Sizes are compared first because
// CRYPTO_memcmp reads a.size() bytes from both.
bool same_text(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The first line is the verifier, the rest the state, both trimmed so that a line end added to the
// file does no harm. A file without a line break gives an empty state, which the callback refuses.
std::optional<PendingSignIn> read_pending_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text{std::istreambuf_iterator<char>(in), {}};
  auto line_end = text.find('\n');
  PendingSignIn p;
  p.verifier = std::string(helpers::trim(std::string_view(text).substr(0, line_end)));
  if (line_end != std::string::npos) p.state = std::string(helpers::trim(std::string_view(text).substr(line_end + 1)));
  return p;
}

std::string page(bool success, std::string_view title_key, std::string_view detail) {
  return oauth_page(success, text(title_key), detail);
}

// Some sign-in pages append "?code=" to a callback address that already has a query; the state
// then reads "<state>?code=<code>".
void split_glued_code(CallbackQuery& q) {
  // A code sent as its own parameter wins; the state is then left as it came.
  if (!q.state || q.code) return;
  auto at = q.state->find("?code=");
  if (at == std::string::npos) return;
  // "abc?code=xyz" becomes code "xyz" and state "abc". The code is copied out before the state is
  // cut, and 6 is the length of "?code=".
  q.code = q.state->substr(at + 6);
  q.state->resize(at);
}

}  // namespace

std::string make_verifier() {
  std::string out;
  out.reserve(64);
  // Bytes at or above 198 (= 3 * 66) are drawn again, so every character is equally likely.
  while (out.size() < 64) {
    unsigned char buf[96];
    // On failure the caller gets an empty verifier, not a short or predictable one.
    if (RAND_bytes(buf, sizeof buf) != 1) return {};
    for (unsigned char b : buf) {
      if (b >= 198) continue;
      // Bytes 65, 131 and 197 all give "~": each character has exactly three bytes. Without the
      // redraw, 198 to 255 would favour the first 58 characters.
      out += kUnreserved[b % 66];
      // About 74 of 96 bytes pass the test above, so one round is usually enough and the surplus
      // is dropped.
      if (out.size() == 64) break;
    }
    OPENSSL_cleanse(buf, sizeof buf);
  }
  return out;
}

std::string code_challenge(std::string_view verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  // The hash covers the verifier's characters as they stand, the same text that is later sent as
  // code_verifier.
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  return base64url(digest, sizeof digest);
}

std::string begin_sign_in(const OAuthSlot& slot, const fs::path& data_dir, std::uint16_t port) {
  PendingSignIn pending{make_verifier(), random_hex(16)};
  const std::string challenge = code_challenge(pending.verifier);
  // The callback address is percent-encoded with its "?state=", so the state stays inside
  // callback_url instead of becoming a parameter of the sign-in page. State and challenge use
  // URL-safe characters and need no encoding.
  std::string address = fmt::format(
      "{}/auth?callback_url=http%3A%2F%2Flocalhost%3A{}%2Foauth%2Fcallback%3Fstate%3D{}&code_challenge={}"
      "&code_challenge_method=S256",
      net::endpoints::base("openrouter"), port, pending.state, challenge);
  // The file lets a sign-in finish after a restart; it is the user's alone (0600).
  if (auto written = util::write_atomic(data_dir / kVerifierFileName, pending.verifier + "\n" + pending.state); !written)
    util::logf("OAUTH", "Anmeldedaten nicht gespeichert: {}", written.error());
  {
    std::lock_guard lock(slot.shared->mutex);
    // Moved last, since the address and the file's text are built from it above.
    slot.shared->pending = std::move(pending);
  }
  return address;
}

std::string escape_html(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // One pass over the input, so the "&" of an inserted entity is not escaped again. Quotes stay,
  // which suits text between tags but not attribute values.
  for (char c : text) {
    if (c == '&') {
      out += "&amp;";
    } else if (c == '<') {
      out += "&lt;";
    } else if (c == '>') {
      out += "&gt;";
    } else {
      out += c;
    }
  }
  return out;
}

std::string oauth_page(bool success, std::string_view title, std::string_view detail) {
  // Doubled braces are literal CSS braces to fmt. The fields are filled in order: language, title
  // colour, title, detail, closing script.
  return fmt::format(
      "<!doctype html><html lang=\"{}\"><head><meta charset=\"utf-8\"><title>VELK</title>\n"
      "<style>body{{margin:0;height:100vh;display:flex;align-items:center;justify-content:center;"
      "background:#000;color:#f5f5f7;font-family:system-ui,sans-serif}}\n"
      ".c{{max-width:420px;text-align:center}}h1{{font-size:20px;font-weight:500;color:{}}}"
      "p{{color:#9aa0a6;font-size:14px;line-height:1.6}}</style></head>\n"
      "<body><div class=\"c\"><h1>{}</h1><p>{}</p></div>{}</body></html>",
      llm_client::ui_language(), success ? "#81c995" : "#f28b82", title, detail,
      success ? "<script>setTimeout(()=>window.close(),2500)</script>" : "");
}

std::string oauth_callback(const CallbackContext& ctx, const CallbackQuery& raw) {
  CallbackQuery q = raw;
  split_glued_code(q);
  // This and the next return come before the slot is touched, so the pending sign-in survives
  // them.
  if (q.error) return page(false, "oauth_cancelled", escape_html(*q.error));
  if (!q.code) return page(false, "oauth_missing_code", text("oauth_no_code"));

  // Only the answer to the sign-in started here may use its verifier; another answer leaves it
  // in place, so it cannot spoil the real one. The first accepted answer uses it up.
  const fs::path file = ctx.data_dir / kVerifierFileName;
  std::string verifier;
  bool refused = false;
  {
    // Held from the look-up to the removal, so two answers arriving together cannot both take the
    // verifier.
    std::lock_guard lock(ctx.slot.shared->mutex);
    std::optional<PendingSignIn> pending = ctx.slot.shared->pending;
    // The slot is empty after a restart; the file then stands in for it.
    if (!pending) pending = read_pending_file(file);
    if (pending) {
      if (!q.state || pending->state.empty() || !same_text(*q.state, pending->state)) {
        refused = true;
      } else {
        verifier = pending->verifier;
        ctx.slot.shared->pending.reset();
        std::error_code ec;
        fs::remove(file, ec);
      }
    }
  }
  if (refused) {
    util::log("OAUTH", "Rückmeldung ohne passenden state abgewiesen");
    return page(false, "oauth_refused", text("oauth_bad_state"));
  }
  // Nothing was pending in slot or file, as when the same answer comes twice.
  if (verifier.empty()) return page(false, "oauth_exchange_failed", text("oauth_no_code"));

  nlohmann::json body = {{"code", *q.code}, {"code_verifier", verifier}, {"code_challenge_method", "S256"}};
  const llm_client::HttpSettings http = ctx.client.http();
  net::Limits limits;
  limits.connect = http.connect;
  limits.total = http.total;
  limits.max_body = http.max_body;
  auto res = net::fetch(net::json_post(net::endpoints::base("openrouter") + "/api/v1/auth/keys", body), limits);
  OPENSSL_cleanse(verifier.data(), verifier.size());
  if (!res) return page(false, "oauth_network", escape_html(res.error().message));

  std::string key;
  // Parsing without exceptions: text that is not JSON gives a discarded value, for which is_object
  // is false.
  auto answer = nlohmann::json::parse(res->body, nullptr, false);
  if (res->status >= 200 && res->status <= 299 && answer.is_object()) {
    if (auto it = answer.find("key"); it != answer.end() && it->is_string()) key = it->get<std::string>();
  }
  // Covers a status outside 2xx, an answer that is not a JSON object, and a missing, non-text or
  // empty "key". The body is cut before it is escaped, so the cut cannot split an entity such as
  // "&lt;".
  if (key.empty()) {
    return page(false, "oauth_exchange_failed",
                "Status " + net::status_text(res->status) + ": " +
                    escape_html(llm_client::truncate_chars(res->body, 300)));
  }

  util::logf("OAUTH", "OpenRouter-Key erhalten ({})", mask_key(key));
  {
    auto& config = ctx.client.state().config;
    std::unique_lock lock(config.mutex);
    config.value.openrouter_key = key;
    config.value.api_keys["openrouter"] = key;
    // The paid route takes the key over only when it already runs through OpenRouter; another
    // provider keeps its own.
    if (config.value.paid_provider == "openrouter") {
      config.value.paid_key = key;
      config.value.paid_api_key = key;
    }
  }
  auto stored = ctx.vault.update(
      [&](settings::AppSettings current) -> std::expected<settings::AppSettings, std::string> {
        current.api_keys.openrouter = key;
        return current;
      },
      &settings::apply_settings);
  // A failed store is logged and no more: the running configuration already holds the key, so the
  // page still reports success.
  if (!stored) util::logf("OAUTH", "Vault-Speichern fehlgeschlagen: {}", stored.error());
  events::emit("llm-event", nlohmann::json{{"kind", "connected"}});
  return page(true, "oauth_connected", text("oauth_connected_text"));
}

}  // namespace velk::proxy
