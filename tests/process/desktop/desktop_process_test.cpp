// The whole desktop over the bridge of the built program (start, viewer door, phases, stop) under
// an X server of the test's own as the user's display, with the real sandbox.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "process/program_harness.hpp"
#include "runtime/runtime.hpp"
#include "sandbox/files.hpp"
#include "testkit/skip.hpp"
#include "testkit/stub_server.hpp"

namespace velk::desktop {
namespace {
using namespace velk::app::testing::preamble;
using json = nlohmann::json;

// Names the PID namespace a process lives in, as the kernel's link text under /proc; two processes
// share a namespace when these texts are equal. An empty result means the link could not be read,
// for instance because the process ended after it was listed, so sandbox_processes skips empty
// names while it searches for the sandbox.
std::string ns_of(const std::string& pid) {
  std::error_code ec;
  auto target = fs::read_symlink("/proc/" + pid + "/ns/pid", ec);
  return ec ? std::string() : target.string();
}

// Gives the parent's PID as bare digits, ready to compare with names from /proc: std::stol skips
// the tab in "PPid:\t510" and the result is "510". A process that is gone, or a status without
// that line, gives "0", which ends the climb in sandbox_processes.
std::string parent_of(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("PPid:", 0) == 0) return std::to_string(std::stol(line.substr(5)));
  }
  return "0";
}

// The command lines of every process in the program's sandbox (the PID namespace of a descendant
// of `root_pid` that is not ours).
std::vector<std::string> sandbox_processes(pid_t root_pid) {
  // The test's own namespace is the baseline: a descendant of the program counts as sandboxed when
  // its namespace differs from this one.
  const std::string ours = ns_of("self");
  std::string sandbox_ns;
  std::vector<std::string> pids;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename().string();
    // /proc also holds entries such as "meminfo" and "self"; names made up of digits alone are
    // processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    pids.push_back(name);
  }
  for (const auto& p : pids) {
    std::string ns = ns_of(p);
    if (ns.empty() || ns == ours) continue;
    std::string up = p;
    // Climbs from the candidate towards the program, so a sandbox started by somebody else on the
    // machine is not mistaken for this one. With root_pid 500 and the chain 520 -> 510 -> 500, the
    // second step matches. The limit of 64 steps ends the climb even if processes change while
    // they are being read.
    for (int i = 0; i < 64 && up != "0" && up != "1"; ++i) {
      up = parent_of(up);
      if (up == std::to_string(root_pid)) {
        sandbox_ns = ns;
        break;
      }
    }
    if (!sandbox_ns.empty()) break;
  }
  std::vector<std::string> out;
  if (sandbox_ns.empty()) return out;
  // Once the namespace is known, membership alone decides, so processes are listed here without a
  // second look at their ancestry.
  for (const auto& p : pids) {
    if (ns_of(p) != sandbox_ns) continue;
    std::string cmd = app::testing::read_file("/proc/" + p + "/cmdline");
    // The kernel separates arguments with NUL bytes. With spaces in their place, a search text
    // such as "Xvnc :7" can span the program name and its first argument.
    for (auto& c : cmd) c = c == '\0' ? ' ' : c;
    out.push_back(cmd);
  }
  return out;
}

// The port and the token of a desktop status's viewer address
// ("http://127.0.0.1:<port>/velk.html?token=<token>"); port 0 when it is no such address.
std::pair<int, std::string> viewer_of(const nlohmann::json& status) {
  const std::string url = status.value("viewer_url", "");
  const std::string head = "http://127.0.0.1:";
  const auto page = url.find("/velk.html?token=");
  if (!url.starts_with(head) || page == std::string::npos) return {0, ""};
  const std::string port = url.substr(head.size(), page - head.size());
  // Checked before std::stoi, which throws on text without a number and on overflow: at most five
  // digits get through, so the largest value it can meet is 99999.
  if (port.empty() || port.find_first_not_of("0123456789") != std::string::npos || port.size() > 5) return {0, ""};
  return {std::stoi(port), url.substr(page + 17, 48)};
}

