#pragma once
// Devices for the file sync's process tests: each a run of the built program in a home of its own
// under the test's home, signed in to one stub cloud whose store they sync through.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "process/program_harness.hpp"
#include "testkit/cloud_stub.hpp"

namespace velk::app::testing {

class SyncDevices : public ProgramFixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(make_home("velk-sync", true));
    stub_.serve_account();
    stub_.serve_sync();
    std::ofstream(home_ / "bin" / "xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"$HOME/opened.txt\"\n";
    std::filesystem::permissions(home_ / "bin" / "xdg-open", std::filesystem::perms::owner_all);
    env_.push_back("VELK_CLOUD_URL=" + stub_.base_url());
    env_.push_back("VELK_CLOUD_TIME_PERCENT=" + std::to_string(time_percent()));
  }
  // The cloud link's timers in percent of their real length.
  virtual int time_percent() const { return 1; }

  struct Device {
    std::filesystem::path home;
    Page page;
    std::filesystem::path vault() const { return home / "Documents" / "VELK Memory"; }
  };
  // A device started headless and signed in; `before_login` runs first (settings that the first
  // sync after connecting must already see). Home sync is on only when asked for.
  std::optional<Device> start_device(const std::string& name, pid_t* pid = nullptr, bool sync_home = false,
                                     const std::function<void(const Page&)>& before_login = {}) {
    const std::filesystem::path home = home_ / name;
    auto page = launch_in(home, pid);
    if (!page) return std::nullopt;
    if (before_login) before_login(*page);
    if (!sign_in(*page, sync_home)) return std::nullopt;
    return Device{home, *page};
  }
  bool sign_in(const Page& page, bool sync_home = false) {
    if (invoke(page, "cloud_login") != stub_.base_url() + "/verify") return false;
    if (!wait_until([&] { return invoke(page, "cloud_status")["logged_in"] == true; })) return false;
    return invoke(page, "cloud_configure", {{"enabled", true}, {"syncHome", sync_home}})["sync_home"] == sync_home;
  }
  // A sync-now run; its error text, empty on success. Runs the cloud or the session started
  // meanwhile are waited for by the link itself.
  static std::string sync(const Device& d) {
    std::string error = "no answer";
    // Until the program's window step has run, the link answers "not started".
    // A run that starts a sandbox on a loaded machine takes minutes: the answer is waited for.
    httplib::Client client("127.0.0.1", d.page.port);
    client.set_read_timeout(std::chrono::seconds(300));
    wait_until([&] {
      auto r = client.Post("/invoke/cloud_sync_now", {{"X-Velk-Token", d.page.token}}, "{}", "application/json");
      if (!r) error = "no answer";
      else if (r->status == 200) error = "";
      else error = nlohmann::json::parse(r->body, nullptr, false).value("error", r->body);
      return error != "not started";
    }, std::chrono::seconds(300));
    return error;
  }
  // The device's run after connecting has ended (it leads only once that run succeeded) and no
  // other run goes on.
  static bool settled(const Device& d, std::chrono::milliseconds limit = std::chrono::minutes(5)) {
    return wait_until([&] {
      const auto status = invoke(d.page, "cloud_status");
      return status["leader"] == true && status["syncing"] == false;
    }, limit);
  }
  // A heartbeat that never runs by itself, as the window saves it; the saved record.
  static nlohmann::json add_heartbeat(const Page& page, const std::string& name, int minutes = 120) {
    return invoke(page, "save_heartbeat",
                  {{"heartbeat",
                    {{"name", name},
                     {"prompt", "Sum up: " + name + "."},
                     {"enabled", false},
                     {"schedule", {{"kind", "interval"}, {"minutes", minutes}}}}}});
  }
  static nlohmann::json root_state(const Device& d, const std::string& root) {
    const auto all = invoke(d.page, "cloud_sync_state");
    for (const auto& r : all["roots"])
      if (r["root"] == root) return r;
    return nlohmann::json();
  }
  static std::string note(const Device& d, const std::string& id) {
    auto r = post(d.page, "/invoke/read_memory_note", nlohmann::json{{"id", id}});
    return r && r->status == 200 ? nlohmann::json::parse(r->body).get<std::string>() : std::string();
  }
  // Writes a file as a user's editor would, with a chosen modification time when given.
  static void write_file(const std::filesystem::path& path, const std::string& text,
                         std::optional<std::int64_t> mtime = std::nullopt) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
    if (mtime) {
      struct timespec t[2] = {{*mtime, 0}, {*mtime, 0}};
      ::utimensat(AT_FDCWD, path.c_str(), t, 0);
    }
  }
  // Serves the manifest of a root from the store, with `extra` entries added as they are given.
  void serve_manifest(const nlohmann::json& extra = nlohmann::json::object(),
                      std::function<void(const testkit::RecordedRequest&)> seen = {}) {
    stub_.on("GET", "/api/sync/manifest", [this, extra, seen](const testkit::RecordedRequest& r) {
      if (seen) seen(r);
      nlohmann::json files = nlohmann::json::object();
      auto store = stub_.sync_store();
      for (const auto& [path, f] : store.roots[r.param("root")]) files[path] = {{"size", f.bytes.size()}, {"mtime", f.mtime}};
      if (r.param("root") == "memory:default" && extra.is_object()) files.update(extra);
      return testkit::json_reply({{"files", files}});
    });
  }

  testkit::CloudLinkStub stub_;
};

// Holds stub answers back until the test opens it; counts who waits.
class Gate {
 public:
  void wait() {
    std::unique_lock lock(mutex_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait_for(lock, std::chrono::minutes(3), [&] { return open_; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }
  int waiting() {
    std::lock_guard lock(mutex_);
    return waiting_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
  int waiting_ = 0;
};

}  // namespace velk::app::testing
