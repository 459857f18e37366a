#include "net/endpoints.hpp"

#include "net/http_client.hpp"
#include "util/log.hpp"

#include <cstdlib>
#include <map>
#include <mutex>
#include <set>

namespace velk::net::endpoints {

namespace {

struct Builtin {
  std::string_view name;
  std::string_view address;
};

// Public hosts of the services; paths are added by the callers.
constexpr Builtin kBuiltins[] = {
    {"openrouter", "https://openrouter.ai"},
    {"openai", "https://api.openai.com"},
    {"gemini", "https://generativelanguage.googleapis.com"},
    {"xai", "https://api.x.ai"},
    {"cerebras", "https://api.cerebras.ai"},
    {"mistral", "https://api.mistral.ai"},
    {"github", "https://models.github.ai"},
    {"anthropic", "https://api.anthropic.com"},
    {"ollama", "http://localhost:11434"},
    {"cloud", "https://velk.app"},
    // The local model server's model library (list page /library, tags pages /library/<name>/tags).
    {"ollama-library", "https://ollama.com"},
    // Where the local model server's Linux release archives are published.
    {"ollama-download", "https://github.com"},
    {"github_mcp", "https://api.githubcopilot.com"},
    // Downloads of the sandbox tool sets (fetched inside the sandbox).
    {"zorvo_releases", "https://github.com/zorvo-app"},
    {"wp_cli_releases", "https://github.com/wp-cli/wp-cli/releases/download"},
    {"python_downloads", "https://www.python.org"},
    {"nodesource", "https://deb.nodesource.com"},
    // The maker's cloud (VELK_CLOUD_URL comes first where the cloud is asked) and GitHub's web,
    // contents API and raw-file hosts, from which skills are fetched.
    {"github_web", "https://github.com"},
    {"github_api", "https://api.github.com"},
    {"github_raw", "https://raw.githubusercontent.com"},
    {"web_search", "https://html.duckduckgo.com"},  // the HTML search page the agent's search opens
    // The signed prebuilt sandbox images (<base>/<revision>/manifest.json) and the Ubuntu base
    // root file system the local build starts from.
    {"sandbox_images", "https://velk.app/sandbox"},
    {"ubuntu_images", "https://cdimage.ubuntu.com"},
    // The program's own releases: <base>/latest.json names the newest and its signed package.
    {"updates", "https://velk.app/updates"},
    // Image and video generation with the user's own key.
    {"higgsfield", "https://platform.higgsfield.ai"},
    // The model hub that serves the GGUF parts of large mesh models.
    {"model_hub", "https://huggingface.co"},
};

std::mutex& mutex() {
  static std::mutex m;
  return m;
}
std::map<std::string, std::string, std::less<>>& overrides() {
  static std::map<std::string, std::string, std::less<>> m;
  return m;
}

std::string strip_slash(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

std::string env_name(std::string_view name) {
  std::string out = "VELK_ENDPOINT_";
  for (char c : name) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c == '-' || c == '.') c = '_';
    out.push_back(c);
  }
  return out;
}

bool usable(std::string_view name, const std::string& address) {
  if (is_private_channel(address)) return true;
  static std::mutex warned_mutex;
  static std::set<std::string, std::less<>> warned;
  std::lock_guard lock(warned_mutex);
  if (warned.insert(std::string(name)).second)
    util::logf("NET", "Adresse für {} ignoriert (weder https noch loopback): {}", name, address);
  return false;
}

}  // namespace

std::string builtin(std::string_view name) {
  for (const auto& b : kBuiltins)
    if (b.name == name) return std::string(b.address);
  return {};
}

std::string base(std::string_view name) {
  if (const char* env = std::getenv(env_name(name).c_str()); env && *env) {
    std::string value = strip_slash(env);
    if (usable(name, value)) return value;
  }
  {
    std::lock_guard lock(mutex());
    auto it = overrides().find(name);
    if (it != overrides().end()) {
      std::string value = it->second;
      if (usable(name, value)) return value;
    }
  }
  return builtin(name);
}

std::string cloud_base() {
  if (const char* env = std::getenv("VELK_CLOUD_URL"); env && *env && is_private_channel(env)) return strip_slash(env);
  return base("cloud");
}

void set_override(std::string_view name, std::string address) {
  std::lock_guard lock(mutex());
  overrides()[std::string(name)] = strip_slash(std::move(address));
}

void clear_override(std::string_view name) {
  std::lock_guard lock(mutex());
  if (auto it = overrides().find(name); it != overrides().end()) overrides().erase(it);
}

void clear_overrides() {
  std::lock_guard lock(mutex());
  overrides().clear();
}

std::optional<std::string> current_override(std::string_view name) {
  std::lock_guard lock(mutex());
  auto it = overrides().find(name);
  if (it == overrides().end()) return std::nullopt;
  return it->second;
}

ScopedOverride::ScopedOverride(std::string name, std::string address)
    : name_(std::move(name)), previous_(current_override(name_)) {
  set_override(name_, std::move(address));
}

ScopedOverride::~ScopedOverride() {
  if (previous_) {
    set_override(name_, *previous_);
  } else {
    clear_override(name_);
  }
}

}  // namespace velk::net::endpoints
