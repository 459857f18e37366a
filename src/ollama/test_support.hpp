/*
 * Provides the fixture on which the local server tests build. SetUp writes the stub's address into
 * the client's configuration, builds the LocalModels object on that client and installs an event
 * sink that records what the code under test emits. A test then changes the configuration with
 * configure, plants programs with write_program and reads the events through events_seen or
 * phases_seen. TearDown ends a server the test left running and removes the sink.
 */
#pragma once
// Test support for the local model server's tests: a temporary home, a stub server whose address
// the model client's configuration holds, short waits, and the "ollama-event"s a test caused.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "events/events.hpp"
#include "i18n/i18n.hpp"
#include "ollama/manager.hpp"
#include "ollama/server.hpp"
#include "testkit/ollama_server_stub.hpp"
#include "util/test_tempdir.hpp"

namespace velk::ollama::testing {

using namespace std::chrono_literals;

// Waits short enough for tests, in the same proportions as the real ones.
inline Timing fast_timing() {
  Timing t;
  t.connect = 2s;
  t.status_version = 1s;
  t.ready_version = 1s;
  t.status_tags = 1s;
  t.pull_tags = 1s;
  t.recommend_tags = 1s;
  t.loaded = 1s;
  // 40 attempts with pauses of 50 ms give a slow process about 2 s to come up, not counting the
  // time of the checks.
  t.start_attempts = 40;
  t.start_pause = 50ms;
  t.start_check = 500ms;
  t.unload = 1s;
  t.stop_grace = 2s;
  t.stop_checks = 3;
  t.stop_check = 200ms;
  t.stop_pause = 20ms;
  t.delete_total = 2s;
  t.pull_stall = 2s;
  t.download_stall = 2s;
  t.progress_every = 0ms;
  t.page.total = 2s;
  return t;
}

class LocalFixture : public ::testing::Test {
 protected:
  util::testing::TempDir tmp;
  testkit::OllamaServerStub server;
  llm_client::ModelClient client;
  // Built in SetUp after the client is configured. It reads its settings through the client, so
  // configure still takes effect later, and being declared after the client it is destroyed before
  // it.
  std::optional<LocalModels> local;
  std::mutex events_lock;
  std::vector<nlohmann::json> progress_events;
  std::vector<nlohmann::json> llm_events;

  void SetUp() override {
    // The tests compare messages word for word in English, so the language must not depend on the
    // machine.
    i18n::set_current_language(i18n::Lang::en);
    configure(server.base_url(), "", true);
    local.emplace(client, options());
    events::set_sink([this](const std::string& name, const nlohmann::json& payload) {
      // The lock lets events arrive on another thread while the test reads them.
      std::lock_guard lock(events_lock);
      if (name == "ollama-event") progress_events.push_back(payload);
      if (name == "llm-event") llm_events.push_back(payload);
    });
  }

  void TearDown() override {
    // A test that failed halfway may leave its server running; ending it here keeps the process
    // from outliving the test.
    if (local) stop_started_server(*local);
    // The sink captured this, so it has to go before the fixture is destroyed.
    events::clear_sink();
  }

  Options options() {
    Options o;
    o.timing = fast_timing();
    o.places.home = tmp.path() / "home";
    // An empty PATH and no system folders keep an Ollama installed on the machine out of the
    // search.
    o.places.path_list = "";
    o.places.system_dirs = {};
    o.data_dir = tmp.path() / "data";
    o.library_site = "http://127.0.0.1:9";
    return o;
  }

  void configure(const std::string& base_url, const std::string& model, bool enabled) {
    auto config = client.config();
    config.ollama_base_url = base_url;
    config.local_model = model;
    config.local_enabled = enabled;
    client.set_config(config);
  }

  std::vector<nlohmann::json> events_seen() {
    std::lock_guard lock(events_lock);
    return progress_events;
  }
  std::vector<std::string> phases_seen() {
    std::vector<std::string> out;
    for (const auto& e : events_seen()) {
      // Only neighbouring repeats are merged: start, start, done gives start, done, while a phase
      // that returns after another one is listed again.
      if (out.empty() || out.back() != e.value("phase", "")) out.push_back(e.value("phase", ""));
    }
    return out;
  }
  void forget_events() {
    std::lock_guard lock(events_lock);
    progress_events.clear();
    llm_events.clear();
  }


 public:
  // A program file named "ollama" in `dir` that runs `script` (a shell script body).
  static std::filesystem::path write_program(const std::filesystem::path& dir, const std::string& script) {
    std::filesystem::create_directories(dir);
    auto path = dir / "ollama";
    {
      // The inner block closes the file before anyone runs it: the text must be written out, and
      // Linux refuses to execute a file that is open for writing.
      std::ofstream out(path);
      out << "#!/bin/sh\n" << script << "\n";
    }
    // Sets the execute bit anew on each call, so a file whose permissions a test took away can be
    // run again after being rewritten.
    std::filesystem::permissions(path, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
    return path;
  }
};

// A loopback port nobody listens on (bound and released at once).
inline int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed structure leaves the port at 0, which asks the kernel to choose a free one;
  // getsockname then tells which it was.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t size = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size);
  ::close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace velk::ollama::testing