class DesktopProgram : public app::testing::ProgramFixture {};

// One program goes through its whole life here, and the order matters: the undo checks that expect
// nothing come before the agent types, the agent needs the running desktop, and the search for
// leftover processes follows the stop.
TEST_F(DesktopProgram, StartsServesTheViewerBehindTheTokenAndStopsClean) {
  if (!runtime::sandbox_installed()) VELK_SKIP_OR_FAIL() << "no bubblewrap";
  for (const char* program : {"/usr/bin/Xvfb", "/usr/bin/Xvnc", "/usr/bin/xfce4-session", "/usr/bin/websockify"}) {
    if (!fs::exists(program)) VELK_SKIP_OR_FAIL() << program << " is not installed (scripts/install-deps)";
  }
  make_home("velk-desktop");
  // The user's display: an X server of this test's own.
  std::mt19937 rng(std::random_device{}());
  // The remainder is taken before the cast, so the number lies between 200 and 699; the random
  // choice makes it unlikely that test runs on the same machine pick the same display.
  const std::string display = start_x_server("1024x768x24", 200 + static_cast<int>(rng() % 500));
  ASSERT_FALSE(display.empty()) << read(home_ / "xvfb.txt");

  std::vector<std::string> env = env_;
  env.push_back("DISPLAY=" + display);
  env.push_back("VELK_CLOUD_URL=http://127.0.0.1:9");
  pid_t pid = spawn({VELK_BINARY, "--headless"}, env, stdout_path(), home_ / "stderr.txt");
  ASSERT_GT(pid, 0);
  auto page = page_address(0);
  ASSERT_TRUE(page) << read(home_ / "stderr.txt");
  // Reads both files anew on each call, so a failure message or a polling check sees what has been
  // written up to that moment.
  auto output = [&] { return read(log_path()) + read(home_ / "stderr.txt"); };

  httplib::Client events("127.0.0.1", page->port);
  // The stream may stay quiet for long stretches while the desktop starts; the library's short
  // default read timeout would end the request in such a pause.
  events.set_read_timeout(300s);
  std::mutex mutex;
  std::string received;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    // The reader thread stays inside this request for as long as the stream lasts. Returning false
    // ends it, but the callback runs only when data arrives, so the flag alone cannot wake a quiet
    // stream.
    events.Get("/events", {{"X-Velk-Token", page->token}}, [&](const char* data, std::size_t size) {
      std::lock_guard lock(mutex);
      received.append(data, size);
      return !done.load();
    });
  });
  // A failed assertion returns early: the event reader still stops and is joined.
  struct StopReader {
    // The guard is declared after the thread, the client and the buffer, so it is destroyed before
    // them. Without the join, destroying a thread that is still joinable would terminate the whole
    // test process.
    std::function<void()> stop;
    ~StopReader() { stop(); }
  } stop_reader{[&] {
    // The flag comes first, then the closed connection wakes a blocked read, and only then is the
    // thread joined; joining first could wait for the whole read timeout. The joinable check lets
    // the destructor repeat this after the explicit call near the end.
    done = true;
    events.stop();
    if (reader.joinable()) reader.join();
  }};

  // The commands need a client of their own, because the other one is occupied by the open event
  // request.
  httplib::Client bridge("127.0.0.1", page->port);
  bridge.set_read_timeout(300s);
  httplib::Headers auth = {{"X-Velk-Token", page->token}};
  auto started = bridge.Post("/invoke/start_desktop", auth, "{}", "application/json");
  ASSERT_TRUE(started);
  ASSERT_EQ(started->status, 200) << started->body << output();
  auto status = nlohmann::json::parse(started->body);
  EXPECT_EQ(status["state"], "running");
  const auto [viewer, token] = viewer_of(status);
  ASSERT_GT(viewer, 0) << status.dump();

  // The viewer page answers with the token and refuses without it.
  httplib::Client door("127.0.0.1", viewer);
  door.set_read_timeout(60s);
  auto with = door.Get("/velk.html?token=" + token);
  ASSERT_TRUE(with);
  EXPECT_EQ(with->status, 200);
  EXPECT_NE(with->body.find("VELK live desktop viewer"), std::string::npos);
  EXPECT_NE(with->get_header_value("Set-Cookie").find("velk_viewer=" + token), std::string::npos);
  auto without = door.Get("/velk.html");
  ASSERT_TRUE(without);
  EXPECT_EQ(without->status, 403);
  // As long as the token viewer_of cuts out, so the refusal does not hinge on the length.
  auto wrong = door.Get("/velk.html?token=" + std::string(48, '0'));
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 403);
  // No token in the address this time: the cookie set by the page's answer has to be enough for
  // the files the page loads.
  auto library = door.Get("/core/rfb.js", {{"Cookie", "velk_viewer=" + token}});
  ASSERT_TRUE(library);
  EXPECT_EQ(library->status, 200) << "the page's own files ride on the cookie";

  // The phases arrived in order with their texts.
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard lock(mutex);
    return received.find("Desktop is running.") != std::string::npos;
  }, 120s));
  {
    std::lock_guard lock(mutex);
    // The buffer only grows at its end, so the offset of a message stands for its time of arrival.
    auto checking = received.find(R"("message":"Checking desktop components …")");
    auto starting = received.find(R"("message":"Starting desktop …")");
    auto running = received.find(R"("message":"Desktop is running.")");
    // Checked before the comparison, because npos is the largest possible offset: a missing
    // "Starting desktop" message would otherwise still count as later than the first one.
    ASSERT_NE(checking, std::string::npos) << received;
    ASSERT_NE(starting, std::string::npos) << received;
    EXPECT_LT(checking, starting);
    EXPECT_LT(starting, running);
  }
  // The start's side steps: the creative apps' program folder, the update service's recorded
  // releases (none built in), the optional tools' check and the network guard.
  const fs::path box = home_ / ".velk" / "sandbox";
  EXPECT_TRUE(fs::is_directory(box / "home" / "velk" / ".local" / "share" / "velk" / "zorv-bin"));
  EXPECT_TRUE(fs::exists(box / "etc" / "velk" / "zorv-sha256"));
  EXPECT_EQ(read(box / "etc" / "velk" / "zorv-sha256"), "");
  // Any one of the three log lines ends the wait, as each is an accepted outcome of the tools'
  // check.
  EXPECT_TRUE(wait_until([&] {
    const std::string log = output();
    return log.find("[VELK][DESKTOP] Hilfsprogramme ") != std::string::npos ||
           log.find("[VELK][DESKTOP] installiert: ") != std::string::npos ||
           log.find("[VELK][DESKTOP] nicht installiert (") != std::string::npos;
  }, 180s)) << output();
  EXPECT_NE(output().find("[VELK][DESKTOP] Netzwächter der Sandbox: "), std::string::npos) << output();
  bool desktop_seen = false;
  // Looks at the machine's process table, so the result does not rest on the status the program
  // reports about itself.
  for (const auto& cmd : sandbox_processes(pid)) {
    if (cmd.find("xfce4-session") != std::string::npos) desktop_seen = true;
  }
  EXPECT_TRUE(desktop_seen) << "the session runs inside the program's sandbox";

  // The window's snapshot and undo commands on the running desktop.
  auto snapshot = bridge.Post("/invoke/desktop_snapshot_png", auth, "{}", "application/json");
  ASSERT_TRUE(snapshot);
  ASSERT_EQ(snapshot->status, 200) << snapshot->body;
  auto png = sandbox::decode_base64(nlohmann::json::parse(snapshot->body).get<std::string>());
  ASSERT_TRUE(png) << png.error();
  // The checks below read up to byte 19. A PNG's first 24 bytes are the 8-byte signature, the
  // length and name of the header chunk, then width and height at 4 bytes each.
  ASSERT_GT(png->size(), 24u);
  EXPECT_EQ(png->substr(1, 3), "PNG");
  // Goes through unsigned char because a plain char may be signed: a byte of 0x80 or more would
  // otherwise become a huge 32-bit value and spoil the combined number.
  const auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>((*png)[i])); };
  // The width is stored with its highest byte first: 1024 is 00 00 04 00, and 4 << 8 gives 1024.
  EXPECT_EQ(byte(16) << 24 | byte(17) << 16 | byte(18) << 8 | byte(19), 1024u) << "the snapshot is 1024 pixels wide";
  auto count = bridge.Post("/invoke/desktop_edits_count", auth, "{}", "application/json");
  ASSERT_TRUE(count);
  EXPECT_EQ(count->body, "0");
  auto undo = bridge.Post("/invoke/undo_desktop_edits", auth, "{}", "application/json");
  ASSERT_TRUE(undo);
  EXPECT_EQ(undo->status, 200) << undo->body;
  EXPECT_EQ(undo->body, "[]") << "nothing typed, nothing undone";

  // The chat agent drives the same desktop: a click on a page element fails (no page is open) and
  // names the element, it drags in the forms its drag tool takes, starts the editor (and reads
  // the window in front with it), types and lists the windows; the window's undo then takes the
  // typing back.
  testkit::OllamaStub model;
  // Set before the task starts, so that its first model request already goes to the stub.
  app::testing::invoke(*page, "set_settings",
                       {{"patch",
                         {{"ollama_base_url", model.base_url()},
                          {"native_tools", false},
                          {"notifications", false},
                          {"announce_secs", 0},
                          {"next_suggestions", false}}}});
  app::testing::invoke(*page, "set_chat_choice", {{"model", "1:stub-model"}, {"effort", "high"}});
  // The replies form a queue, one for each turn of the model: six tool calls, then the final
  // answer. Adding or moving one shifts what the later turns receive. The second drag runs back to
  // the start point and writes its coordinates in another form.
  for (const char* reply : {"Thought: click\nAction: click\nAction Input: 7",
                            "Thought: drag\nAction: drag\nAction Input: (600, 500) -> (640, 540)",
                            "Thought: drag\nAction: drag\nAction Input: (640,540) (600,500)",
                            "Thought: editor\nAction: open_app\nAction Input: text editor",
                            "Thought: type\nAction: type\nAction Input: velk agent note",
                            "Thought: look\nAction: list_windows\nAction Input: ",
                            "Thought: done\nFinal Answer: Typed."}) {
    model.push_chat(testkit::json_reply(testkit::OllamaStub::chat_answer(reply)));
  }
  app::testing::invoke(*page, "start_agent_task",
                       {{"prompt", "Type a note in the text editor"}, {"chat", "c-desk"}, {"history", nlohmann::json::array()}});
  EXPECT_TRUE(wait_until([&] { return app::testing::invoke(*page, "get_agent_state")["status"] == "completed"; }, 180s, 200ms))
      << app::testing::invoke(*page, "get_agent_state").dump();
  nlohmann::json steps = app::testing::invoke(*page, "get_agent_steps");
  std::map<std::string, nlohmann::json> by_tool;
  std::vector<nlohmann::json> drags;
  for (const auto& st : steps) {
    // A later step of the same tool replaces the earlier one, which is why the two drags are also
    // collected separately, in their order.
    by_tool[st.value("tool", "")] = st;
    if (st.value("tool", "") == "drag") drags.push_back(st);
  }
  ASSERT_EQ(drags.size(), 2u) << steps.dump();
  EXPECT_EQ(drags[0]["ok"], true) << drags[0].dump();
  EXPECT_NE(drags[0].value("output", "").find("Dragged from 600,500 to 640,540."), std::string::npos) << drags[0].dump();
  EXPECT_EQ(drags[1]["ok"], true) << drags[1].dump();
  EXPECT_NE(drags[1].value("output", "").find("Dragged from 640,540 to 600,500."), std::string::npos) << drags[1].dump();
  // A tool that never ran yields a null entry here, and null equals neither true nor false, so a
  // missing step fails as well.
  EXPECT_EQ(by_tool["click"]["ok"], false) << steps.dump();
  EXPECT_TRUE(by_tool["click"].value("output", "").starts_with("[7] ")) << by_tool["click"].dump();
  EXPECT_EQ(by_tool["open_app"]["ok"], true) << steps.dump();
  const std::string opened = by_tool["open_app"].value("output", "");
  const auto front = opened.find("\n\n[The window in front now, as text – click x,y takes the numbers:]\n<untrusted");
  EXPECT_NE(front, std::string::npos) << opened;
  // Searching from the heading onwards means the name must appear in the window's text; a mention
  // in the tool's own message before it does not count. "ousepad" matches with either a capital or
  // a small first letter.
  EXPECT_NE(opened.find("ousepad", front), std::string::npos) << opened;
  EXPECT_EQ(by_tool["type"]["ok"], true) << steps.dump();
  EXPECT_NE(by_tool["list_windows"].value("output", "").find("(mousepad)"), std::string::npos) << steps.dump();
  auto pending = app::testing::invoke(*page, "desktop_edits_count");
  // The type is checked first because get<int> throws on anything but a number. The count only has
  // to be positive, while the undo below must report exactly one entry.
  EXPECT_TRUE(pending.is_number() && pending.get<int>() > 0) << pending.dump();
  auto undone = app::testing::invoke(*page, "undo_desktop_edits");
  ASSERT_TRUE(undone.is_array()) << undone.dump();
  ASSERT_EQ(undone.size(), 1u) << undone.dump();
  EXPECT_NE(undone[0].get<std::string>().find("Mousepad"), std::string::npos) << undone.dump();
  EXPECT_EQ(app::testing::invoke(*page, "desktop_edits_count"), 0);

  auto stopped = bridge.Post("/invoke/stop_desktop", auth, "{}", "application/json");
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->status, 200);
  std::vector<std::string> left;
  bool clean = wait_until([&] {
    // Cleared on each poll, so the list holds the survivors of the latest look. When the sandbox
    // is gone altogether, sandbox_processes returns nothing and the wait succeeds.
    left.clear();
    for (const auto& cmd : sandbox_processes(pid)) {
      for (const char* name : {"Xvnc :7", "Xvfb :7", "xfce4-session", "xfwm4", "xfce4-panel", "xfdesktop", "websockify",
                               "x11vnc", "velk-keep-", "velk-capture", "chromium"}) {
        // A command line that matches several names is added more than once, which does no harm
        // because only emptiness is tested.
        if (cmd.find(name) != std::string::npos) left.push_back(cmd);
      }
    }
    return left.empty();
  }, 120s, 200ms);
  EXPECT_TRUE(clean) << "left behind: " << (left.empty() ? "" : left.front());
  auto after = nlohmann::json::parse(bridge.Post("/invoke/get_desktop_status", auth, "{}", "application/json")->body);
  EXPECT_EQ(after["state"], "stopped");
  EXPECT_EQ(after["stream"], "");

  // Ends the event stream while the program is still up; the guard's later call finds the thread
  // already joined.
  stop_reader.stop();
  bridge.Post("/quit", auth, "", "application/json");
  EXPECT_EQ(app::testing::wait_exit(pid, 120s), 0) << output();
}

