// The real program, headless, against what any local process could send its bridge: bodies nested
// far past the JSON layer's limit, a quarter gigabyte without the token, and fifty connections
// that trickle their bytes. It stays up, refuses early and keeps serving its window. Also the
// foundation commands over the bridge, and the workspace errors in the user's language.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "process/program_harness.hpp"
#include "testkit/raw_connection.hpp"

namespace velk::app {
namespace {

using namespace velk::app::testing::preamble;

class BridgeAbuse : public testing::ProgramFixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(make_home("velk-abuse"));
    env_.push_back("VELK_TEST_NO_SANDBOX=1");
    env_.push_back("VELK_CLOUD_URL=http://127.0.0.1:9");
    pid_ = spawn({VELK_BINARY, "--headless"}, env_, stdout_path());
    ASSERT_GT(pid_, 0);
    auto page = page_address(0);
    ASSERT_TRUE(page) << read_file(stdout_path()) << read_file(log_path());
    page_ = *page;
  }

  void TearDown() override {
    if (pid_ > 0 && page_.port > 0) {
      testing::post(page_, "/quit", json());
      EXPECT_EQ(wait_exit(pid_), 0) << read_file(log_path());
    }
    ProgramFixture::TearDown();
  }

  int connect_raw() const { return testkit::connect_loopback(page_.port); }

  // Resident memory of the program in KiB (0 when unknown).
  long resident_kib() const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(status, line))
      if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    return 0;
  }

  json invoke(const std::string& command, const json& args, int status) {
    return testing::invoke(page_, command, args, status);
  }

  pid_t pid_ = -1;
  Page page_;
};

TEST_F(BridgeAbuse, DeepBodyGetsAClearErrorAndTheProgramStaysUp) {
  for (const std::string command : {"set_settings", "save_settings", "save_chat"}) {
    const std::string deep = "{\"patch\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
    httplib::Client client("127.0.0.1", page_.port);
    client.set_read_timeout(20s);
    auto res = client.Post("/invoke/" + command, {{"X-Velk-Token", page_.token}}, deep, "application/json");
    ASSERT_TRUE(res) << command;
    EXPECT_EQ(res->status, 400) << command;
    EXPECT_NE(res->body.find("recursion limit exceeded"), std::string::npos) << res->body;
  }
  EXPECT_EQ(invoke("get_app_info", json::object(), 200)["name"], "VELK");
}

TEST_F(BridgeAbuse, TokenlessQuarterGigabyteIsRefusedUnread) {
  const long before = resident_kib();
  int fd = connect_raw();
  ASSERT_GE(fd, 0);
  const std::string head = "POST /invoke/save_settings HTTP/1.1\r\nHost: " + page_.host() +
                           "\r\nContent-Type: application/json\r\nContent-Length: 268435456\r\n\r\n";
  ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  // The refusal comes on the head alone, while the body has not been sent.
  std::string answer;
  char buf[4096];
  pollfd p{fd, POLLIN, 0};
  while (answer.find("\r\n\r\n") == std::string::npos && ::poll(&p, 1, 5000) == 1) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    answer.append(buf, static_cast<std::size_t>(n));
  }
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 403")) << answer;
  // Pushing the body anyway gets nowhere: the connection is closed, nothing is kept.
  const std::string chunk(1 << 20, 'x');
  std::size_t sent = 0;
  while (sent < (256u << 20)) {
    ssize_t n = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  ::close(fd);
  EXPECT_LT(sent, 64u << 20);
  EXPECT_LT(resident_kib() - before, 64 * 1024);
  EXPECT_EQ(invoke("get_app_info", json::object(), 200)["name"], "VELK");
}

