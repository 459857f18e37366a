/*
 * Looks up the interface texts of the sign-in and key checks in a table fixed at compile time. A
 * key selects a row, and the position of the language code in kLanguages selects the column of
 * that row. Both lists therefore have to keep the same order. The lookups change no shared state;
 * the one outside input is the interface language, which text() asks llm_client for at each call.
 */
#include "proxy/texts.hpp"

#include <array>

#include "llm_client/texts.hpp"

namespace velk::proxy {
namespace {

// Languages in the order de, en, es, fr, it, zh.
struct Row {
  std::string_view key;
  // One text for each entry of kLanguages, in its order. A row written with fewer than six texts
  // still compiles; the rest are empty views, and text_in returns such a gap as an empty string
  // without going to English.
  std::array<std::string_view, 6> texts;
};

constexpr Row kRows[] = {
    {"oauth_cancelled",
     {"Anmeldung abgebrochen", "Sign-in cancelled", "Inicio de sesión cancelado", "Connexion annulée",
      "Accesso annullato", "登录已取消"}},
    {"oauth_missing_code",
     {"Code fehlt", "Code missing", "Falta el código", "Code manquant", "Codice mancante", "缺少代码"}},
    {"oauth_no_code",
     {"OpenRouter hat keinen Autorisierungscode geliefert.", "OpenRouter did not return an authorization code.",
      "OpenRouter no devolvió ningún código de autorización.", "OpenRouter n’a pas renvoyé de code d’autorisation.",
      "OpenRouter non ha restituito un codice di autorizzazione.", "OpenRouter 没有返回授权代码。"}},
    {"oauth_network",
     {"Netzwerkfehler", "Network error", "Error de red", "Erreur réseau", "Errore di rete", "网络错误"}},
    {"oauth_exchange_failed",
     {"Schlüsselaustausch fehlgeschlagen", "Key exchange failed", "El intercambio de claves falló",
      "Échec de l’échange de clé", "Scambio della chiave non riuscito", "密钥交换失败"}},
    {"oauth_connected",
     {"OpenRouter verbunden", "OpenRouter connected", "OpenRouter conectado", "OpenRouter connecté",
      "OpenRouter connesso", "OpenRouter 已连接"}},
    {"oauth_connected_text",
     {"Der Schlüssel ist verschlüsselt in VELK gespeichert. Dieses Fenster schließt sich gleich.",
      "The key is stored encrypted in VELK. This window will close in a moment.",
      "La clave se guardó cifrada en VELK. Esta ventana se cerrará en un momento.",
      "La clé est stockée chiffrée dans VELK. Cette fenêtre va se fermer.",
      "La chiave è salvata cifrata in VELK. Questa finestra si chiuderà tra poco.",
      "密钥已加密保存在 VELK 中。此窗口即将关闭。"}},
    {"oauth_refused",
     {"Anmeldung abgelehnt", "Sign-in refused", "Inicio de sesión rechazado", "Connexion refusée",
      "Accesso rifiutato", "登录被拒绝"}},
    {"oauth_bad_state",
     {"Diese Antwort gehört zu keiner in VELK gestarteten Anmeldung. Starte die Anmeldung in den Einstellungen neu.",
      "This answer does not belong to a sign-in started in VELK. Start the sign-in again from the settings.",
      "Esta respuesta no pertenece a ningún inicio de sesión iniciado en VELK. Vuelve a iniciarlo desde los ajustes.",
      "Cette réponse n’appartient à aucune connexion lancée dans VELK. Relancez la connexion depuis les paramètres.",
      "Questa risposta non appartiene a un accesso avviato in VELK. Riavvia l’accesso dalle impostazioni.",
      "此响应不属于在 VELK 中发起的登录。请在设置中重新开始登录。"}},
    {"key_valid",
     {"Der OpenRouter-Key ist gültig.", "The OpenRouter key is valid.", "La clave de OpenRouter es válida.",
      "La clé OpenRouter est valide.", "La chiave OpenRouter è valida.", "OpenRouter 密钥有效。"}},
    {"provider_key_valid",
     {"Der Anbieter hat den Schlüssel angenommen.", "The provider accepted the key.",
      "El proveedor aceptó la clave.", "Le fournisseur a accepté la clé.", "Il fornitore ha accettato la chiave.",
      "提供商已接受该密钥。"}},
};

// The index in this list is the index into Row::texts, so a new language needs its code here, a
// larger array size in both places and a text at the same position in each row.
constexpr std::array<std::string_view, 6> kLanguages = {"de", "en", "es", "fr", "it", "zh"};

}  // namespace

// With "oauth_network" and "fr" the language is found at index 3, which gives "Erreur réseau".
// Codes are compared exactly, so "FR" or "fr-CH" matches no entry.
std::string text_in(std::string_view key, std::string_view language) {
  for (const Row& row : kRows) {
    if (row.key != key) continue;
    for (std::size_t i = 0; i < kLanguages.size(); ++i)
      if (kLanguages[i] == language) return std::string(row.texts[i]);
    // Index 1 is "en" in kLanguages; moving English to another column means changing this number
    // too.
    return std::string(row.texts[1]);
  }
  return std::string(key);
}

std::string text(std::string_view key) { return text_in(key, llm_client::ui_language()); }

}  // namespace velk::proxy
