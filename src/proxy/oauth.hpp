#pragma once
// The OpenRouter sign-in (OAuth with a PKCE proof key, S256). begin_sign_in makes a verifier and a
// random `state`, keeps both (in the pending slot and in `oauth_verifier.txt`) and builds the
// address of OpenRouter's sign-in page, whose callback is `/oauth/callback?state=<state>` on the
// local API server. The callback accepts only that state: a callback without it, with another one,
// or a second time (the verifier is used up) is refused and nothing is stored. On success the code
// and the verifier are exchanged for a key at OpenRouter, the key goes into the client's
// configuration and the vault, the window is told ("llm-event" {"kind": "connected"}), and the
// browser gets a small page in the user's language.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "llm_client/client.hpp"
#include "vault/vault.hpp"

namespace velk::proxy {

inline constexpr std::string_view kVerifierFileName = "oauth_verifier.txt";

struct PendingSignIn {
  std::string verifier;
  std::string state;
};

// The pending sign-in of the running program, shared by the start command and the callback.
struct OAuthSlot {
  struct Shared {
    std::mutex mutex;
    std::optional<PendingSignIn> pending;
  };
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();
};

// 64 characters drawn uniformly from the 66 unreserved characters of RFC 7636.
std::string make_verifier();
// base64url (no padding) of SHA-256 of the verifier: 43 characters.
std::string code_challenge(std::string_view verifier);

// Starts a sign-in: a new verifier and state replace any earlier ones (slot and file); answers
// the sign-in page's address. A file that cannot be written is ignored (the slot still works).
std::string begin_sign_in(const OAuthSlot& slot, const std::filesystem::path& data_dir, std::uint16_t port);

struct CallbackContext {
  vault::Vault vault;
  llm_client::ModelClient client;
  OAuthSlot slot;
  std::filesystem::path data_dir;
};

struct CallbackQuery {
  std::optional<std::string> code;
  std::optional<std::string> error;
  std::optional<std::string> state;
};

// Handles one callback and answers the page (always with status 200).
std::string oauth_callback(const CallbackContext& context, const CallbackQuery& query);

// The page: green title and a self-closing window on success, red title otherwise. Title and
// detail are inserted as they are; callers escape what comes from outside.
std::string oauth_page(bool success, std::string_view title, std::string_view detail);
// "&" -> "&amp;", "<" -> "&lt;", ">" -> "&gt;".
std::string escape_html(std::string_view text);

}  // namespace velk::proxy
