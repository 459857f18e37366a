// The program on a network that drops every packet to OpenRouter and to the maker's cloud (a
// network namespace of the test's own whose route to their addresses ends in a link that swallows
// everything, so a connection neither succeeds nor is refused): a user with only an OpenAI key, the
// OpenAI stub inside the same namespace. A local-API call and a chat turn answer at once, never
// after a catalogue's or the ratings' time limit, and 300 calls start no pile of background work.
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "process/netns.hpp"
#include "testkit/provider_stubs.hpp"
#include "testkit/skip.hpp"

namespace velk::proxy {
namespace {

using namespace velk::app::testing::preamble;
using json = nlohmann::json;
using app::testing::in_netns;
using app::testing::inside;

// The catalogue's own limit to connect is 15 s and its whole request 20 s: a call that waited for
// a fetch would take that long. An answer that does not wait comes in milliseconds; this bound
// leaves a loaded machine ample room and still tells the two apart.
constexpr auto kAtOnce = 5s;
constexpr int kCalls = 300;
// What 300 calls may add: a few pooled threads and buffers, not one task or one fetch per call.
constexpr long kMoreThreads = 8;
constexpr long kMoreKib = 16 * 1024;
constexpr int kApiPort = 18493;  // the namespace is the test's own: the real port is free there

// Where OpenRouter's list is asked for: an address whose packets are lost (a call that waited
// would wait for the connection's limit), or one that refuses at once (a call that fetched anew
// each time would start a ratings fetch, lost on its way to the cloud, each time).
struct Network {
  const char* name;
  const char* openrouter;
};

class OfflineCatalogue : public app::testing::NetnsFixture, public ::testing::WithParamInterface<Network> {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) VELK_SKIP_OR_FAIL() << "root, for a network namespace";
    for (const char* program : {"ip", "unshare", "nsenter"})
      if (std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) != 0)
        VELK_SKIP_OR_FAIL() << program;
    ASSERT_NO_FATAL_FAILURE(make_home("velk-offline"));
    ns_ = new_netns();
    ASSERT_FALSE(ns_.empty()) << read_file(home_ / "net.txt");
    // OpenRouter's, the cloud's and the update server's addresses lie behind a link whose far end
    // takes nothing: their frames go to a hardware address no one has, so every packet is lost
    // without a word back (no refusal, no unreachable host), as on a network that drops them.
    ASSERT_NO_FATAL_FAILURE(must(inside(ns_, {"ip", "link", "add", "drop0", "type", "veth", "peer", "name", "drop1"})));
    for (const char* end : {"drop0", "drop1"})
      ASSERT_NO_FATAL_FAILURE(must(inside(ns_, {"ip", "link", "set", end, "up"})));
    ASSERT_NO_FATAL_FAILURE(must(inside(ns_, {"ip", "addr", "add", "198.18.0.254/24", "dev", "drop0"})));
    for (const char* host : {"198.18.0.1", "198.18.0.2", "198.18.0.3"})
      ASSERT_NO_FATAL_FAILURE(must(inside(
          ns_, {"ip", "neigh", "replace", host, "lladdr", "02:00:00:00:00:01", "dev", "drop0", "nud", "permanent"})));
    in_netns(ns_, [&] { openai_ = std::make_unique<testkit::OpenAiStub>(); });
    // Every answer is the agent's final answer; the local API passes it on as it is.
    openai_->on("POST", testkit::OpenAiStub::kPath, [](const testkit::RecordedRequest& r) {
      const std::string text = "Thought: I know this\nFinal Answer: Fine.";
      if (r.json().value("stream", false)) return testkit::stream_text({text}, testkit::usage_json(5, 5));
      return testkit::json_reply(testkit::chat_answer(text, testkit::usage_json(5, 5)));
    });
    env_.push_back("VELK_TEST_NO_SANDBOX=1");
    env_.push_back("VELK_LOCAL_API_PORT=" + std::to_string(kApiPort));
    env_.push_back(std::string("VELK_ENDPOINT_OPENROUTER=") + GetParam().openrouter);
    env_.push_back("VELK_ENDPOINT_CLOUD=https://198.18.0.2");
    env_.push_back("VELK_ENDPOINT_UPDATES=https://198.18.0.3");
    env_.push_back("VELK_ENDPOINT_OPENAI=" + openai_->base_url());
    for (const char* name : {"GEMINI", "CEREBRAS", "MISTRAL", "GITHUB", "ANTHROPIC", "XAI", "OLLAMA"})
      env_.push_back(std::string("VELK_ENDPOINT_") + name + "=http://127.0.0.1:9");
  }

  void TearDown() override {
    // The program ends before the stub it calls and the namespace's holder.
    for (pid_t pid : started_) {
      if (pid == holder_ || ::waitpid(pid, nullptr, WNOHANG) != 0) continue;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    openai_.reset();
    NetnsFixture::TearDown();
  }

  std::string output() const { return read_file(stdout_path()) + read_file(log_path()); }

  json invoke(const std::string& command, const json& args = json::object()) {
    return in_netns(ns_, [&] { return app::testing::invoke(page_, command, args); });
  }

  long proc_value(const char* key) const {
    std::string status = read_file("/proc/" + std::to_string(pid_) + "/status");
    auto at = status.find(key);
    return at == std::string::npos ? -1 : std::stol(status.substr(at + std::string_view(key).size()));
  }

  struct Call {
    int status = -1;
    std::string body;
    std::chrono::duration<double, std::milli> took{};
  };
  // `count` local-API calls over one kept-alive connection, from inside the namespace.
  std::vector<Call> api_calls(int count) {
    return in_netns(ns_, [&] {
      httplib::Client c("127.0.0.1", kApiPort);
      c.set_read_timeout(60s);
      c.set_keep_alive(true);
      c.set_tcp_nodelay(true);
      std::vector<Call> out;
      const std::string body = json{{"messages", {{{"role", "user"}, {"content", "Say fine"}}}}}.dump();
      for (int i = 0; i < count; ++i) {
        const auto start = std::chrono::steady_clock::now();
        auto res = c.Post("/v1/chat/completions", {{"Authorization", "Bearer " + token_}}, body, "application/json");
        Call call;
        call.took = std::chrono::steady_clock::now() - start;
        if (res) {
          call.status = res->status;
          call.body = res->body;
        }
        out.push_back(std::move(call));
        if (call.status != 200) break;
      }
      return out;
    });
  }

  std::string ns_;
  pid_t holder_ = -1;
  pid_t pid_ = -1;
  Page page_;
  std::string token_;
  std::unique_ptr<testkit::OpenAiStub> openai_;
};

