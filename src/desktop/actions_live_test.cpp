// The desktop actions against the real sandbox desktop: the text editor started, typed into, read
// back through the accessibility tree and by text recognition, listed, undone and closed; the
// sandbox browser on a page served on the sandbox's own loopback, with its cookie banner rejected,
// a numbered view, a click by number and a click by visible text; and a screenshot of a given
// width. Every missing program skips with its name.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <random>
#include <thread>

#include "process/program_harness.hpp"
#include "desktop/browser.hpp"
#include "desktop/env.hpp"
#include "desktop/ocr.hpp"
#include "desktop/pointer.hpp"
#include "desktop/programs.hpp"
#include "desktop/screen.hpp"
#include "desktop/session.hpp"
#include "desktop/undo.hpp"
#include "desktop/windows.hpp"
#include "i18n/i18n.hpp"
#include "runtime/linux_sandbox.hpp"
#include "runtime/runtime.hpp"
#include "sandbox/files.hpp"
#include "sandbox_channel/channel.hpp"
#include "testkit/raw_connection.hpp"
#include "util/test_tempdir.hpp"
#include "testkit/skip.hpp"

namespace velk::desktop {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using app::testing::wait_until;

// The fixture page: a cookie banner over two buttons that report their clicks in the page.
constexpr std::string_view kFixturePage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>Velk fixture</title>
<style>body{font:24px sans-serif} button{font-size:28px;margin:20px;padding:12px}</style></head>
<body><h1>Fixture page</h1>
<button id="first" onclick="document.getElementById('out').textContent='first pressed'">Numbered target</button>
<button id="second" onclick="document.getElementById('out').textContent='second pressed'">Orange button</button>
<p id="out">waiting</p>
<div id="cookie-banner" style="position:fixed;bottom:0;left:0;right:0;background:#ddd;padding:16px">
We use cookies for tracking.
<button onclick="document.body.dataset.consent='rejected';this.parentNode.remove()">Reject all</button>
<button onclick="document.body.dataset.consent='accepted';this.parentNode.remove()">Accept all</button>
</div></body></html>
)HTML";

// The width field of a PNG's header.
std::uint32_t png_width(const std::string& png) {
  if (png.size() < 24 || png.compare(1, 3, "PNG") != 0) return 0;
  auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(png[i])); };
  return b(16) << 24 | b(17) << 16 | b(18) << 8 | b(19);
}

// One desktop for the whole suite: its start is the slow part.
class LiveDesktop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    skip_ = "";
    if (!runtime::sandbox_installed()) {
      skip_ = "no bubblewrap: the sandbox desktop cannot start";
      return;
    }
    for (const char* program : {"/usr/bin/Xvfb", "/usr/bin/Xvnc", "/usr/bin/xfce4-session", "/usr/bin/websockify",
                                "/usr/bin/xdotool", "/usr/bin/wmctrl", "/usr/bin/mousepad", "/usr/bin/tesseract",
                                "/usr/bin/chromium"}) {
      if (!fs::exists(program)) {
        skip_ = std::string(program) + " is not installed (scripts/install-deps)";
        return;
      }
    }
    if (std::system("/usr/bin/python3 -I -c 'import pyatspi' >/dev/null 2>&1") != 0) {
      skip_ = "python3-pyatspi is not installed (scripts/install-deps)";
      return;
    }
    i18n::set_current_language(i18n::Lang::en);
    dir_ = new util::testing::TempDir();
    runtime::linux_sandbox::Options o;
    o.data_dir = dir_->path();
    o.network = false;
    runtime::linux_sandbox::configure(o);
    // A viewer door of its own: the default port may belong to another program on this machine.
    Options options;
    options.viewer_port = testkit::free_port();
    desktop_ = new DesktopState(new_state("t", options));
    auto started = ensure_started(*desktop_);
    if (!started) start_error_ = started.error();
  }
  static void TearDownTestSuite() {
    if (desktop_) {
      stop(*desktop_);
      desktop_->shared->watcher.reset();
      sandbox_channel::reset();
      runtime::linux_sandbox::stop();
      runtime::linux_sandbox::configure({});
    }
    delete desktop_;
    desktop_ = nullptr;
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    if (!skip_.empty()) VELK_SKIP_OR_FAIL() << skip_;
    ASSERT_TRUE(start_error_.empty()) << "the desktop did not start: " << start_error_;
  }

  static bool ocr_sees(std::string_view word) { return click_text(*desktop_, word).has_value(); }
  static std::string screen_text() {
    auto s = read_screen(*desktop_, 400);
    return s ? s->text : std::string();
  }

  static inline std::string skip_;
  static inline std::string start_error_;
  static inline util::testing::TempDir* dir_ = nullptr;
  static inline DesktopState* desktop_ = nullptr;
};