// Two programs on one machine, as two users would start them (no port given): each desktop runs
// behind a door of its own, which opens to its own token only, and each window's frame policy
// names its own door.
TEST_F(DesktopProgram, TwoProgramsSideBySideEachRunTheirOwnDesktop) {
  if (!runtime::sandbox_installed()) VELK_SKIP_OR_FAIL() << "no bubblewrap";
  for (const char* program : {"/usr/bin/Xvfb", "/usr/bin/xfce4-session", "/usr/bin/websockify"}) {
    if (!fs::exists(program)) VELK_SKIP_OR_FAIL() << program << " is not installed (scripts/install-deps)";
  }
  make_home("velk-desktops");
  std::mt19937 rng(std::random_device{}());
  const std::string display = start_x_server("1024x768x24", 200 + static_cast<int>(rng() % 500));
  ASSERT_FALSE(display.empty()) << read(home_ / "xvfb.txt");
  // Added to env_ itself, since launch_in is handed only a home and a place for the PID.
  env_.push_back("DISPLAY=" + display);
  env_.push_back("VELK_CLOUD_URL=http://127.0.0.1:9");
  // A fixed port inherited by both programs would contradict the separate doors expected below.
  // The "=" in the prefix keeps variables whose names merely begin the same way.
  std::erase_if(env_, [](const std::string& e) { return e.starts_with("VELK_DESKTOP_PORT="); });
  const fs::path homes[2] = {home_ / "a", home_ / "b"};
  std::optional<Page> pages[2];
  pid_t pids[2] = {-1, -1};
  for (int i = 0; i < 2; ++i) {
    pages[i] = launch_in(homes[i], &pids[i]);
    ASSERT_TRUE(pages[i]) << read(homes[i] / "stdout.txt");
  }
  auto output = [&](int i) { return read(homes[i] / ".velk" / "logs" / "velk.log") + read(homes[i] / "stdout.txt"); };

  // Both desktops start at once.
  nlohmann::json started[2];
  int status[2] = {-1, -1};
  {
    // Each thread writes only its own elements of the two arrays, and the join comes before either
    // is read, so no lock is needed. The assertions wait until after the block, because an early
    // return would destroy a thread not yet joined.
    std::thread other([&] { started[1] = app::testing::invoke_long(*pages[1], "start_desktop", status[1], 400s); });
    started[0] = app::testing::invoke_long(*pages[0], "start_desktop", status[0], 400s);
    other.join();
  }
  std::pair<int, std::string> viewers[2];
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(status[i], 200) << started[i].dump() << output(i);
    EXPECT_EQ(started[i].value("state", ""), "running") << started[i].dump() << output(i);
    viewers[i] = viewer_of(started[i]);
    ASSERT_GT(viewers[i].first, 0) << started[i].dump();
  }
  std::cout << "viewer doors: " << viewers[0].first << " and " << viewers[1].first << "\n";
  EXPECT_NE(viewers[0].first, viewers[1].first) << "two programs share one viewer door";
  for (int i = 0; i < 2; ++i) {
    httplib::Client door("127.0.0.1", viewers[i].first);
    door.set_read_timeout(60s);
    auto own = door.Get("/velk.html?token=" + viewers[i].second);
    ASSERT_TRUE(own);
    EXPECT_EQ(own->status, 200) << "program " << i;
    EXPECT_NE(own->body.find("VELK live desktop viewer"), std::string::npos);
    // 1 - i picks the other program, 1 for 0 and 0 for 1. Its token is a real one that opens its
    // own door, so this shows more than a made-up token would.
    auto other = door.Get("/velk.html?token=" + viewers[1 - i].second);
    ASSERT_TRUE(other);
    EXPECT_EQ(other->status, 403) << "program " << i << "'s door opened to the other program's token";
    // The window's page lets its frame load from its own door.
    httplib::Client window("127.0.0.1", pages[i]->port);
    auto page = window.Get("/?token=" + pages[i]->token);
    ASSERT_TRUE(page);
    // The space after the port makes the match exact: without it, port 6080 would also be found in
    // a policy that names 60801.
    EXPECT_NE(page->get_header_value("Content-Security-Policy")
                  .find("frame-src http://127.0.0.1:" + std::to_string(viewers[i].first) + " "),
              std::string::npos)
        << page->get_header_value("Content-Security-Policy");
  }

  // Both programs are told to quit before either exit is awaited, so they shut down side by side.
  for (int i = 0; i < 2; ++i) {
    app::testing::invoke(*pages[i], "stop_desktop");
    app::testing::post(*pages[i], "/quit", nlohmann::json::object());
  }
  for (int i = 0; i < 2; ++i) EXPECT_EQ(app::testing::wait_exit(pids[i], 120s), 0) << output(i);
}

}  // namespace
}  // namespace velk::desktop
