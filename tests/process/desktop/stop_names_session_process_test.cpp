// Ten emergency stops, one after the other, of a task holding the desktop, every other task started
// right after the stop before it while the fresh session is still on its way (as a user presses
// the stop again at once): every stop ends the desktop session and names it, in its answer and in its
// notification. On the tests' Debian root.
#include <gtest/gtest.h>

#include "process/desktop/desktop_stop_fixture.hpp"

namespace velk::desktop {
namespace {

using namespace stop_testing;

constexpr int kStops = 10;

class StopNamesSession : public DesktopTaskStop {
 protected:
  // The stops' "done" events the window builds its line from, in order: what each said it ended.
  std::vector<json> stops_told() {
    std::vector<json> out;
    for (const auto& [name, payload] : all_events(events_->received()))
      if (name == "emergency_stop" && payload.value("phase", "") == "done") out.push_back(payload["stopped"]);
    return out;
  }
  std::string desktop_state() { return invoke(*page_, "get_desktop_status").value("state", ""); }
  bool task_over() {
    const std::string now = invoke(*page_, "get_agent_state").value("status", "");
    return now != "running" && now != "asking" && now != "paused" && now != "planning";
  }
};

TEST_F(StopNamesSession, EveryStopOfATaskHoldingTheDesktopNamesTheSession) {
  use_debian_root();
  ASSERT_NO_FATAL_FAILURE(start());
  put("velk-hold-loop.sh", loop_script("velk-hold.txt"), fs::perms(0755));
  int named = 0;
  for (int i = 0; i < kStops; ++i) {
    SCOPED_TRACE("stop " + std::to_string(i + 1));
    std::error_code ec;
    fs::remove(workspace("velk-hold.txt"), ec);
    // Every other task waits for the fresh session to run; the others start at once, their stop
    // landing while the session is being replaced.
    if (i % 2 == 0) {
      ASSERT_TRUE(wait_until([&] { return desktop_state() == "running"; }, 400s, 200ms))
          << invoke(*page_, "get_desktop_status").dump() << output();
    }
    std::cout << "stop " << i + 1 << " with the desktop " << desktop_state() << "\n";
    run_task(std::string(kSession) + "sh /home/velk/workspace/velk-hold-loop.sh", "hold-" + std::to_string(i));
    ASSERT_TRUE(running("velk-hold.txt")) << invoke(*page_, "get_agent_steps").dump() << output();
    const json stopped = stop();
    EXPECT_EQ(stopped.value("session", false), true) << stopped.dump() << output();
    EXPECT_EQ(stopped.value("survivors", -1), 0) << stopped.dump();
    // The window's line is made from the stop's event: it names the session too.
    std::vector<json> told;
    EXPECT_TRUE(wait_until([&] { return (told = stops_told()).size() == static_cast<std::size_t>(i + 1); }, 30s, 50ms));
    const bool line_names = !told.empty() && told.back() == stopped;
    EXPECT_TRUE(line_names) << (told.empty() ? "no event" : told.back().dump());
    if (stopped.value("session", false) && line_names) ++named;
    ASSERT_TRUE(wait_until([&] { return task_over(); }, 120s, 50ms)) << invoke(*page_, "get_agent_state").dump();
  }
  std::cout << "the stop named the desktop session " << named << " of " << kStops << " times\n";
  // Once the last stop's fresh session is up, the desktop runs again.
  EXPECT_TRUE(wait_until([&] { return desktop_state() == "running"; }, 400s, 200ms))
      << invoke(*page_, "get_desktop_status").dump() << output();
}

}  // namespace
}  // namespace velk::desktop
