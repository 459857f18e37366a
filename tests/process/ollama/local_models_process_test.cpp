// The built program's local model commands driven over its bridge, against a stub local model
// server and a stub model library on loopback: the status, a setup that recommends from the
// library pages (or the built-in list when they fail) and streams its pull to "done" through the
// event stream, a switch of the active model, and a delete.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <ctime>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include "process/program_harness.hpp"
#include "ollama_library/test_fixture.hpp"
#include "testkit/ollama_server_stub.hpp"
#include "util/ascii.hpp"

namespace velk::ollama {
namespace {

using namespace velk::app::testing::preamble;
using json = nlohmann::json;
using testkit::OllamaServerStub;

std::string library_fixture(const std::string& name) { return ollama_library::testing::library_page(name); }

// "Oct 4, 2026" for the day `days_ago` before today, so the library's age rule keeps the fixture.
std::string page_date(int days_ago) {
  std::time_t t = std::time(nullptr) - days_ago * 86400;
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char out[32];
  std::strftime(out, sizeof out, "%b %-d, %Y", &tm);
  return out;
}

// The page's event stream, read on a thread of its own.
class Events {
 public:
  explicit Events(const Page& page) : client_("127.0.0.1", page.port) {
    client_.set_read_timeout(60s);
    thread_ = std::thread([this, token = page.token] {
      client_.Get("/events", {{"X-Velk-Token", token}}, [this](const char* data, std::size_t size) {
        std::lock_guard lock(mutex_);
        text_.append(data, size);
        return !done_.load();
      });
    });
  }
  ~Events() {
    done_ = true;
    client_.stop();
    thread_.join();
  }
  std::string text() const {
    std::lock_guard lock(mutex_);
    return text_;
  }
  // The payloads of one event, in order.
  std::vector<json> payloads(const std::string& name) const {
    std::vector<json> out;
    std::string all = text();
    for (std::size_t at = 0; (at = all.find("data: ", at)) != std::string::npos;) {
      std::size_t end = all.find('\n', at);
      if (end == std::string::npos) break;
      json message = json::parse(all.substr(at + 6, end - at - 6), nullptr, false);
      if (message.is_object() && message.value("event", "") == name) out.push_back(message["payload"]);
      at = end;
    }
    return out;
  }

 private:
  httplib::Client client_;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::string text_;
  std::atomic<bool> done_{false};
};

class LocalModelsProcess : public app::testing::ProgramFixture {
 protected:
  OllamaServerStub server;
  testkit::StubServer library;
  std::atomic<bool> library_up{false};

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(make_home("velk-local-models"));
    env_.push_back("VELK_TEST_NO_SANDBOX=1");
    env_.push_back("VELK_CLOUD_URL=http://127.0.0.1:9");
    env_.push_back("VELK_ENDPOINT_OLLAMA_LIBRARY=" + library.base_url());
    // Nothing may be installed from the internet by this test.
    env_.push_back("VELK_ENDPOINT_OLLAMA_DOWNLOAD=http://127.0.0.1:9");
    std::string list = library_fixture("library.html");
    list = util::replace_all(list, "Oct 4, 2026", page_date(5));
    list = util::replace_all(list, "Aug 27, 2026", page_date(40));
    std::string qwen = library_fixture("tags_qwen3.5.html");
    std::string granite = library_fixture("tags_granite4.2.html");
    auto serve = [this](std::string body) {
      return [this, body](const testkit::RecordedRequest&) {
        return library_up ? testkit::text_reply(body, 200, "text/html") : testkit::text_reply("maintenance", 503);
      };
    };
    library.on("GET", "/library", serve(list));
    library.on("GET", "/library/qwen3.5/tags", serve(qwen));
    library.on("GET", "/library/granite4.2/tags", serve(granite));
    server.set_models({OllamaServerStub::tags_model("llama3:latest")});
  }

  std::string output() const { return read(stdout_path()) + read(log_path()); }

