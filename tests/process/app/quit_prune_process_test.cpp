// Quitting the running program while the end of a turn prunes a large activity log (100,000
// entries, as a synchronisation brings them; the prune takes seconds): the quit never waits for
// the prune and the program ends cleanly, every time.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "process/stub_model_fixture.hpp"

namespace velk::app {
namespace {

using namespace velk::app::testing::preamble;

constexpr int kEntries = 100'000;
constexpr int kQuits = 10;

// The folder's arrivals by rename, as the log writes an entry.
class Arrivals {
 public:
  explicit Arrivals(const fs::path& folder)
      : fd_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)),
        watch_(fd_ < 0 ? -1 : ::inotify_add_watch(fd_, folder.c_str(), IN_MOVED_TO)) {}
  ~Arrivals() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool watching() const { return watch_ >= 0; }
  // Waits for an entry file (not the seen time or the unread list) to arrive.
  bool wait_for_entry(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    alignas(inotify_event) char buffer[8192];
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      for (ssize_t at = 0; n > 0 && at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        const std::string name = event->len > 0 ? event->name : "";
        if (name.ends_with(".json") && !name.starts_with("_")) return true;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return false;
  }

 private:
  int fd_;
  int watch_;
};

class QuitPruneProcess : public testing::StubModelProgram {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(make_home_without_cloud("velk-quit-prune")); }

  // The log's 100,000 entries, one a minute back from `now`: those the last quit's prune removed
  // come back, the others stay as they are.
  static void fill(const fs::path& folder, std::int64_t now) {
    fs::create_directories(folder);
    for (int i = 0; i < kEntries; ++i) {
      const std::int64_t ts = now - 60'000LL * (i + 1);
      const std::string id = fmt::format("{}-pc-{:04x}", ts, i & 0xFFFF);
      const fs::path file = folder / (id + ".json");
      if (fs::exists(file)) continue;
      std::ofstream(file, std::ios::binary)
          << json{{"id", id}, {"ts", ts}, {"kind", "task"}, {"status", "completed"},
                  {"title", fmt::format("Look up the prices of shop number {}", i)}, {"chat", "c-old"},
                  {"session", ""}, {"cost", 0.0}, {"place", "pc"}}
                 .dump();
    }
  }
};

TEST_F(QuitPruneProcess, AQuitDuringTheActivityLogsPruneEndsCleanly) {
  const fs::path home = home_ / "home";
  const fs::path folder = home / ".velk" / "activity";
  const fs::path panic = home / ".velk" / "logs" / "panic.log";
  const std::int64_t start =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  int clean = 0;
  for (int run = 0; run < kQuits; ++run) {
    SCOPED_TRACE("quit " + std::to_string(run + 1));
    // The log as a synchronisation left it: every entry the last prune removed is back.
    std::error_code ec;
    fill(folder, start);
    pid_t pid = -1;
    auto page = launch_in(home, &pid);
    ASSERT_TRUE(page) << read(home / "stdout.txt");
    testing::use_stub_model(*page, model_.base_url(), "1:stub-model");
    Arrivals arrivals(folder);
    ASSERT_TRUE(arrivals.watching());

    script("Thought: done\nFinal Answer: Done.");
    testing::invoke(*page, "start_agent_task", {{"prompt", "Sort the holiday photos"}, {"chat", "c-prune"}});
    // The turn's entry is written; its prune of the 99,501 older ones begins with it.
    ASSERT_TRUE(arrivals.wait_for_entry(120s)) << read(home / ".velk" / "logs" / "velk.log");
    testing::post(*page, "/quit", json::object());
    const int code = testing::wait_exit(pid, 120s);
    EXPECT_EQ(code, 0) << read(home / ".velk" / "logs" / "velk.log");
    EXPECT_FALSE(fs::exists(panic)) << read(panic);
    if (code == 0 && !fs::exists(panic)) ++clean;
    fs::remove(panic, ec);
  }
  EXPECT_EQ(clean, kQuits);
}

}  // namespace
}  // namespace velk::app