TEST_F(BridgeAbuse, NormalRequestAnswersAtOnceWhileFiftySlowConnectionsAreHeld) {
  std::vector<int> slow;
  for (int i = 0; i < 50; ++i) {
    int fd = connect_raw();
    ASSERT_GE(fd, 0);
    const std::string start = "POST /invoke/get_app_info HTTP/1.1\r\nHost: " + page_.host() + "\r\nX-Velk";
    ASSERT_GT(::send(fd, start.data(), start.size(), MSG_NOSIGNAL), 0);
    slow.push_back(fd);
  }
  for (int round = 0; round < 3; ++round) {
    // A byte from each slow peer, then a normal request.
    for (int fd : slow) ::send(fd, "-", 1, MSG_NOSIGNAL);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(invoke("get_app_info", json::object(), 200)["name"], "VELK");
    // Far under the arrival limit of 10 s that a blocked request would wait for.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  }
  for (int fd : slow) ::close(fd);
}

// Slow senders of two kinds, 300 of each, more than the bridge has threads: the window's own
// requests answer as quickly as without them, and every slow sender is cut off after the arrival
// limit (10 s), not after the time its announced body would need.
struct SlowKind {
  const char* name;
  bool token;
  // What each sender sends at first, and then before each of the window's requests.
  std::string (*start)(const Page&);
  const char* more;
};

std::string paused_body(const Page& page) {
  // 12 MiB announced for a command that takes 16 MiB: a few bytes of it come, then nothing.
  return "POST /invoke/save_settings HTTP/1.1\r\nHost: " + page.host() + "\r\nX-Velk-Token: " + page.token +
         "\r\nContent-Type: application/json\r\nContent-Length: 12582912\r\n\r\n{\"set";
}
std::string trickled_head(const Page& page) {
  return "POST /invoke/get_app_info HTTP/1.1\r\nHost: " + page.host() + "\r\nX-Other";
}

class SlowSenders : public BridgeAbuse, public ::testing::WithParamInterface<SlowKind> {};

TEST_P(SlowSenders, TheWindowKeepsItsTimeAndTheSendersAreCutOff) {
  const SlowKind& kind = GetParam();
  // The window's request alone, for comparison.
  auto timed = [&] {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(invoke("get_app_info", json::object(), 200)["name"], "VELK");
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start);
  };
  const auto alone = timed();
  constexpr int kSenders = 300;
  std::vector<int> slow;
  const auto opened = std::chrono::steady_clock::now();
  for (int i = 0; i < kSenders; ++i) {
    int fd = connect_raw();
    ASSERT_GE(fd, 0) << i;
    ASSERT_TRUE(testkit::send_all(fd, kind.start(page_))) << i;
    slow.push_back(fd);
  }
  std::vector<double> loaded;
  for (int round = 0; round < 3; ++round) {
    if (*kind.more != '\0')
      for (int fd : slow) ::send(fd, kind.more, std::strlen(kind.more), MSG_NOSIGNAL);
    const auto took = timed();
    loaded.push_back(took.count());
    // A request that waited for a thread would wait for the arrival limit (10 s) or for a body's
    // time (up to a minute).
    EXPECT_LT(took, 4s) << kind.name << ", round " << round;
  }
  // Each sender is cut off once its time is up (the arrival limit, nothing for the 12 MiB that
  // never came), well before the minute such a body would have been given.
  double last_cut = 0;
  for (int fd : slow) {
    char c;
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 60'000), 1) << kind.name;
    EXPECT_LE(::recv(fd, &c, 1, 0), 0) << kind.name;
    last_cut = std::chrono::duration<double>(std::chrono::steady_clock::now() - opened).count();
    ::close(fd);
  }
  EXPECT_LT(last_cut, 30.0) << kind.name;
  std::printf("%s: the window's request alone %.1f ms, beside %d senders %.1f / %.1f / %.1f ms; the last sender "
              "cut off after %.1f s\n",
              kind.name, alone.count(), kSenders, loaded[0], loaded[1], loaded[2], last_cut);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, SlowSenders,
    ::testing::Values(SlowKind{"with the token, paused inside an announced body", true, paused_body, ""},
                      SlowKind{"without the token, trickling the head", false, trickled_head, "-"}),
    [](const auto& info) { return info.param.token ? std::string("PausedBodiesWithTheToken") : std::string("TricklingHeadsWithoutIt"); });

TEST_F(BridgeAbuse, FoundationCommandsAnswerAndWorkspaceErrorsFollowTheLanguage) {
  const json defaults = invoke("default_settings", json::object(), 200);
  EXPECT_EQ(defaults["settings_version"], 5);
  EXPECT_EQ(invoke("get_memory_default_path", json::object(), 200).get<std::string>(),
            (home_ / "Documents" / "VELK Memory").string());
  const std::string uninstall = invoke("launch_uninstaller", json::object(), 422)["error"];
  EXPECT_EQ(uninstall, "The uninstaller is only available in the installed version.");

  const json info = invoke("init_workspace", json::object(), 200);
  EXPECT_EQ(info["path"], (home_ / "VELK_Workspace").string());
  EXPECT_EQ(info["readme"], "README.txt");
  EXPECT_EQ(info["created"], true);
  EXPECT_EQ(info["files"], 0);
  EXPECT_EQ(invoke("init_workspace", json::object(), 200)["created"], false);
  // The README speaks of the system this program runs on and of its sandbox.
  const std::string english = read_file(home_ / "VELK_Workspace" / "README.txt");
  EXPECT_NE(english.find("This is the only folder on your Linux system that VELK is allowed to write to."),
            std::string::npos)
      << english;
  EXPECT_NE(english.find("isolated Linux sandbox (bubblewrap)"), std::string::npos) << english;
  EXPECT_EQ(english.find("Windows"), std::string::npos) << english;
  EXPECT_EQ(english.find("WSL"), std::string::npos) << english;

  invoke("set_language", {{"language", "de"}}, 200);
  EXPECT_EQ(invoke("set_workspace_path", {{"path", "relativ/ordner"}}, 422)["error"],
            "Bitte einen vollständigen Ordnerpfad eingeben (z. B. /home/anna/Projekte/VELK).");
  EXPECT_EQ(invoke("set_workspace_path", {{"path", home_.string()}}, 422)["error"],
            home_.string() + " kann nicht selbst der Arbeitsordner sein – wähle darin einen eigenen Ordner.");
  EXPECT_EQ(invoke("launch_uninstaller", json::object(), 422)["error"],
            "Der Deinstaller ist nur in der installierten Version verfügbar.");
  const fs::path chosen = home_ / "Arbeit" / "VELK";
  invoke("set_workspace_path", {{"path", chosen.string()}}, 200);
  const std::string readme = read_file(chosen / "LIESMICH.txt");
  EXPECT_TRUE(readme.starts_with("VELK Workspace\r\n==============\r\n\r\n")) << readme;
  EXPECT_NE(readme.find("deinem Linux-System"), std::string::npos) << readme;
  EXPECT_NE(readme.find("(bubblewrap)"), std::string::npos) << readme;
  EXPECT_TRUE(readme.ends_with("\r\n"));
}

}  // namespace
}  // namespace velk::app