TEST_P(OfflineCatalogue, CallsAndChatTurnsDoNotWaitForUnreachableCataloguesAndThreadsStayFlat) {
  holder_ = started_.front();
  pid_ = spawn(inside(ns_, {VELK_BINARY, "--headless"}), env_, stdout_path());
  ASSERT_GT(pid_, 0);
  auto page = page_address(0);
  ASSERT_TRUE(page) << output();
  page_ = *page;
  const json ample = {{"rpm", 1'000'000}, {"tpm", 1'000'000'000}, {"rpd", 1'000'000}, {"tpd", 1'000'000'000}};
  invoke("set_settings", {{"patch",
                           {{"local_api", true},
                            {"paid_enabled", true},
                            {"paid_provider", "openai"},
                            {"paid_model", "openai/gpt-4.1"},
                            {"pricey_usd_per_m", 1000.0},
                            {"local_enabled", false},
                            {"native_tools", false},
                            {"notifications", false},
                            {"announce_secs", 0},
                            {"verification_cycles", 0},
                            {"next_suggestions", false},
                            {"rate_limits", {{"openai:gpt-4.1", ample}}},
                            {"api_keys", {{"openai", "sk-openai-stub"}}}}}});
  // The model stays "Automatic": the router picks the paid model, looking at the paid catalogue.
  json token = invoke("get_local_api_token");
  ASSERT_TRUE(token.is_string()) << token.dump();
  token_ = token.get<std::string>();
  ASSERT_TRUE(wait_until([&] {
    return in_netns(ns_, [&] { return static_cast<bool>(httplib::Client("127.0.0.1", kApiPort).Get("/none")); });
  })) << output();

  // The first call: the catalogue has never loaded and cannot be fetched.
  auto first = api_calls(1);
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(first[0].status, 200) << first[0].body << output();
  EXPECT_NE(first[0].body.find("Fine."), std::string::npos) << first[0].body;
  EXPECT_LT(first[0].took, kAtOnce) << "the first local-API call waited " << first[0].took.count() << " ms";

  // A chat turn: its model request reaches the stub at once and the answer follows.
  const std::size_t asked_before = openai_->chat_requests().size();
  const auto turn_start = std::chrono::steady_clock::now();
  json started = invoke("start_agent_task", {{"prompt", "Say fine"}, {"chat", "c-offline"}});
  ASSERT_TRUE(started.is_null()) << started.dump();
  ASSERT_TRUE(wait_until([&] { return openai_->chat_requests().size() > asked_before; })) << output();
  const std::chrono::duration<double, std::milli> to_request = std::chrono::steady_clock::now() - turn_start;
  ASSERT_TRUE(wait_until([&] { return invoke("get_agent_state")["status"] == "completed"; }))
      << invoke("get_agent_state").dump() << output();
  const std::chrono::duration<double, std::milli> to_answer = std::chrono::steady_clock::now() - turn_start;
  EXPECT_EQ(invoke("get_agent_state")["answer"], "Fine.");
  EXPECT_LT(to_answer, kAtOnce) << "the turn answered after " << to_answer.count() << " ms";
  // (A program that waits for the catalogue would take hours for the calls below.)
  ASSERT_LT(to_request, kAtOnce) << "the turn's model request came after " << to_request.count() << " ms";

  // 300 calls more: each at once, and the program's threads and memory stay where they were.
  auto warm = api_calls(5);
  ASSERT_EQ(warm.size(), 5u);
  const long threads_before = proc_value("Threads:");
  const long kib_before = proc_value("VmRSS:");
  auto calls = api_calls(kCalls);
  ASSERT_EQ(calls.size(), static_cast<std::size_t>(kCalls)) << calls.back().status << " " << calls.back().body;
  std::vector<double> ms;
  for (const auto& c : calls) ms.push_back(c.took.count());
  std::sort(ms.begin(), ms.end());
  const double at_once_ms = std::chrono::duration<double, std::milli>(kAtOnce).count();
  EXPECT_LT(ms.back(), at_once_ms);
  const long threads_after = proc_value("Threads:");
  const long kib_after = proc_value("VmRSS:");
  EXPECT_LE(threads_after, threads_before + kMoreThreads) << threads_before << " -> " << threads_after;
  EXPECT_LE(kib_after, kib_before + kMoreKib) << kib_before << " -> " << kib_after << " KiB";
  std::printf("OpenRouter %s: first call %.1f ms; chat turn: request after %.1f ms, answer after %.1f ms; %d calls: median %.2f ms, "
              "slowest %.2f ms; threads %ld -> %ld, RSS %ld -> %ld KiB\n",
              GetParam().name, first[0].took.count(), to_request.count(), to_answer.count(), kCalls, ms[ms.size() / 2], ms.back(),
              threads_before, threads_after, kib_before, kib_after);
}

INSTANTIATE_TEST_SUITE_P(OpenRouter, OfflineCatalogue,
                         ::testing::Values(Network{"dropping packets", "https://198.18.0.1"},
                                           Network{"refusing connections", "https://127.0.0.1:9"}),
                         [](const auto& info) { return info.index == 0 ? "DroppingPackets" : "RefusingConnections"; });

}  // namespace
}  // namespace velk::proxy
