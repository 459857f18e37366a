#include "core/file_exchange.hpp"

#include "core/app_state.hpp"
#include "i18n/i18n.hpp"
#include "vault/vault.hpp"

namespace velk::core {

std::expected<void, std::string> ensure_file_exchange(const AppState& state) {
  if (vault::read_settings(state.vault).desktop_file_exchange) return {};
  return std::unexpected(i18n::message("file_exchange_off"));
}

std::expected<std::string, std::string> check_file_name(std::string_view path) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!path.empty() && blank(path.front())) path.remove_prefix(1);
  while (!path.empty() && blank(path.back())) path.remove_suffix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path == kSandboxHome) return std::string(path);
  const std::string home_slash = std::string(kSandboxHome) + "/";
  bool ok = path.size() > home_slash.size() && path.starts_with(home_slash);
  for (std::size_t start = 0; ok && start <= path.size();) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (part == "." || part == "..") ok = false;
    start = end + 1;
  }
  if (!ok) return std::unexpected(i18n::message("invalid_filename"));
  return std::string(path);
}

}  // namespace velk::core
