/*
 * Runs a private dbus-daemon and answers Lookup on it from a second thread, so that a test can
 * make blocking calls to the store from its own thread. The constructor starts the daemon, reads
 * the bus address from its standard output, claims the store's name, registers the object and then
 * starts the loop that serves it. If no address arrives or the object can't be registered, ready()
 * stays false, so tests check that first. Requests are logged under a mutex because on_call and
 * asked() run on different threads.
 */
#pragma once
// For tests: a session bus of the test's own (dbus-daemon, installed by the set-up) with a stand-in
// of the desktop portal's permission store, answering Lookup with a stored entry or "not found".
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gio/gio.h>

#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "speech/mic_privacy.hpp"

extern char** environ;

namespace velk::speech::testing {

class PortalBus {
 public:
  // `answer` is the store's entry, or none for its "not found" error.
  explicit PortalBus(std::optional<PortalPermissions> answer) : answer_(std::move(answer)) {
    int out[2];
    if (::pipe(out) != 0) return;
    const char* args[] = {"dbus-daemon", "--session", "--nofork", "--print-address=1", nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    if (posix_spawnp(&daemon_, "dbus-daemon", &actions, nullptr, const_cast<char**>(args), ::environ) != 0) daemon_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    // The daemon prints its address as one line. The loop ends at the newline, at end of file or
    // after 30 seconds without a byte; end of file can be seen only because the parent has closed
    // its own copy of the write end.
    char c = 0;
    pollfd p{out[0], POLLIN, 0};
    while (daemon_ > 0 && ::poll(&p, 1, 30'000) == 1 && ::read(out[0], &c, 1) == 1 && c != '\n') address_ += c;
    ::close(out[0]);
    // The destructor still stops a daemon that started but gave no address; the loop and the
    // thread don't exist at this point.
    if (address_.empty()) return;
    context_ = g_main_context_new();
    // GIO delivers an object's method calls in the context that was the thread default when it was
    // registered. Making context_ the default here is what routes on_call to runner_, and calls
    // that arrive before the loop runs wait in the context.
    g_main_context_push_thread_default(context_);
    bus_ = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (bus_) {
      GVariant* owned = g_dbus_connection_call_sync(
          bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
          g_variant_new("(su)", "org.freedesktop.impl.portal.PermissionStore", 4u), G_VARIANT_TYPE("(u)"),
          G_DBUS_CALL_FLAGS_NONE, 10'000, nullptr, nullptr);
      if (owned) g_variant_unref(owned);
      GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(
          "<node><interface name='org.freedesktop.impl.portal.PermissionStore'><method name='Lookup'>"
          "<arg type='s' direction='in'/><arg type='s' direction='in'/>"
          "<arg type='a{sas}' direction='out'/><arg type='v' direction='out'/></method></interface></node>",
          nullptr);
      static const GDBusInterfaceVTable vtable = {&PortalBus::on_call, nullptr, nullptr, {}};
      registered_ = owned && g_dbus_connection_register_object(bus_, "/org/freedesktop/impl/portal/PermissionStore",
                                                               node->interfaces[0], &vtable, this, nullptr, nullptr) > 0;
      g_dbus_node_info_unref(node);
    }
    g_main_context_pop_thread_default(context_);
    loop_ = g_main_loop_new(context_, FALSE);
    runner_ = std::thread([this] {
      g_main_context_push_thread_default(context_);
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(context_);
    });
  }
  ~PortalBus() {
    if (runner_.joinable()) {
      g_main_loop_quit(loop_);
      runner_.join();
    }
    // Released only after the join, because the runner thread needs the loop and context, and the
    // connection behind them, until its loop ends.
    if (bus_) g_object_unref(bus_);
    if (loop_) g_main_loop_unref(loop_);
    if (context_) g_main_context_unref(context_);
    if (daemon_ > 0) {
      ::kill(daemon_, SIGTERM);
      ::waitpid(daemon_, nullptr, 0);
    }
  }
  bool ready() const { return registered_; }
  const std::string& address() const { return address_; }
  std::vector<std::string> asked() {
    std::lock_guard lock(mutex_);
    return asked_;
  }

 private:
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                      GDBusMethodInvocation* call, gpointer self_ptr) {
    auto* self = static_cast<PortalBus*>(self_ptr);
    const gchar* table = nullptr;
    const gchar* id = nullptr;
    g_variant_get(params, "(&s&s)", &table, &id);
    {
      // Logged before the reply goes out, so a caller that has its answer finds the request in
      // asked().
      std::lock_guard lock(self->mutex_);
      self->asked_.push_back(std::string(table) + "/" + id);
    }
    if (!self->answer_) {
      g_dbus_method_invocation_return_dbus_error(call, "org.freedesktop.portal.Error.NotFound", "No entry for microphone");
      return;
    }
    GVariantBuilder entries;
    g_variant_builder_init(&entries, G_VARIANT_TYPE("a{sas}"));
    for (const auto& [app, words] : *self->answer_) {
      GVariantBuilder list;
      g_variant_builder_init(&list, G_VARIANT_TYPE("as"));
      for (const auto& w : words) g_variant_builder_add(&list, "s", w.c_str());
      // Adding the inner builder ends it and takes its contents, so a fresh one is set up for each
      // program.
      g_variant_builder_add(&entries, "{sas}", app.c_str(), &list);
    }
    g_dbus_method_invocation_return_value(call, g_variant_new("(a{sas}v)", &entries, g_variant_new_byte(0)));
  }

  std::optional<PortalPermissions> answer_;
  pid_t daemon_ = -1;
  std::string address_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  bool registered_ = false;
  std::thread runner_;
  std::mutex mutex_;
  std::vector<std::string> asked_;
};

}  // namespace velk::speech::testing
