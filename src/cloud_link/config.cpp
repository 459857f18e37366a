/*
 * Reads and writes the cloud configuration and derives from it the addresses, request headers and
 * status record of the cloud link. load_config takes the file member by member and unseals the
 * token into memory; it calls save_config itself when the file still holds a plain token.
 * save_config writes what config_text builds, and that text carries the token only in sealed form.
 * The one piece of state kept here is the mutex around saving: addresses are worked out afresh on
 * each call, and the throttle clock belongs to the caller.
 */
#include "cloud_link/config.hpp"


#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include "cloud_link/sealed_token.hpp"
#include "helpers/unicode.hpp"
#include "json/json.hpp"
#include "settings/text_util.hpp"
#include "events/damage.hpp"
#include "util/atomic_write.hpp"
#include "util/keep_copy.hpp"
#include "util/log.hpp"
#include "util/version.hpp"
#include "platform/random_token.hpp"

namespace velk::cloud_link {
namespace {

// Lets a path with its own leading "/" be appended without doubling it. A string of slashes alone
// ends up empty.
std::string strip_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// Gives nullopt when the file does not open, fails while being read or is not valid UTF-8. An
// empty file still gives a value, the empty string, and load_config uses that difference to choose
// its report.
std::optional<std::string> read_text_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  std::string s = text.str();
  if (!settings::text::valid_utf8(s)) return std::nullopt;
  return s;
}

// Reads one member; a member of the wrong type keeps `out` at `fallback` and is named in `bad`.
template <class T, class Check>
void member(const nlohmann::json& object, const char* key, T& out, const T& fallback, Check is_type,
            std::string& bad) {
  // A missing member is normal and stays out of `bad`; only a wrong type is reported.
  auto it = object.find(key);
  if (it == object.end()) {
    out = fallback;
    return;
  }
  if (!is_type(*it)) {
    out = fallback;
    bad += bad.empty() ? key : std::string(", ") + key;
    return;
  }
  // The type check has to come first: get() throws for a string or boolean of another type, and
  // would turn a negative number into a huge unsigned one without complaint.
  out = it->template get<T>();
}

// One mutex for the whole process, so saves run one after another even for different folders.
std::mutex& save_mutex() {
  static std::mutex m;
  return m;
}

}  // namespace

CloudConfig default_config() {
  CloudConfig c;
  // The struct itself starts with sync_home off, so only this function turns it on.
  c.sync_home = true;
  return c;
}

std::string new_uuid() { return platform::uuid_v4(); }

CloudConfig load_config(const ConfigFile& file) {
  CloudConfig c = default_config();
  const auto path = file.dir / kConfigFile;
  auto text = read_text_file(path);
  std::optional<nlohmann::json> object;
  if (text) {
    // The strict reader first; a file it refuses (a key given twice, say) still keeps what can be
    // read, so a damaged member never costs the login.
    if (auto strict = json::parse(*text); strict && strict->is_object()) {
      object = std::move(*strict);
    } else {
      // The last argument turns exceptions off: broken text comes back as a discarded value and
      // load_config can go on to the defaults.
      auto lenient = nlohmann::json::parse(*text, nullptr, false);
      if (!lenient.is_discarded() && lenient.is_object()) object = std::move(lenient);
    }
  }
  if (object) {
    std::string bad;
    auto is_string = [](const nlohmann::json& v) { return v.is_string(); };
    auto is_bool = [](const nlohmann::json& v) { return v.is_boolean(); };
    // The parser keeps -1 as a signed number and 2.0 as a float, so both fail this test and the
    // epoch falls back to 0.
    auto is_u64 = [](const nlohmann::json& v) { return v.is_number_unsigned(); };
    member(*object, "server", c.server, std::string(), is_string, bad);
    member(*object, "token", c.token, std::string(), is_string, bad);
    member(*object, "token_sealed", c.token_sealed, std::string(), is_string, bad);
    member(*object, "email", c.email, std::string(), is_string, bad);
    member(*object, "enabled", c.enabled, false, is_bool, bad);
    // The fallback here is false, unlike default_config: {"enabled": true} loads with sync_home
    // off, while a file without a readable object keeps it on.
    member(*object, "sync_home", c.sync_home, false, is_bool, bad);
    member(*object, "device", c.device, std::string(), is_string, bad);
    member(*object, "plan", c.plan, std::string(), is_string, bad);
    member(*object, "epoch", c.epoch, std::uint64_t{0}, is_u64, bad);
    if (!bad.empty()) util::logf("CLOUD", "cloud.json: ungültige Werte durch Standardwerte ersetzt: {}", bad);
  } else if (text) {
    util::log("CLOUD", "cloud.json ist kein gültiges Objekt: Standardwerte");
  }
  if (!object) {
    // The next save writes the defaults over a file that did not read (not text, no object): it
    // is kept first, and the window says the cloud settings were not read.
    // An emptied file is told too: it signs the user out, which nobody should find out by chance.
    if (auto bytes = util::read_file_bytes(path)) {
      // Stays empty for an emptied file, which has nothing to keep, and when the copy could not be
      // made; the report then carries an empty path.
      std::optional<std::filesystem::path> copy;
      if (!bytes->empty())
        if (auto kept = util::keep_copy(path.string() + ".damaged", *bytes)) copy = *kept;
      events::report_damaged({"cloud_link", path, copy.value_or(std::filesystem::path()),
                              bytes->empty() ? "empty" : text ? "no JSON object" : "not text (no valid UTF-8)"});
    }
  }
  // A new id is only in memory at this point. Unless the plain token below causes a save, the
  // caller has to save, or the next load makes a different id.
  if (c.device.empty()) c.device = new_uuid();
  // The sealed token wins over a plain one in the same file. If it cannot be unsealed, both token
  // fields end up empty and the user is signed out, but every other member stays.
  if (!c.token_sealed.empty()) {
    auto token = unseal_token(c.token_sealed, file.protection);
    c.token = token.value_or(std::string());
    if (!token) c.token_sealed.clear();
  } else if (!c.token.empty()) {
    save_config(file, c);
  }
  return c;
}

