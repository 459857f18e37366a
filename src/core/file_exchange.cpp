#include "core/file_exchange.hpp"

#include "core/app_state.hpp"
#include "i18n/i18n.hpp"
#include "sandbox/files.hpp"
#include "vault/vault.hpp"

namespace velk::core {

std::expected<void, std::string> ensure_file_exchange(const AppState& state) {
  if (vault::read_settings(state.vault).desktop_file_exchange) return {};
  return std::unexpected(i18n::message("file_exchange_off"));
}

std::expected<std::string, std::string> check_file_name(std::string_view path) {
  // One rule for every sandbox path the window hands in, the one the sandbox's own upload applies.
  return sandbox::check_sandbox_folder(path);
}

}  // namespace velk::core