TEST_F(LiveDesktop, EditorTypedReadListedUndoneAndClosed) {
  auto launched = launch_app(*desktop_, "text editor");
  ASSERT_TRUE(launched) << launched.error();
  std::optional<DesktopWindow> editor;
  ASSERT_TRUE(wait_until([&] {
    for (const auto& w : list_windows(*desktop_)) {
      if (w.klass == "mousepad" || w.klass == "Mousepad") editor = w;
    }
    return editor.has_value();
  }, 120s, 200ms)) << window_list_text(list_windows(*desktop_));
  // The typing goes to the window in front: on a loaded machine the new window can be listed before
  // it has the focus.
  ASSERT_TRUE(wait_until([&] {
    activate_window(*desktop_, *editor);
    for (const auto& w : list_windows(*desktop_)) {
      if (w.id == editor->id && w.active) return true;
    }
    return false;
  }, 120s, 300ms)) << window_list_text(list_windows(*desktop_));

  const std::string words = "quartz harbor lantern";
  auto typed = type_text(*desktop_, words);
  ASSERT_TRUE(typed) << typed.error();

  EXPECT_TRUE(wait_until([&] { return screen_text().find("quartz harbor") != std::string::npos; }, 120s, 300ms))
      << "the accessibility tree shows the typed words:\n" << screen_text();
  // The words are on the screen now (the accessibility tree saw them): one recognition pass.
  auto recognised = click_text(*desktop_, "lantern");
  EXPECT_TRUE(recognised) << "text recognition finds the typed words: " << recognised.error();
  EXPECT_NE(window_list_text(list_windows(*desktop_)).find("(mousepad)"), std::string::npos);

  {
    std::lock_guard lock(desktop_->shared->edits_lock);
    EXPECT_GT(desktop_edits::pending_total(desktop_->shared->edits), 0) << "typing is recorded for the undo";
  }
  auto undone = undo_edits(*desktop_, false);
  ASSERT_TRUE(undone) << undone.error();
  ASSERT_EQ(undone->size(), 1u);
  EXPECT_NE((*undone)[0].find("Mousepad"), std::string::npos) << (*undone)[0];
  EXPECT_TRUE(wait_until([&] { return screen_text().find("quartz") == std::string::npos; }, 120s, 300ms))
      << "the typed words are gone:\n" << screen_text();
  EXPECT_FALSE(ocr_sees("lantern")) << "and no longer recognised on the screen";
  {
    std::lock_guard lock(desktop_->shared->edits_lock);
    EXPECT_EQ(desktop_edits::pending_total(desktop_->shared->edits), 0) << "an undone edit is consumed";
  }

  auto closed = close_window(*desktop_, "mousepad");
  ASSERT_TRUE(closed) << closed.error();
  EXPECT_TRUE(wait_until([&] {
    for (const auto& w : list_windows(*desktop_)) {
      if (w.klass == "mousepad" || w.klass == "Mousepad") return false;
    }
    return true;
  }, 120s, 200ms)) << window_list_text(list_windows(*desktop_));

  // A screenshot at a width of our choosing.
  auto shot = capture(*desktop_, 640);
  ASSERT_TRUE(shot) << shot.error();
  auto png = sandbox::decode_base64(*shot);
  ASSERT_TRUE(png) << png.error();
  EXPECT_EQ(png_width(*png), 640u);
}

TEST_F(LiveDesktop, BrowserOnALoopbackPageRejectsTheBannerAndClicks) {
  std::mt19937 rng(std::random_device{}());
  const int port = 20000 + static_cast<int>(rng() % 20000);  // the sandbox's own loopback
  const std::string serve = fmt::format(
      "mkdir -p /tmp/velk-fixture && cd /tmp/velk-fixture && printf '%s' {} > index.html && "
      "setsid -f /usr/bin/python3 -m http.server {} --bind 127.0.0.1 >/tmp/velk-fixture.log 2>&1 </dev/null; "
      "for i in $(seq 600); do /usr/bin/python3 -c 'import socket,sys; socket.create_connection((\"127.0.0.1\", {}), 1)' "
      "2>/dev/null && exit 0; sleep 0.1; done; exit 1",
      quote(kFixturePage), port, port);
  auto served = exec(*desktop_, serve, 120s);
  ASSERT_TRUE(served) << served.error();
  ASSERT_EQ(served->code, 0) << served->stdout_text << served->stderr_text;

  const std::string url = fmt::format("http://127.0.0.1:{}/index.html", port);
  auto page = navigate(*desktop_, url);
  if (!page) {
    auto log = exec(*desktop_, "tail -c 3000 /tmp/velk-chromium.log", 60s);
    FAIL() << page.error() << "\n" << (log ? log->stdout_text : log.error());
  }
  EXPECT_EQ(page->title, "Velk fixture");

  // Opening the page answered its cookie banner with the refusal.
  auto consent = eval_in_page(*desktop_, "document.body.dataset.consent || ''");
  ASSERT_TRUE(consent) << consent.error();
  EXPECT_EQ(*consent, "rejected");
  EXPECT_EQ(page->text.find("We use cookies"), std::string::npos) << "the banner is gone from the page's view";
  EXPECT_FALSE(reject_cookie_banner(*desktop_)) << "no banner is left to answer";

  auto view = read_page(*desktop_);
  ASSERT_TRUE(view) << view.error();
  std::optional<std::uint32_t> target;
  for (const auto& e : view->elements) {
    if (e.label.find("Numbered target") != std::string::npos) target = e.id;
  }
  ASSERT_TRUE(target) << [&] {
    std::string labels;
    for (const auto& e : view->elements) labels += fmt::format("[{}] {} \"{}\"\n", e.id, e.kind, e.label);
    return labels;
  }();
  auto clicked = click_element(*desktop_, *target);
  ASSERT_TRUE(clicked) << clicked.error();
  auto out = [&] {
    auto v = eval_in_page(*desktop_, "document.getElementById('out').textContent");
    return v && v->is_string() ? v->get<std::string>() : std::string();
  };
  EXPECT_TRUE(wait_until([&] { return out() == "first pressed"; }, 60s, 100ms)) << out();

  auto by_text = click(*desktop_, "Orange button");
  ASSERT_TRUE(by_text) << by_text.error();
  EXPECT_TRUE(wait_until([&] { return out() == "second pressed"; }, 60s, 100ms)) << out();
}

}  // namespace
}  // namespace velk::desktop