std::string config_text(const CloudConfig& config, const platform::ProtectionScope& protection) {
  // The seal is made anew from the token in memory; config.token_sealed is not consulted. Clearing
  // config.token is therefore enough to remove the login from the file.
  std::string sealed;
  if (!config.token.empty()) {
    if (auto s = seal_token(config.token, protection)) sealed = *s;
  }
  json::OrderedJson o;
  o["server"] = config.server;
  o["token"] = "";
  o["token_sealed"] = sealed;
  o["email"] = config.email;
  o["enabled"] = config.enabled;
  o["sync_home"] = config.sync_home;
  o["device"] = config.device;
  o["plan"] = config.plan;
  o["epoch"] = config.epoch;
  return json::dump_pretty(o);
}

void save_config(const ConfigFile& file, const CloudConfig& config) {
  // Held until the write is over, so two saves cannot overlap on the same file.
  std::lock_guard lock(save_mutex());
  std::error_code ec;
  std::filesystem::create_directories(file.dir, ec);
  (void)util::write_atomic(file.dir / kConfigFile, config_text(config, file.protection));
}

std::string cloud_url(const CloudConfig& config) {
  // A value that is not UTF-8 is passed over like an empty one. The address ends up in the status
  // record, and dumping invalid UTF-8 as JSON throws.
  if (const char* env = std::getenv("VELK_CLOUD_URL"); env && *env && settings::text::valid_utf8(env))
    return strip_slashes(env);
  if (!config.server.empty()) return strip_slashes(config.server);
  return strip_slashes(std::string(kDefaultCloud));
}

std::string ws_url(std::string_view base, std::string_view path) {
  std::string b = strip_slashes(std::string(base));
  if (b.starts_with("https://")) {
    b = "wss://" + b.substr(8);
  } else if (b.starts_with("http://")) {
    b = "ws://" + b.substr(7);
  }
  return b + std::string(path);
}

net::Headers default_headers() {
  // Presence alone decides; the value is not looked at.
  const bool headless = std::getenv("VELK_HEADLESS_TOKEN") != nullptr;
  return {{"x-velk-app", headless ? "headless" : "desktop"},
          {"x-velk-version", std::string(util::version())},
          {"x-velk-proto", "1"}};
}

std::string device_name() {
  for (const char* name : {"COMPUTERNAME", "HOSTNAME"}) {
    if (const char* v = std::getenv(name); v && settings::text::valid_utf8(v)) return v;
  }
  return "PC";
}

bool secure_base(std::string_view base) { return net::is_private_channel(base); }

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::int64_t unix_now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool throttle_elapsed(std::atomic<std::int64_t>& clock, std::int64_t seconds, std::int64_t now) {
  if (now - clock.load() < seconds) return false;
  // Several callers can pass the check above together; the exchange picks one. With the clock at
  // 1000, 60 seconds and two callers at 1060, the first gets 1000 back and passes, the second gets
  // 1060 and is refused.
  const std::int64_t before = clock.exchange(now);
  return before <= now - seconds;
}

bool throttle_elapsed(std::atomic<std::int64_t>& clock, std::int64_t seconds) {
  return throttle_elapsed(clock, seconds, unix_now());
}

bool has_own_keys(const settings::ApiKeys& k) {
  for (const std::string* key : {&k.openrouter, &k.openai, &k.anthropic, &k.gemini, &k.xai, &k.cerebras, &k.mistral,
                                 &k.github})
    if (!helpers::trim(*key).empty()) return true;
  return false;
}

CloudStatus initial_status(const CloudConfig& config) {
  CloudStatus s;
  s.server = cloud_url(config);
  // Only the unsealed token counts, so a login whose seal did not open shows as signed out.
  s.logged_in = !config.token.empty();
  s.email = config.email;
  s.plan = config.plan.empty() ? "free" : config.plan;
  s.enabled = config.enabled;
  s.sync_home = config.sync_home;
  return s;
}

nlohmann::ordered_json status_record(const CloudStatus& s) {
  nlohmann::ordered_json o;
  o["server"] = s.server;
  o["logged_in"] = s.logged_in;
  o["email"] = s.email;
  o["plan"] = s.plan;
  o["enabled"] = s.enabled;
  o["sync_home"] = s.sync_home;
  o["connected"] = s.connected;
  o["leader"] = s.leader;
  o["syncing"] = s.syncing;
  // An absent value is written as null, so the record has the same keys in every state.
  o["sync_progress"] = s.sync_progress ? nlohmann::ordered_json(*s.sync_progress) : nlohmann::ordered_json();
  o["last_sync"] = s.last_sync ? nlohmann::ordered_json(*s.last_sync) : nlohmann::ordered_json();
  o["last_error"] = s.last_error;
  o["waiting_for_cloud"] = s.waiting_for_cloud;
  o["telegram_linked"] = s.telegram_linked;
  o["telegram_available"] = s.telegram_available;
  o["whatsapp_available"] = s.whatsapp_available;
  o["whatsapp_linked"] = s.whatsapp_linked;
  o["phones"] = s.phones;
  o["no_cloud"] = s.no_cloud;
  o["login_code"] = s.login_code ? nlohmann::ordered_json(*s.login_code) : nlohmann::ordered_json();
  o["update_required"] = s.update_required;
  return o;
}

}  // namespace velk::cloud_link
