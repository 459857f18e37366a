/*
 * Works out whether the microphone is open from three independent answers: pactl's source list,
 * the default source's mute state and the portal's permission store. read_mic_privacy collects
 * them through its two callables, and mic_privacy_from turns them into words without any I/O.
 * Failure travels as an empty optional, which leaves the matching field "unknown", while an answer
 * that is present but empty still counts as an answer. permissions_of decodes the store's reply
 * for both the live reader and the text parser.
 */
#include "speech/mic_privacy.hpp"

#include <cstdlib>

#include <gio/gio.h>

#include "helpers/unicode.hpp"
#include "util/process.hpp"

namespace velk::speech {

namespace {

// The ids the permission store may keep this program under: its own, then the one the portal
// gives programs that run outside a sandbox without a registered id.
constexpr const char* kOwnIds[] = {"velk", ""};

// The first id with an entry decides, even when its list is empty or its word is neither yes nor
// no; the next id is tried only if there is no entry. With "yes" under the empty id and "no" under
// "velk" the result is "deny". Only the first stored word counts.
std::string word_of(const PortalPermissions& portal) {
  for (const char* id : kOwnIds) {
    auto it = portal.find(id);
    if (it == portal.end()) continue;
    if (it->second.empty()) return "unknown";
    const std::string word = helpers::to_lower(helpers::trim(it->second.front()));
    return word == "yes" ? "allow" : word == "no" ? "deny" : "unknown";
  }
  return "unknown";
}

PortalPermissions permissions_of(GVariant* reply) {
  PortalPermissions out;
  GVariant* table = g_variant_get_child_value(reply, 0);
  GVariantIter iter;
  g_variant_iter_init(&iter, table);
  const gchar* id = nullptr;
  GVariant* words = nullptr;
  // The format borrows id from the table (&s) but hands out a new reference to words (@as), so
  // words is released in each round and the table must outlive the loop.
  while (g_variant_iter_next(&iter, "{&s@as}", &id, &words)) {
    std::vector<std::string>& list = out[id];
    gsize n = 0;
    // This allocates just the array; the strings still belong to words, which is why they are
    // copied before it is released.
    const gchar** strv = g_variant_get_strv(words, &n);
    for (gsize i = 0; i < n; ++i) list.emplace_back(strv[i]);
    g_free(strv);
    g_variant_unref(words);
  }
  g_variant_unref(table);
  return out;
}

}  // namespace

nlohmann::ordered_json to_json(const MicPrivacy& m) {
  nlohmann::ordered_json j;
  j["supported"] = m.supported;
  j["device"] = m.device;
  j["user"] = m.user;
  j["desktop_apps"] = m.desktop_apps;
  j["app"] = m.app;
  return j;
}

MicPrivacy mic_privacy_from(const std::optional<std::string>& sources, const std::optional<std::string>& mute,
                            const std::optional<PortalPermissions>& portal) {
  MicPrivacy m;
  m.supported = sources || mute || portal;
  if (portal) m.app = word_of(*portal);
  if (sources) {
    // "<index>\t<name>\t<driver>\t<sample format>\t<state>"; a monitor only repeats what a sink plays.
    bool capture = false;
    for (auto line : helpers::split_lines(*sources)) {
      auto fields = helpers::split_on(line, "\t");
      if (fields.size() < 2) continue;
      std::string_view name = helpers::trim(fields[1]);
      if (!name.empty() && !name.ends_with(".monitor")) capture = true;
    }
    m.device = capture ? "allow" : "deny";
  }
  if (mute) {
    const std::string answer = helpers::to_lower(helpers::trim(*mute));
    if (answer == "mute: yes") m.user = "deny";
    if (answer == "mute: no") m.user = "allow";
  }
  return m;
}

MicPrivacy read_mic_privacy(const PactlRunner& run, const PortalReader& portal) {
  auto sources = run({"list", "short", "sources"});
  auto mute = run({"get-source-mute", "@DEFAULT_SOURCE@"});
  return mic_privacy_from(sources, mute, portal ? portal() : std::nullopt);
}

PactlRunner pactl_runner(std::chrono::milliseconds limit) {
  return [limit](const std::vector<std::string>& args) -> std::optional<std::string> {
    // LC_ALL=C keeps pactl's output untranslated; mic_privacy_from compares it with the English
    // "mute: yes" and "mute: no".
    util::Command command{"pactl", args, {{"LC_ALL", "C"}}, std::nullopt};
    auto out = util::run_with_timeout(command, std::nullopt, limit);
    if (!out || out->code != 0) return std::nullopt;
    return out->stdout_text;
  };
}

std::optional<PortalPermissions> portal_permissions_from_reply(std::string_view gvariant_text) {
  const std::string text(gvariant_text);
  GError* err = nullptr;
  GVariant* reply = g_variant_parse(G_VARIANT_TYPE("(a{sas}v)"), text.c_str(), nullptr, nullptr, &err);
  if (!reply) {
    if (err) g_error_free(err);
    return std::nullopt;
  }
  g_variant_ref_sink(reply);
  PortalPermissions out = permissions_of(reply);
  g_variant_unref(reply);
  return out;
}

PortalReader portal_reader(std::chrono::milliseconds limit) {
  return [limit]() -> std::optional<PortalPermissions> {
    // Only the bus the desktop session names: connecting through GIO's defaults could start one.
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!address || !*address) return std::nullopt;
    GError* err = nullptr;
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    if (!bus) {
      if (err) g_error_free(err);
      return std::nullopt;
    }
    // The call consumes the floating parameter tuple, and a reply of another type than (a{sas}v)
    // comes back as an error, so permissions_of can rely on the shape.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.impl.portal.PermissionStore", "/org/freedesktop/impl/portal/PermissionStore",
        "org.freedesktop.impl.portal.PermissionStore", "Lookup", g_variant_new("(ss)", "devices", "microphone"),
        G_VARIANT_TYPE("(a{sas}v)"), G_DBUS_CALL_FLAGS_NONE, static_cast<gint>(limit.count()), nullptr, &err);
    std::optional<PortalPermissions> out;
    if (reply) {
      out = permissions_of(reply);
      g_variant_unref(reply);
    } else if (err) {
      // The store answers "not found" when nobody was ever asked: the portal is there, without a word.
      gchar* remote = g_dbus_error_get_remote_error(err);
      if (remote && std::string_view(remote) == "org.freedesktop.portal.Error.NotFound") out = PortalPermissions{};
      g_free(remote);
      g_error_free(err);
    }
    // The connection was opened for this one call and is not GIO's shared one, so closing it
    // affects no other user of the bus.
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    return out;
  };
}

}  // namespace velk::speech
