// Quitting the running program without the page's help (a signal, the bridge's quit) while it has
// no native window: a page that holds the event stream may be minimised in a browser, so holding
// it says nothing of being watched. The quit marks nothing seen; the page marks what its user
// watched itself, so a run that ended meanwhile stays for the next start's "While you were away".
#include <gtest/gtest.h>

#include <csignal>
#include <nlohmann/json.hpp>

#include "process/stub_model_fixture.hpp"

namespace velk::app {
namespace {

using namespace velk::app::testing::preamble;

class QuitSeenProcess : public testing::StubModelProgram {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(make_home_without_cloud("velk-quit-seen")); }

  static std::int64_t seen_mark(const fs::path& home) {
    const auto text = read(home / ".velk" / "activity" / "_seen.json");
    const auto v = json::parse(text, nullptr, false);
    return v.is_object() && v.contains("seen") ? v["seen"].get<std::int64_t>() : 0;
  }
};

TEST_F(QuitSeenProcess, AHeadlessQuitLeavesTheRunsForThePageToMark) {
  struct Case {
    const char* name;  // also the folder of the case's home
    bool page;     // a page holds the event stream (it may be minimised)
    bool signal;   // SIGTERM rather than the bridge's quit
  } cases[] = {
      {"page-bridge-quit", true, false},
      {"page-sigterm", true, true},
      {"no-page-bridge-quit", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path home = home_ / c.name;
    pid_t pid = -1;
    auto page = launch_in(home, &pid);
    ASSERT_TRUE(page) << read(home / "stdout.txt");
    testing::use_stub_model(*page, model_.base_url(), "1:stub-model");
    std::optional<EventReader> events;
    if (c.page) {
      events.emplace(*page, httplib::Headers{{"X-Velk-Token", page->token}});
      ASSERT_TRUE(testing::wait_until([&] { return events->seen(": connected\n\n"); }));
    }

    script("Thought: done\nFinal Answer: Done.");
    testing::invoke(*page, "start_agent_task", {{"prompt", "Sort the holiday photos"}, {"chat", "c-quit"}});
    std::int64_t ended = 0;
    ASSERT_TRUE(testing::wait_until(
        [&] {
          const json log = testing::invoke(*page, "list_activity");
          for (const auto& e : log["entries"])
            if (e["chat"] == "c-quit") ended = e["ts"];
          return ended > 0;
        },
        60s, 50ms));
    ASSERT_EQ(seen_mark(home), 0) << "nothing marked the run seen before the quit";

    if (c.signal) {
      ASSERT_EQ(::kill(pid, SIGTERM), 0);
    } else {
      testing::post(*page, "/quit", json::object());
    }
    EXPECT_EQ(testing::wait_exit(pid), 0) << read(home / "stdout.txt");
    events.reset();
    EXPECT_EQ(seen_mark(home), 0) << read(home / ".velk" / "logs" / "velk.log");
  }
}

}  // namespace
}  // namespace velk::app
