// The chat agent's view of the live desktop in the built program with the real sandbox: what it did
// in a window of one turn is in the system prompt of the next, beside that window.
#include <gtest/gtest.h>

#include <iostream>

#include "process/desktop/desktop_stop_fixture.hpp"

namespace velk::desktop {
namespace {

using namespace stop_testing;

class LiveDesktopPrompt : public DesktopTaskStop {
 protected:
  // The system prompt of the first model request from `from` on whose task is `goal`; empty when
  // there is none.
  std::string system_prompt(const std::string& goal, std::size_t from = 0) const {
    const auto requests = model_.chat_requests();
    for (std::size_t i = from; i < requests.size(); ++i) {
      if (requests[i].body.find(goal) == std::string::npos) continue;
      for (const auto& m : requests[i].json().value("messages", json::array())) {
        if (m.value("role", "") == "system") return m.value("content", "");
      }
    }
    return {};
  }
  bool finished(const std::string& chat) {
    const json state = invoke(*page_, "get_agent_state");
    return state.value("chat", "") == chat && state.value("status", "") == "completed";
  }
  void script(const std::string& reply) {
    model_.push_chat(testkit::json_reply(testkit::OllamaStub::chat_answer(reply)));
  }
  // The last user message of every model request of the task `goal`, in order.
  std::vector<std::string> last_user_messages(const std::string& goal) const {
    std::vector<std::string> out;
    for (const auto& r : model_.chat_requests()) {
      if (r.body.find(goal) == std::string::npos) continue;
      std::string last;
      for (const auto& m : r.json().value("messages", json::array())) {
        if (m.value("role", "") == "user" && m["content"].is_string()) last = m["content"].get<std::string>();
      }
      out.push_back(last);
    }
    return out;
  }
};

// A step that opened a window is followed by what the window in front shows, as text: the next
// model request carries it; a shell step gets nothing of the desktop.
TEST_F(LiveDesktopPrompt, AfterAWindowStepTheModelReadsTheWindowInFront) {
  ASSERT_NO_FATAL_FAILURE(start());
  for (const std::string& reply : {react("run_command", "printf 'Velk window text\\n' > /home/velk/workspace/velk-view.txt"),
                                   react("open_file", "/home/velk/workspace/velk-view.txt"),
                                   std::string("Thought: done\nFinal Answer: Opened.")}) {
    script(reply);
  }
  const std::string goal = "Open velk-view.txt in the editor";
  invoke(*page_, "start_agent_task", {{"prompt", goal}, {"chat", "c-view-1"}});
  ASSERT_TRUE(wait_until([&] {
    say_yes_to_the_agent();
    return finished("c-view-1");
  }, 240s, 200ms)) << invoke(*page_, "get_agent_state").dump() << invoke(*page_, "get_agent_steps").dump();

  const std::string heading = "[The window in front now, as text – click x,y takes the numbers:]\n";
  const auto turns = last_user_messages(goal);
  ASSERT_EQ(turns.size(), 3u) << output();
  EXPECT_EQ(turns[1].find(heading), std::string::npos) << "a shell step shows no window:\n" << turns[1];
  const auto at = turns[2].find(heading);
  ASSERT_NE(at, std::string::npos) << "no view of the window after open_file:\n" << turns[2] << output();
  const std::string view = turns[2].substr(at + heading.size());
  std::cout << "the view after open_file:\n" << view << "\n";
  EXPECT_NE(view.find("Velk window text"), std::string::npos) << view;

  int status = -1;
  app::testing::invoke_long(*page_, "stop_desktop", status, 120s);
  EXPECT_EQ(status, 200);
  app::testing::post(*page_, "/quit", json::object());
  EXPECT_EQ(app::testing::wait_exit(pid_, 120s), 0) << output();
}

// A creative app the launcher installed as an app image starts by its command name in the agent's
// own commands, from the link the desktop's start made for it.
TEST_F(LiveDesktopPrompt, ALauncherAppStartsByItsNameInTheAgentsCommands) {
  ASSERT_NO_FATAL_FAILURE(start());
  // The launcher's record and its app image, made by the sandbox user as the launcher would.
  script(react("run_command",
               "mkdir -p ~/Apps ~/.local/share/zorvo-launcher && "
               "printf '#!/bin/sh\\necho \"pixelzorv ran with $*\"\\n' > ~/Apps/pixelzorv.AppImage && "
               "chmod 755 ~/Apps/pixelzorv.AppImage && "
               "printf '%s' '{\"apps\": {\"pixelzorv\": {\"kind\": \"AppImage\", \"version\": \"2.2\", "
               "\"path\": \"/home/velk/Apps/pixelzorv.AppImage\"}}}' > ~/.local/share/zorvo-launcher/installed.json"));
  script("Thought: done\nFinal Answer: Installed.");
  invoke(*page_, "start_agent_task", {{"prompt", "Install the photo editor"}, {"chat", "c-zorv-0"}});
  ASSERT_TRUE(wait_until([&] {
    say_yes_to_the_agent();
    return finished("c-zorv-0");
  }, 240s, 200ms)) << invoke(*page_, "get_agent_state").dump() << invoke(*page_, "get_agent_steps").dump();
  // The desktop's next start links the launcher's apps.
  int status = -1;
  app::testing::invoke_long(*page_, "stop_desktop", status, 120s);
  ASSERT_EQ(status, 200);
  const json again = app::testing::invoke_long(*page_, "start_desktop", status, 400s);
  ASSERT_EQ(status, 200) << again.dump() << output();

  script(react("run_command", "pixelzorv --batch && pixelzorv-cli --help"));
  script("Thought: done\nFinal Answer: Ran.");
  invoke(*page_, "start_agent_task", {{"prompt", "Run the photo editor in batch mode"}, {"chat", "c-zorv-1"}});
  ASSERT_TRUE(wait_until([&] {
    say_yes_to_the_agent();
    return finished("c-zorv-1");
  }, 240s, 200ms)) << invoke(*page_, "get_agent_state").dump() << invoke(*page_, "get_agent_steps").dump();
  const json steps = invoke(*page_, "get_agent_steps");
  const auto step = std::find_if(steps.begin(), steps.end(), [](const json& s) {
    return s.value("tool", "") == "run_command" && s.value("input", "").starts_with("pixelzorv");
  });
  ASSERT_NE(step, steps.end()) << steps.dump();
  const std::string out = step->value("output", "");
  EXPECT_NE(out.find("pixelzorv ran with --batch"), std::string::npos) << out;
  EXPECT_NE(out.find("pixelzorv ran with --help"), std::string::npos) << out;
  EXPECT_EQ((*step)["ok"], true) << step->dump() << output();

  app::testing::invoke_long(*page_, "stop_desktop", status, 120s);
  EXPECT_EQ(status, 200);
  app::testing::post(*page_, "/quit", json::object());
  EXPECT_EQ(app::testing::wait_exit(pid_, 120s), 0) << output();
}

// A click that opens another page in the sandbox's browser: the agent reads that page once it has
// loaded, with its cookie banner answered by refusing (the page records which button was pressed).
TEST_F(LiveDesktopPrompt, AClickThatOpensAPageReadsItWithItsCookieBannerRefused) {
  if (!fs::exists("/usr/bin/chromium")) VELK_SKIP_OR_FAIL() << "/usr/bin/chromium is not installed (scripts/install-deps)";
  ASSERT_NO_FATAL_FAILURE(start());
  const std::string first =
      "<!doctype html><title>First</title><body><a href=\"second.html\" style=\"font-size:40px\">Next page</a></body>";
  // The banner comes a moment after the page, as a consent manager's script shows it.
  const std::string second =
      "<!doctype html><title>Second</title><body><h1>Second page</h1><p id=\"c\">none</p><script>"
      "setTimeout(function(){var d=document.createElement(\"div\");d.style=\"position:fixed;bottom:0;left:0;right:0;"
      "background:#ddd;padding:16px\";d.innerHTML=\"We use cookies for tracking. <button>Reject all</button> "
      "<button>Accept all</button>\";d.querySelectorAll(\"button\").forEach(function(b){b.onclick=function(){"
      "document.getElementById(\"c\").textContent=\"pressed \"+b.textContent;d.remove();};});"
      "document.body.appendChild(d);},300);</script></body>";
  // The pages are files of the workspace: the browser opens them from there.
  const std::string pages = "mkdir -p /home/velk/workspace/pages && cd /home/velk/workspace/pages && printf '%s' '" +
                            first + "' > index.html && printf '%s' '" + second + "' > second.html";
  script(react("run_command", pages));
  script(react("open_file", "/home/velk/workspace/pages/index.html"));
  script(react("click", "1"));
  script("Thought: done\nFinal Answer: Opened.");
  const std::string goal = "Open the next page";
  invoke(*page_, "start_agent_task", {{"prompt", goal}, {"chat", "c-page-1"}});
  ASSERT_TRUE(wait_until([&] {
    say_yes_to_the_agent();
    return finished("c-page-1");
  }, 300s, 200ms)) << invoke(*page_, "get_agent_state").dump() << invoke(*page_, "get_agent_steps").dump();
  const json steps = invoke(*page_, "get_agent_steps");
  const auto click = std::find_if(steps.begin(), steps.end(), [](const json& s) { return s.value("tool", "") == "click"; });
  ASSERT_NE(click, steps.end()) << steps.dump();
  ASSERT_EQ((*click)["ok"], true) << steps.dump() << output();
  const auto turns = last_user_messages(goal);
  ASSERT_EQ(turns.size(), 4u) << output();
  const std::string& seen = turns[3];
  EXPECT_NE(seen.find("Second page"), std::string::npos) << "the click's page is read once loaded:\n" << seen
                                                         << "\nafter open_file:\n" << turns[2];
  EXPECT_NE(seen.find("pressed Reject all"), std::string::npos) << "the refusal was pressed and the page says so:\n" << seen;
  EXPECT_EQ(seen.find("We use cookies"), std::string::npos) << "no banner is left in what the agent reads:\n" << seen;

  int status = -1;
  app::testing::invoke_long(*page_, "stop_desktop", status, 120s);
  EXPECT_EQ(status, 200);
  app::testing::post(*page_, "/quit", json::object());
  EXPECT_EQ(app::testing::wait_exit(pid_, 120s), 0) << output();
}

// The agent opens a text file in the editor and types into it; the next turn's prompt lists that
// window with what was typed, which the first turn's prompt did not.
TEST_F(LiveDesktopPrompt, TheNextTurnSeesTheWindowTypedIntoAndWhatWasTyped) {
  ASSERT_NO_FATAL_FAILURE(start());
  // The sandbox user makes the file, so the editor opens it writable.
  for (const std::string& reply : {react("run_command", ": > /home/velk/workspace/velk-note.txt"),
                                   react("open_file", "/home/velk/workspace/velk-note.txt"),
                                   react("type", "velk agent note"), std::string("Thought: done\nFinal Answer: Typed.")}) {
    script(reply);
  }
  const std::string first_goal = "Write a note into velk-note.txt in the editor";
  invoke(*page_, "start_agent_task", {{"prompt", first_goal}, {"chat", "c-live-1"}});
  ASSERT_TRUE(wait_until([&] {
    say_yes_to_the_agent();
    return finished("c-live-1");
  }, 240s, 200ms)) << invoke(*page_, "get_agent_state").dump() << invoke(*page_, "get_agent_steps").dump();
  const json steps = invoke(*page_, "get_agent_steps");
  for (const char* tool : {"run_command", "open_file", "type"}) {
    const auto step = std::find_if(steps.begin(), steps.end(), [&](const json& s) { return s.value("tool", "") == tool; });
    ASSERT_NE(step, steps.end()) << steps.dump();
    ASSERT_EQ((*step)["ok"], true) << step->dump() << output();
  }

  const std::string recent_heading = "What you did lately in these windows (oldest first)";
  // The editor shows the file's path and, once it has seen the change, a star (it may not have yet
  // when the next turn starts at once); the item is named as the window is at that moment.
  const std::string title = "~/workspace/velk-note.txt - Mousepad";
  auto front_of = [](const std::string& t) { return "Window in front (active): „" + t + "“ (mousepad)\n"; };
  auto item_of = [](const std::string& t) { return "- „" + t + "“: typed „velk agent note“\n"; };
  const std::string before = system_prompt(first_goal);
  EXPECT_NE(before.find("# Live desktop right now (shared with the user)"), std::string::npos) << before;
  EXPECT_EQ(before.find(recent_heading), std::string::npos) << "nothing was done yet:\n" << before;

  const std::size_t first_turn = model_.chat_requests().size();
  script("Thought: done\nFinal Answer: Noted.");
  const std::string next_goal = "Now tell me what you wrote there";
  invoke(*page_, "start_agent_task", {{"prompt", next_goal}, {"chat", "c-live-2"}});
  ASSERT_TRUE(wait_until([&] { return finished("c-live-2"); }, 120s, 200ms)) << invoke(*page_, "get_agent_state").dump();
  const std::string next = system_prompt(next_goal, first_turn);
  const auto section = next.find("# Live desktop right now (shared with the user)");
  ASSERT_NE(section, std::string::npos) << next;
  const std::string now_title = next.find(front_of("*" + title), section) != std::string::npos ? "*" + title : title;
  EXPECT_NE(next.find(front_of(now_title), section), std::string::npos) << next.substr(section);
  const auto heading = next.find(recent_heading, section);
  ASSERT_NE(heading, std::string::npos) << "no note of the typing in the next turn's live desktop:\n" << next.substr(section);
  EXPECT_NE(next.find(item_of(now_title), heading), std::string::npos) << next.substr(section);

  int status = -1;
  app::testing::invoke_long(*page_, "stop_desktop", status, 120s);
  EXPECT_EQ(status, 200);
  app::testing::post(*page_, "/quit", json::object());
  EXPECT_EQ(app::testing::wait_exit(pid_, 120s), 0) << output();
}

}  // namespace
}  // namespace velk::desktop