  json ok(const Page& page, const std::string& command, const json& args = json::object()) {
    return app::testing::invoke(page, command, args, 200);
  }
  std::string failed(const Page& page, const std::string& command, const json& args = json::object()) {
    json answer = app::testing::invoke(page, command, args, 422);
    return answer.is_object() ? answer.value("error", "") : "";
  }
};

TEST_F(LocalModelsProcess, StatusSetupWithProgressSwitchAndDeleteOverTheBridge) {
  pid_t pid = spawn({VELK_BINARY, "--headless"}, env_, stdout_path());
  auto page = page_address(0);
  ASSERT_TRUE(page) << output();
  Events events(*page);
  ASSERT_TRUE(wait_until([&] { return events.text().find(": connected") != std::string::npos; }));

  ok(*page, "set_settings", {{"patch", {{"ollama_base_url", server.base_url() + "/"}}}});
  json status = ok(*page, "get_local_status");
  EXPECT_EQ(status["running"], true) << status.dump();
  EXPECT_EQ(status["version"], "0.12.3");
  EXPECT_EQ(status["base_url"], server.base_url());
  ASSERT_EQ(status["models"].size(), 1u);
  EXPECT_EQ(status["models"][0]["name"], "llama3:latest");
  EXPECT_EQ(status["ready"], false) << "no model chosen yet";
  EXPECT_EQ(status["progress"]["phase"], "idle");

  // The library is down: the built-in list recommends, and the pull streams to done.
  json builtin = ok(*page, "get_local_recommendations");
  EXPECT_EQ(builtin["catalog_source"], "builtin");
  ASSERT_FALSE(builtin.value("recommended", "").empty()) << builtin.dump();
  EXPECT_EQ(ok(*page, "setup_local_model"), builtin["recommended"]);
  ASSERT_TRUE(wait_until([&] { return ok(*page, "get_local_status")["progress"]["active"] == false; }, 20s));

  // The library answers: its pages recommend for this computer's probed hardware.
  library_up = true;
  json recs = ok(*page, "get_local_recommendations", {{"refresh", true}});
  EXPECT_EQ(recs["catalog_source"], "live");
  EXPECT_EQ(recs["hardware"], ok(*page, "get_hardware_info"));
  const std::string recommended = recs.value("recommended", "");
  ASSERT_FALSE(recommended.empty()) << recs.dump();
  EXPECT_EQ(ok(*page, "setup_local_model", {{"model", nullptr}}), recommended);
  ASSERT_TRUE(wait_until(
      [&] {
        auto seen = events.payloads("ollama-event");
        return !seen.empty() && seen.back()["phase"] == "done" && seen.back()["model"] == recommended;
      },
      20s))
      << events.text();
  auto seen = events.payloads("ollama-event");
  bool pulling = std::any_of(seen.begin(), seen.end(), [&](const json& e) {
    return e["phase"] == "pull" && e["model"] == recommended && e["total"] == 400 && e["completed"] > 0;
  });
  EXPECT_TRUE(pulling) << "the pull's progress reached the window";
  EXPECT_EQ(seen.back()["message"], recommended + " is installed and active as the local model.");
  EXPECT_EQ(seen.back()["percent"], 100);
  EXPECT_EQ(server.pull_requests().back().json()["model"], recommended);

  status = ok(*page, "get_local_status");
  EXPECT_EQ(status["active_model"], recommended);
  EXPECT_EQ(status["active_model_installed"], true);
  EXPECT_EQ(status["ready"], true);

  // A switch changes the active model; a second setup while none runs is fine, a delete of the
  // active model clears the choice.
  EXPECT_EQ(ok(*page, "set_local_model", {{"model", "llama3"}})["local_model"], "llama3");
  status = ok(*page, "get_local_status");
  EXPECT_EQ(status["active_model"], "llama3");
  EXPECT_EQ(status["ready"], true);
  EXPECT_EQ(ok(*page, "delete_local_model", {{"model", "llama3:latest"}})["local_model"], "");
  EXPECT_EQ(ok(*page, "get_local_status")["ready"], false);
  EXPECT_TRUE(failed(*page, "delete_local_model", {{"model", "llama3"}}).starts_with("Deleting failed (HTTP 404"));

  EXPECT_EQ(app::testing::post(*page, "/quit", nullptr)->status, 200);
  EXPECT_EQ(app::testing::wait_exit(pid), 0) << output();
}

// This computer's memory in GB of 2^30 bytes, one decimal, read here from /proc/meminfo.
double memory_gb() {
  std::ifstream in("/proc/meminfo");
  std::string key;
  double kb = 0;
  while (in >> key) {
    if (key == "MemTotal:") {
      in >> kb;
      break;
    }
  }
  return std::round(kb / (1024.0 * 1024.0) * 10.0) / 10.0;
}

// At start, before the window asks for anything, the local model information is brought up to
// date once (the hardware, the server's status, the library's catalogue) and the window is told.
TEST_F(LocalModelsProcess, TheLocalInformationIsRefreshedAtStart) {
  library_up = true;
  pid_t pid = spawn({VELK_BINARY, "--headless"}, env_, stdout_path());
  auto page = page_address(0);
  ASSERT_TRUE(page) << output();
  ok(*page, "set_settings", {{"patch", {{"ollama_base_url", server.base_url() + "/"}}}});
  EXPECT_EQ(app::testing::post(*page, "/quit", nullptr)->status, 200);
  ASSERT_EQ(app::testing::wait_exit(pid), 0) << output();

  // The library holds its answer until the window listens, so the event cannot come unheard.
  std::atomic<bool> listening{false};
  const std::string list = library_fixture("library.html");
  library.on("GET", "/library", [&, list](const testkit::RecordedRequest&) {
    wait_until([&] { return listening.load(); }, 60s);
    return testkit::text_reply(list, 200, "text/html");
  });
  const std::size_t asked_before = server.requests_to("/api/tags").size() + server.requests_to("/api/version").size();
  const std::size_t printed = read(stdout_path()).size();
  pid = spawn({VELK_BINARY, "--headless"}, env_, stdout_path());
  page = page_address(printed);
  ASSERT_TRUE(page) << output();
  Events events(*page);
  ASSERT_TRUE(wait_until([&] { return events.text().find(": connected") != std::string::npos; }));
  listening = true;
  EXPECT_TRUE(wait_until(
      [&] {
        for (const auto& p : events.payloads("llm-event"))
          if (p == json{{"kind", "local"}}) return true;
        return false;
      },
      60s))
      << events.text() << output();
  EXPECT_EQ(library.requests_to("/library").size(), 1u);
  EXPECT_GT(server.requests_to("/api/tags").size() + server.requests_to("/api/version").size(), asked_before);

  EXPECT_EQ(app::testing::post(*page, "/quit", nullptr)->status, 200);
  EXPECT_EQ(app::testing::wait_exit(pid), 0) << output();
}

TEST_F(LocalModelsProcess, TheHardwareIsProbedOnThisComputer) {
  pid_t pid = spawn({VELK_BINARY, "--headless"}, env_, stdout_path());
  auto page = page_address(0);
  ASSERT_TRUE(page) << output();
  json hardware = ok(*page, "get_hardware_info");
  ASSERT_GT(memory_gb(), 0.0);
  EXPECT_NEAR(hardware.value("ram_total_gb", 0.0), memory_gb(), 0.051) << hardware.dump();
  EXPECT_GT(hardware.value("ram_available_gb", 0.0), 0.0) << hardware.dump();
  EXPECT_EQ(hardware.value("cpu_threads", 0u), std::thread::hardware_concurrency()) << hardware.dump();

  EXPECT_EQ(app::testing::post(*page, "/quit", nullptr)->status, 200);
  EXPECT_EQ(app::testing::wait_exit(pid), 0) << output();
}

// The model catalogue check finds a newer version of the configured local model in the live
// library, chosen for this computer's hardware, and the upgrade pulls it and makes it the local
// model: started through the bridge's check, with the program's own wiring.
TEST_F(LocalModelsProcess, ACatalogueCheckUpgradesTheLocalModel) {
  library_up = true;
  // The check refreshes every model catalogue: none of them may leave this computer.
  for (const char* name : {"OPENROUTER", "GEMINI", "CEREBRAS", "MISTRAL", "GITHUB", "OPENAI", "ANTHROPIC", "XAI"})
    env_.push_back(std::string("VELK_ENDPOINT_") + name + "=http://127.0.0.1:9");
  server.set_models({OllamaServerStub::tags_model("qwen3:8b")});
  pid_t pid = spawn({VELK_BINARY, "--headless"}, env_, stdout_path());
  auto page = page_address(0);
  ASSERT_TRUE(page) << output();
  Events events(*page);
  ASSERT_TRUE(wait_until([&] { return events.text().find(": connected") != std::string::npos; }));
  ok(*page, "set_settings", {{"patch", {{"ollama_base_url", server.base_url() + "/"}, {"local_enabled", true},
                                        {"local_model", "qwen3:8b"}, {"auto_model_updates", true}}}});
  const json hardware = ok(*page, "get_hardware_info");
  const json recs = ok(*page, "get_local_recommendations", {{"refresh", true}});
  ASSERT_EQ(recs["catalog_source"], "live");

  const std::size_t before = events.payloads("ollama-event").size();
  json watch = ok(*page, "check_models_now");
  EXPECT_NE(watch.value("last_check", ""), "");
  std::string tag;
  ASSERT_TRUE(wait_until(
      [&] {
        auto seen = events.payloads("ollama-event");
        if (seen.size() <= before || seen.back()["active"] != false || seen.back()["phase"] != "done") return false;
        tag = seen.back().value("model", "");
        return true;
      },
      30s))
      << events.text() << output();
  EXPECT_TRUE(tag.starts_with("qwen3.5:")) << tag;
  EXPECT_EQ(events.payloads("ollama-event").back()["message"],
            tag + " is installed and replaces qwen3:8b as the local model.");
  EXPECT_EQ(server.pull_requests().back().json()["model"], tag);

  // The newer model runs here the way the configured one would: on the graphics card when there
  // is one big enough, else on the processor and small.
  const json* chosen = nullptr;
  for (const auto& m : recs["models"])
    if (m["tag"] == tag) chosen = &m;
  ASSERT_NE(chosen, nullptr) << tag << " in " << recs.dump();
  if (hardware.value("vram_gb", 0.0) >= 3.0) {
    EXPECT_EQ((*chosen)["runs_on"], "gpu") << chosen->dump();
  } else {
    EXPECT_TRUE((*chosen)["runs_on"] == "gpu" ||
                ((*chosen)["runs_on"] == "cpu" && (*chosen).value("params_b", 99.0) <= 4.5))
        << chosen->dump();
  }

  EXPECT_EQ(ok(*page, "get_local_status")["active_model"], tag);
  ASSERT_TRUE(wait_until([&] { return !ok(*page, "get_model_watch")["upgrades"].empty(); }));
  const json upgrade = ok(*page, "get_model_watch")["upgrades"][0];
  EXPECT_EQ(upgrade["kind"], "local");
  EXPECT_EQ(upgrade["from"], "qwen3:8b");
  EXPECT_EQ(upgrade["to"], tag);
  // The check's and the upgrade's; the second may still be on its way to the window.
  EXPECT_TRUE(wait_until([&] {
    auto llm = events.payloads("llm-event");
    return std::count(llm.begin(), llm.end(), json{{"kind", "models"}}) >= 2;
  })) << events.text();

  EXPECT_EQ(app::testing::post(*page, "/quit", nullptr)->status, 200);
  EXPECT_EQ(app::testing::wait_exit(pid), 0) << output();
}

}  // namespace
}  // namespace velk::ollama
