// The desktop actions' pure pieces: window lists, screen finders, text recognition, page views,
// cookie-banner rules, program words, starters, typing choices and the undo script; and the
// DevTools wire against stub servers on loopback, and through the pipe relay to the real browser.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "desktop/browser.hpp"
#include "desktop/devtools.hpp"
#include "desktop/ocr.hpp"
#include "desktop/pointer.hpp"
#include "desktop/programs.hpp"
#include "desktop/screen.hpp"
#include "desktop/undo.hpp"
#include "desktop/windows.hpp"
#include "desktop/words.hpp"
#include "events/events.hpp"
#include "i18n/i18n.hpp"
#include "process/program_harness.hpp"
#include "desktop/scripts.hpp"
#include "runtime/child_process.hpp"
#include "testkit/skip.hpp"
#include "util/test_tempdir.hpp"

namespace velk::desktop {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using app::testing::wait_until;

// ---- windows ------------------------------------------------------------------------------------

TEST(Windows, ParsesTheListAndMarksTheActiveWindow) {
  auto w = parse_window_list(
      "ACTIVE 3a00007\n"
      "0x3a00007  0 10 20 800 600 xfce4-terminal.Xfce4-terminal velk-mint Terminal -  ~/workspace\r\n"
      "0x01000003 -1 0 0 1600 30 xfce4-panel.Xfce4-panel velk-mint xfce4-panel\n"
      "0x02000001 0 0 0 1600 900 xfdesktop.Xfdesktop velk-mint Desktop\n"
      "zz 0 1 1 1 1 a.b host title\n"
      "0x0400001 0 x 5 50 50 Mousepad.Mousepad velk-mint short\n");
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0].klass, "xfce4-terminal");
  EXPECT_EQ(w[0].title, "Terminal - ~/workspace") << "runs of white space in a title become one space";
  EXPECT_TRUE(w[0].active);
  EXPECT_EQ(w[0].x, 10);
  EXPECT_EQ(w[1].x, 0) << "a word that is no number reads 0";
  EXPECT_FALSE(w[1].active);
  EXPECT_EQ(w[1].id, 0x400001u);
}

TEST(Windows, ListTextAndEmptyList) {
  i18n::set_current_language(i18n::Lang::en);
  EXPECT_EQ(window_list_text({}), "(no open windows)");
  DesktopWindow a{"mousepad", "notes.txt - Mousepad", 5, 10, 20, 800, 600, true};
  EXPECT_EQ(window_list_text({a}), "- \"notes.txt - Mousepad\" (mousepad) 10,20 800×600 ← active");
  for (auto [lang, none, active] :
       {std::tuple{i18n::Lang::de, "(keine offenen Fenster)", " ← aktiv"},
        std::tuple{i18n::Lang::es, "(no hay ventanas abiertas)", " ← activa"},
        std::tuple{i18n::Lang::fr, "(aucune fenêtre ouverte)", " ← au premier plan"},
        std::tuple{i18n::Lang::it, "(nessuna finestra aperta)", " ← attiva"},
        std::tuple{i18n::Lang::zh, "（没有打开的窗口）", " ← 活动"}}) {
    i18n::set_current_language(lang);
    EXPECT_EQ(window_list_text({}), none) << i18n::code(lang);
    EXPECT_EQ(window_list_text({a}), std::string("- \"notes.txt - Mousepad\" (mousepad) 10,20 800×600") + active)
        << i18n::code(lang);
  }
  i18n::set_current_language(i18n::Lang::en);
}

TEST(Windows, FindsByExactTitleThenTitlePartThenClass) {
  std::vector<DesktopWindow> list = {{"libreoffice", "Report.odt - LibreOffice Writer", 1},
                                     {"x", "Report", 2},
                                     {"thunar", "Downloads", 3},
                                     {"mousepad", "Mousepad", 4},
                                     {"y", "two  spaces", 5}};
  struct Case {
    const char* name;
    std::uint64_t want;
  };
  for (auto c : {Case{"Report", 2}, Case{"'Mousepad'", 4}, Case{"thunar", 3}, Case{"WRITER", 1}, Case{"\"\"'", 0},
                 Case{"two spaces", 0}, Case{"  downloads ", 3}}) {
    auto got = find_window(list, c.name);
    EXPECT_EQ(got ? got->id : 0u, c.want) << c.name;
  }
}

TEST(Windows, ProgramKinds) {
  struct Case {
    const char *klass, *title, *kind;
  };
  for (auto c : {Case{"libreoffice", "Brief.odt - LibreOffice", "writer"}, Case{"libreoffice-calc", "x", "calc"},
                 Case{"code", "main.cpp", "editor"}, Case{"xfce4-terminal", "t", "terminal"},
                 Case{"xfce4-settings-manager", "Settings", ""}, Case{"Chromium", "page", "browser"},
                 Case{"mousepad", "a.txt", "editor"}}) {
    EXPECT_EQ(window_kind(c.klass, c.title), c.kind) << c.klass;
  }
}

TEST(Windows, FindLineOfTheScreenReader) {
  auto f = parse_find_line("NEAR: a\nAT 120,45 push_button \"OK\"\nAT 1,1 button \"x\"");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->x, 120);
  EXPECT_EQ(f->y, 45);
  EXPECT_EQ(f->name, "OK");
  EXPECT_EQ(f->role, "push_button");
  EXPECT_FALSE(parse_find_line("AT 120 45 button"));
  EXPECT_FALSE(parse_find_line("NEAR: Save | Open"));
  auto bare = parse_find_line("AT 3,4 button");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->name, "");
}

TEST(Windows, RecordEditEmitsThePendingTotal) {
  std::mutex m;
  std::vector<nlohmann::json> got;
  events::set_sink([&](const std::string& n, const nlohmann::json& p) {
    std::lock_guard lock(m);
    if (n == "desktop-event" && p.value("kind", "") == "edits") got.push_back(p);
  });
  DesktopState d = new_state("t");
  record_edit(d, std::nullopt, "writer", "keys ctrl+b", 1);
  record_edit(d, DesktopWindow{"libreoffice-writer", "A", 1}, "writer", "n", 2);
  record_edit(d, DesktopWindow{"mousepad", "B", 2}, "editor", "n", 1);
  record_edit(d, DesktopWindow{"mousepad", "C", 3}, "editor", "n", 1);
  // The announcements go out from background tasks, in any order.
  auto received = [&] {
    std::lock_guard lock(m);
    return got.size();
  };
  for (int i = 0; i < 12000 && received() < 3; ++i) std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(50ms);  // room for a wrong fourth one
  events::clear_sink();
  std::lock_guard lock(m);
  ASSERT_EQ(got.size(), 3u) << "nothing for an edit without a window";
  bool four = false;
  for (auto& p : got) four = four || p["count"] == 4;
  EXPECT_TRUE(four);
  EXPECT_TRUE(got[0].contains("status"));
}

// ---- text recognition ---------------------------------------------------------------------------

std::string tsv(std::initializer_list<std::tuple<int, int, int, int, const char*, const char*>> rows) {
  std::string out = "level\tpage_num\tblock_num\tpar_num\tline_num\tword_num\tleft\ttop\twidth\theight\tconf\ttext\n";
  for (auto [l, t, w, h, conf, text] : rows) out += fmt::format("5\t1\t1\t1\t1\t1\t{}\t{}\t{}\t{}\t{}\t{}\n", l, t, w, h, conf, text);
  return out;
}

TEST(Ocr, ReadsWordsWithConfidenceAndScale) {
  std::string table = tsv({{200, 100, 50, 20, "30", "Save"}, {0, 0, 5, 5, "29.9", "Low"}, {0, 0, 5, 5, "96", "…!"}});
  table += "4\t1\t1\t1\t1\t0\t0\t0\t1\t1\t-1\t\n";
  table += "5\t1\t1\t1\t1\t1\tx\t7\t8\t9\t91\tOdd\n";
  auto words = parse_ocr_tsv(table, 2);
  ASSERT_EQ(words.size(), 2u);
  EXPECT_EQ(words[0].text, "Save");
  EXPECT_EQ(words[0].left, 100);
  EXPECT_EQ(words[0].top, 50);
  EXPECT_EQ(words[0].width, 25);
  EXPECT_EQ(words[0].height, 10);
  EXPECT_EQ(words[1].left, 0) << "an unreadable box field reads 0";
  EXPECT_EQ(words[1].top, 3);
  EXPECT_EQ(parse_ocr_tsv(table, 0)[0].left, 200) << "a scale below 2 counts as 1";
}

TEST(Ocr, FindsTextAcrossWordsWithErrorsAndTies) {
  auto words = parse_ocr_tsv(tsv({{100, 100, 40, 20, "90", "Save"}, {145, 100, 30, 20, "90", "As"}, {400, 100, 80, 20, "90", "Speicher"},
                                  {300, 300, 20, 20, "90", "OK"}, {300, 700, 20, 20, "90", "OK"},
                                  {100, 500, 80, 20, "90", "Dateien"}, {600, 520, 50, 20, "90", "Datei"}}),
                             1);
  auto saveas = ocr_find_text(words, "Save As…");
  ASSERT_TRUE(saveas);
  EXPECT_EQ(saveas->text, "Save As");
  EXPECT_EQ(saveas->x, (100 + 175) / 2);
  EXPECT_EQ(saveas->y, 110);
  auto speichern = ocr_find_text(words, "Speichern");
  ASSERT_TRUE(speichern) << "9 characters allow 2 edits";
  EXPECT_EQ(speichern->text, "Speicher");
  EXPECT_FALSE(ocr_find_text(words, "Sxve")) << "four characters allow no error";
  auto part = ocr_find_text(words, "Sav");
  ASSERT_TRUE(part) << "a part of a word matches";
  EXPECT_EQ(part->text, "Save") << "the words the match covers";
  auto ok = ocr_find_text(words, "OK");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->y, 710) << "the lowest on the screen wins";
  EXPECT_EQ(ok->ties, 1u);
  auto datei = ocr_find_text(words, "Datei");
  ASSERT_TRUE(datei);
  EXPECT_EQ(datei->x, 625) << "a whole-word match beats a partial one";
  EXPECT_FALSE(ocr_find_text(words, "!!"));
}

TEST(Ocr, LaysWordsOutAsPhrases) {
  auto words = parse_ocr_tsv(tsv({{10, 10, 40, 20, "90", "Open"}, {46, 10, 40, 20, "90", "file"}, {400, 10, 40, 20, "90", "Far"},
                                  {10, 100, 8, 20, "90", "x"}, {10, 200, 40, 20, "90", "Next"}}),
                             1);
  auto lines = ocr_text_lines(words, 10);
  ASSERT_EQ(lines.size(), 3u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0], "text \"Open file\" 48,20") << "4 pixels to the left still joins";
  EXPECT_EQ(lines[1], "text \"Far\" 420,20") << "300 pixels apart is another phrase";
  EXPECT_EQ(lines[2], "text \"Next\" 30,210") << "a one-character phrase is left out";
  EXPECT_EQ(ocr_text_lines(words, 2).size(), 2u);
  EXPECT_TRUE(ocr_text_lines(words, 0).empty());
}

TEST(Ocr, RecognitionScriptScalesAndRunsOneThread) {
  const std::string s = ocr_script(200);
  EXPECT_NE(s.find("-resize 200% png:-"), std::string::npos);
  EXPECT_NE(s.find("OMP_THREAD_LIMIT=1 tesseract stdin stdout"), std::string::npos) << "a pass stays quick on a busy machine";
  EXPECT_NE(s.find("echo NO_OCR"), std::string::npos) << "a missing tesseract is told, not an empty screen";
}

TEST(Screen, RichMeansMoreThanTwoContentLines) {
  EXPECT_FALSE(screen_text_rich("Window: \"a\"\nbutton \"OK\" 1,1\ntext \"b\" 2,2"));
  EXPECT_TRUE(screen_text_rich("Window: \"a\"\nbutton \"OK\" 1,1\ntext \"b\" 2,2\nentry 3,3"));
  EXPECT_FALSE(screen_text_rich("NO_ATSPI"));
  EXPECT_FALSE(screen_text_rich("Window: \"a\"\nNO_ELEMENTS\n…more\n\n\nab"));
}

// ---- browser ------------------------------------------------------------------------------------

TEST(Browser, NormalizesAddresses) {
  struct Case {
    const char *in, *out;
  };
  const std::string search = "https://html.duckduckgo.com/html/?q=";
  for (auto c : {Case{"example.com", "https://example.com"}, Case{"  'https://a.b/c' ", "https://a.b/c"},
                 Case{"about:blank", "about:blank"}, Case{"about:", "about:"}, Case{"file:///tmp/a.html", "file:///tmp/a.html"}}) {
    EXPECT_EQ(normalize_url(c.in), c.out) << c.in;
  }
  EXPECT_EQ(normalize_url("weather berlin"), search + "weather+berlin");
  EXPECT_EQ(normalize_url("a.b c"), search + "a.b+c");
  EXPECT_EQ(normalize_url("localhost"), search + "localhost");
  EXPECT_EQ(normalize_url("ä"), search + "%C3%A4");
  EXPECT_EQ(normalize_url(""), search);
}

TEST(Browser, PicksThePageTarget) {
  auto list = nlohmann::json::parse(R"([
    {"type":"page","url":"chrome-extension://x/y","webSocketDebuggerUrl":"ws://localhost:1/a"},
    {"type":"page","url":"https://web.page/","id":"P","webSocketDebuggerUrl":"ws://localhost:19223/devtools/page/P"},
    {"type":"iframe","url":"https://cdn.consent.example/","parentId":"P","webSocketDebuggerUrl":"ws://localhost:19223/f1"},
    {"type":"iframe","url":"https://player.video/","parentId":"P","webSocketDebuggerUrl":"ws://localhost:19223/f2"},
    {"type":"iframe","url":"https://sourcepoint.x/","parentId":"Q","webSocketDebuggerUrl":"ws://localhost:19223/f3"}])");
  auto t = pick_page_target(list);
  ASSERT_TRUE(t && *t);
  EXPECT_EQ((*t)->ws_url, "ws://127.0.0.1:19223/devtools/page/P");
  auto frames = banner_frames(list);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[1], "ws://127.0.0.1:19223/f1");

  auto devtools = pick_page_target(nlohmann::json::parse(R"([{"type":"page","url":"devtools://d"}])"));
  ASSERT_TRUE(devtools);
  EXPECT_FALSE(*devtools);
  auto no_socket = pick_page_target(nlohmann::json::parse(
      R"([{"type":"page","url":"https://a/"},{"type":"page","url":"https://b/","webSocketDebuggerUrl":"ws://x:1/"}])"));
  ASSERT_TRUE(no_socket);
  EXPECT_FALSE(*no_socket) << "later targets are not tried";
  EXPECT_FALSE(pick_page_target(nlohmann::json::object()));
}

TEST(Browser, ViewportOriginAndPagePoints) {
  auto o = viewport_origin(nlohmann::json{{"sx", 0}, {"sy", 0}, {"ow", 1280}, {"oh", 800}, {"iw", 1270}, {"ih", 700}});
  EXPECT_EQ(o, std::make_pair(5, 95));
  EXPECT_EQ(viewport_origin(nlohmann::json("x")), std::make_pair(0, 0));
  EXPECT_EQ(viewport_origin(nlohmann::json{{"sx", "a"}, {"sy", 3.5}}), std::make_pair(0, 4));
  EXPECT_EQ(page_to_screen(100.5, 20.4, {5, 95}), std::make_pair(106, 115));
  EXPECT_EQ(page_to_screen(-0.5, "no", {0, 0}), std::make_pair(-1, 0));
  EXPECT_EQ(page_to_screen(1e12, 0, {10, 0}).first, std::numeric_limits<std::int32_t>::max());
}

TEST(Browser, ReadsSnapshotsStrictly) {
  // Elements as objects (other keys skipped) or as arrays in declared order, all three fields required.
  auto page = [](std::string_view elements) {
    return snapshot_from_value(nlohmann::json::parse(fmt::format(
        R"({{"url":"u","title":"t","text":"x","elements":{},"scroll_y":0,"scroll_h":10,"viewport_h":5}})", elements)));
  };
  auto els = page(R"([{"id":3,"kind":"button","label":"Save","x":1},[4,"a","Home"]])");
  ASSERT_TRUE(els) << els.error();
  ASSERT_EQ(els->elements.size(), 2u);
  EXPECT_EQ(els->elements[0].id, 3u);
  EXPECT_EQ(els->elements[1].label, "Home");
  auto missing = page(R"([{"id":3,"kind":"button"}])");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("missing field `label`"), std::string::npos) << missing.error();
  auto snap = snapshot_from_value(nlohmann::json::parse(
      R"({"url":"u","title":"t","text":"x","elements":[],"scroll_y":0,"scroll_h":10,"viewport_h":5})"));
  ASSERT_TRUE(snap) << snap.error();
  EXPECT_FALSE(snapshot_from_value(nlohmann::json::parse(
      R"({"url":"u","title":"t","text":"x","elements":[],"scroll_y":0.5,"scroll_h":10,"viewport_h":5})")));
  EXPECT_FALSE(snapshot_from_value(nlohmann::json::parse(
      R"({"url":"u","title":"t","text":"x","elements":[{"id":-1,"kind":"a","label":""}],"scroll_y":0,"scroll_h":10,"viewport_h":5})")));
  EXPECT_FALSE(snapshot_from_value(nlohmann::json("text")));
}

TEST(Browser, ConsentWords) {
  for (auto [label, want] : {std::pair{"Alle akzeptieren", true}, std::pair{"Accept all cookies", true},
                             std::pair{"Nur notwendige akzeptieren", false}, std::pair{"Only essential, accept", false},
                             std::pair{"Decline", false}, std::pair{"Zustimmen", true}}) {
    EXPECT_EQ(is_accept_label(label), want) << label;
  }
  EXPECT_TRUE(is_consent_frame_url("https://cdn.SourcePoint.net/x"));
  EXPECT_TRUE(is_consent_frame_url("https://x.privacy-mgmt.com/"));
  EXPECT_FALSE(is_consent_frame_url("https://player.vimeo.com/video/1"));
}

// ---- DevTools wire --------------------------------------------------------------------------------

// A DevTools stand-in: every websocket connection gets `script(request)` answered as text frames
// (an empty list closes the connection; "hang" sends nothing).
class StubDevtools {
 public:
  using Script = std::function<std::vector<std::string>(const nlohmann::json&)>;
  explicit StubDevtools(Script script) : script_(std::move(script)), acceptor_(ioc_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] {
      for (;;) {
        boost::asio::ip::tcp::socket sock(ioc_);
        boost::system::error_code ec;
        acceptor_.accept(sock, ec);
        if (ec || stop_) return;
        std::lock_guard lock(workers_lock_);
        workers_.emplace_back([this, s = std::move(sock)]() mutable { serve(std::move(s)); });
      }
    });
  }
  ~StubDevtools() {
    stop_ = true;
    // A blocking accept does not see the acceptor close: a last connection wakes it.
    boost::system::error_code ec;
    boost::asio::io_context wake_ioc;
    boost::asio::ip::tcp::socket wake(wake_ioc);
    wake.connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port_)}, ec);
    thread_.join();
    // The connections' sockets live on this stub's io_context: they end before it does.
    for (auto& w : workers_) w.join();
    acceptor_.close(ec);
  }
  int port() const { return port_; }

 private:
  void serve(boost::asio::ip::tcp::socket sock) {
    try {
      boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws(std::move(sock));
      ws.accept();
      boost::beast::flat_buffer buf;
      ws.read(buf);
      auto request = nlohmann::json::parse(boost::beast::buffers_to_string(buf.data()));
      auto frames = script_(request);
      if (frames.empty()) {
        ws.next_layer().close();
        return;
      }
      for (const auto& f : frames) {
        if (f == "hang") {
          for (int i = 0; i < 300 && !stop_; ++i) std::this_thread::sleep_for(10ms);
          return;
        }
        if (f == "binary") {
          ws.binary(true);
          ws.write(boost::asio::buffer(std::string("\x01\x02")));
          ws.text(true);
          continue;
        }
        ws.write(boost::asio::buffer(f));
      }
      boost::beast::flat_buffer rest;
      boost::system::error_code ec;
      ws.read(rest, ec);  // the client's close
    } catch (...) {
    }
  }
  Script script_;
  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::acceptor acceptor_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex workers_lock_;
  std::vector<std::thread> workers_;
};

TEST(Devtools, EvaluatesAndSkipsEvents) {
  i18n::set_current_language(i18n::Lang::en);
  StubDevtools stub([](const nlohmann::json& req) -> std::vector<std::string> {
    const std::string expr = req["params"]["expression"];
    EXPECT_EQ(req["method"], "Runtime.evaluate");
    EXPECT_EQ(req["params"]["returnByValue"], true);
    EXPECT_EQ(req["params"]["awaitPromise"], true);
    if (expr == "1+1") {
      return {R"({"method":"Runtime.consoleAPICalled","params":{}})", "not json", "binary", R"({"id":2,"result":{}})",
              R"({"id":1,"result":{"result":{"type":"number","value":2}}})"};
    }
    if (expr == "throw") {
      return {R"({"id":1,"result":{"result":{},"exceptionDetails":{"text":"Uncaught Error: boom"}}})"};
    }
    if (expr == "throw2") return {R"({"id":1,"result":{"exceptionDetails":{}}})"};
    if (expr == "undefined") return {R"({"id":1,"result":{"result":{"type":"undefined"}}})"};
    if (expr == "hang") return {"hang"};
    return {};
  });
  const std::string url = fmt::format("ws://localhost:{}/devtools/page/A", stub.port());
  DevtoolsConnect direct = loopback_connect;
  auto two = cdp_evaluate(direct, url, "1+1", 5s);
  ASSERT_TRUE(two) << two.error();
  EXPECT_EQ(*two, 2);
  auto thrown = cdp_evaluate(direct, url, "throw", 5s);
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error(), "JS error: Uncaught Error: boom");
  EXPECT_EQ(cdp_evaluate(direct, url, "throw2", 5s).error(), "JS error: unknown");
  auto undef = cdp_evaluate(direct, url, "undefined", 5s);
  ASSERT_TRUE(undef);
  EXPECT_TRUE(undef->is_null());
  EXPECT_EQ(cdp_evaluate(direct, url, "close", 5s).error(), "CDP connection closed unexpectedly.");
  EXPECT_EQ(cdp_evaluate(direct, url, "hang", 500ms).error(), "Browser query timed out.");
  auto refused = cdp_evaluate(direct, "ws://127.0.0.1:1/devtools/page/A", "1", 5s);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("CDP connection failed: ")) << refused.error();
  i18n::set_current_language(i18n::Lang::de);
  EXPECT_EQ(cdp_evaluate(direct, url, "hang", 300ms).error(), "Zeitüberschreitung bei der Browser-Abfrage.");
  i18n::set_current_language(i18n::Lang::en);
}

TEST(Devtools, TargetListOverHttpAndLiveness) {
  i18n::set_current_language(i18n::Lang::en);
  httplib::Server server;
  server.Get("/json/version", [](const httplib::Request& req, httplib::Response& res) {
    EXPECT_EQ(req.get_header_value("Host").rfind("127.0.0.1:", 0), 0u);
    res.set_content(R"({"Browser":"stub"})", "application/json");
  });
  server.Get("/json/list", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"([{"type":"page","url":"about:blank"}])", "application/json");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread t([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(5ms);
  auto got = devtools_get(loopback_connect, port, "/json/list", 5s);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->status, 200);
  EXPECT_NE(got->body.find("about:blank"), std::string::npos);

  Options o;
  o.devtools_connect = loopback_connect;
  o.devtools_port = port;
  DesktopState d = new_state("t", o);
  EXPECT_FALSE(devtools_socket(d)) << "the endpoint the options name, not the pipe relay";
  EXPECT_TRUE(cdp_alive(d));
  auto no_socket = eval_in_page(d, "1");
  ASSERT_FALSE(no_socket);
  EXPECT_EQ(no_socket.error(), "No open browser tab found.");
  server.stop();
  t.join();
  EXPECT_FALSE(cdp_alive(d)) << "a stopped browser is not alive";
  auto gone = eval_in_page(d, "1");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().starts_with("Browser not reachable: ")) << gone.error();
  // The system's refusal is said in the user's words too, not in the C library's English.
  for (auto [lang, said] : {std::pair{i18n::Lang::fr, "Navigateur injoignable : La connexion a été refusée."},
                            std::pair{i18n::Lang::zh, "无法访问浏览器：连接被拒绝。"},
                            std::pair{i18n::Lang::en, "Browser not reachable: The connection was refused."}}) {
    i18n::set_current_language(lang);
    auto refused = eval_in_page(d, "1");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), said);
  }
}

// The socket inodes of TCP sockets that listen on this machine (IPv4 and IPv6).
std::set<std::string> listening_tcp_inodes() {
  std::set<std::string> out;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream words(line);
      std::vector<std::string> w{std::istream_iterator<std::string>(words), {}};
      if (w.size() > 9 && w[3] == "0A") out.insert(w[9]);
    }
  }
  return out;
}

// The socket inodes the processes of group `group` hold, and how many processes it has.
std::pair<std::set<std::string>, int> group_sockets(pid_t group) {
  std::set<std::string> out;
  int processes = 0;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process that ends meanwhile reads as nothing (a plain stream read of it throws).
    const std::string text = util::testing::read_file(e.path() / "stat");
    auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    std::string state, ppid, pgrp;
    rest >> state >> ppid >> pgrp;
    if (pgrp != std::to_string(group)) continue;
    ++processes;
    std::error_code ec;
    for (fs::directory_iterator fd(e.path() / "fd", ec), end; !ec && fd != end; fd.increment(ec)) {
      const std::string target = fs::read_symlink(fd->path(), ec).string();
      if (!ec && target.starts_with("socket:[")) out.insert(target.substr(8, target.size() - 9));
    }
  }
  return {out, processes};
}

// On the program's own machine the browser opens no TCP port for DevTools: its starter's relay
// hands the DevTools pipe to a socket only its user can open, and the program drives the real
// browser through it (target list, liveness, page scripts, two callers at once).
TEST(Devtools, OnTheOwnMachineTheBrowserHasNoPortAndThePipeDrivesIt) {
  for (const char* program : {"/usr/bin/chromium", "/usr/bin/python3"}) {
    if (!fs::exists(program)) VELK_SKIP_OR_FAIL() << program << " is not installed (scripts/install-deps)";
  }
  i18n::set_current_language(i18n::Lang::en);
  util::testing::TempDir dir;
  const fs::path relay = dir.path() / "devtools-relay";
  std::ofstream(relay) << asset("devtools-relay.py");
  fs::permissions(relay, fs::perms::owner_all);
  std::ofstream(dir.path() / "page.html") << "<!doctype html><title>Pipe fixture</title><p id=p>driven</p>";
  const fs::path socket = dir.path() / "home" / ".velk-devtools" / "socket";
  fs::create_directories(socket.parent_path().parent_path());
  auto browser = runtime::spawn(
      util::Command{relay.string(),
                    {socket.string(), "--", "/usr/bin/chromium", "--headless=new", "--no-sandbox", "--disable-gpu",
                     "--no-first-run", "--user-data-dir=" + (dir.path() / "profile").string(), "--remote-debugging-pipe",
                     "file://" + (dir.path() / "page.html").string()},
                    {},
                    {}},
      runtime::SpawnOptions{});
  ASSERT_TRUE(browser) << browser.error();
  struct Stop {
    pid_t pid;
    ~Stop() {
      ::kill(-pid, SIGKILL);
      runtime::wait_child(pid, 10000);
    }
  } stop{browser->pid};

  const std::string at = socket.string();
  auto alive = [&] {
    auto v = pipe_get(at, "/json/version", 2s);
    return v && v->status == 200 && v->body.find("Chrome/") != std::string::npos;
  };
  ASSERT_TRUE(wait_until(alive, 60s, 100ms)) << "the browser answers through the pipe";
  EXPECT_EQ(fs::status(socket).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(socket.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
  std::optional<PageTarget> page;
  std::string listed;
  ASSERT_TRUE(wait_until(
      [&] {
        auto list = pipe_get(at, "/json/list", 10s);
        if (!list || list->status != 200) return false;
        listed = list->body;
        auto target = pick_page_target(nlohmann::json::parse(list->body));
        if (!target || !*target) return false;
        page = **target;
        auto title = pipe_evaluate(at, page->ws_url, "document.title", 10s);
        return title && *title == "Pipe fixture";
      },
      60s, 100ms))
      << listed;
  EXPECT_EQ(page->ws_url, "ws://127.0.0.1:19223/devtools/page/" + page->id);
  EXPECT_EQ(pipe_get(at, "/json/other", 10s)->status, 404);

  // Two callers at once each get their own answer.
  std::expected<nlohmann::json, std::string> a = std::unexpected(std::string()), b = a;
  std::thread other([&] { a = pipe_evaluate(at, page->ws_url, "new Promise(r => setTimeout(() => r(6 * 7), 300))", 20s); });
  b = pipe_evaluate(at, page->ws_url, "document.getElementById('p').textContent", 20s);
  other.join();
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(*a, 42);
  EXPECT_EQ(*b, "driven");
  auto thrown = pipe_evaluate(at, page->ws_url, "throw new Error('boom')", 20s);
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error(), "JS error: Uncaught");
  auto unknown = pipe_evaluate(at, "ws://127.0.0.1:19223/devtools/page/NOPE", "1", 20s);
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().starts_with("CDP connection failed: ")) << unknown.error();

  // Nothing of the browser listens on TCP.
  auto [sockets, processes] = group_sockets(browser->pid);
  EXPECT_GT(processes, 2) << "the relay and the browser's processes";
  std::set<std::string> open;
  const auto listening = listening_tcp_inodes();
  std::set_intersection(sockets.begin(), sockets.end(), listening.begin(), listening.end(), std::inserter(open, open.end()));
  EXPECT_TRUE(open.empty()) << open.size() << " listening TCP sockets";

  // The browser's end ends the relay, and its socket goes with it.
  ::kill(-browser->pid, SIGTERM);
  EXPECT_TRUE(runtime::wait_child(browser->pid, 30000));
  EXPECT_FALSE(alive());
}

TEST(Devtools, WebsocketAddresses) {
  auto a = parse_ws_url("ws://127.0.0.1:19223/devtools/page/X");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->port, 19223);
  EXPECT_EQ(a->target, "/devtools/page/X");
  EXPECT_FALSE(parse_ws_url("http://127.0.0.1:1/"));
  EXPECT_FALSE(parse_ws_url("ws://host/"));
  EXPECT_FALSE(parse_ws_url("ws://host:99999/"));
}

// ---- programs -------------------------------------------------------------------------------------

TEST(Programs, AliasesAndPlainNames) {
  using V = std::vector<std::string>;
  EXPECT_EQ(app_aliases("Textverarbeitung"), V{"libreoffice --writer"});
  EXPECT_EQ(app_aliases("'writer'"), V{"libreoffice --writer"});
  EXPECT_EQ(app_aliases("WORD"), V{"libreoffice --writer"});
  EXPECT_EQ(app_aliases("calc"), V{"libreoffice --calc"});
  EXPECT_EQ(app_aliases("rechner")->size(), 4u);
  EXPECT_EQ(app_aliases("text editor"), (V{"xed", "mousepad", "gedit"}));
  EXPECT_EQ(app_aliases("google-chrome"), V{"google-chrome"});
  EXPECT_FALSE(app_aliases("google chrome"));
  EXPECT_FALSE(app_aliases("/usr/bin/gimp"));
  EXPECT_FALSE(app_aliases("gimp; rm -rf ~"));
  EXPECT_TRUE(app_aliases(std::string(60, 'a')));
  EXPECT_FALSE(app_aliases(std::string(61, 'a')));
}

TEST(Programs, RecognisesShellCommandsThatStartWindows) {
  for (auto c : {"nohup gimp &", "x=1; setsid thunar ~/Desktop", "gimp --version", "libreoffice --headless --convert-to pdf a.docx",
                 "libreoffice --calc", "(mousepad a.txt)"}) {
    EXPECT_TRUE(starts_gui_program(c)) << c;
  }
  for (auto c : {"mygimp", "gimpx", "echo xedit", "GIMP"}) EXPECT_FALSE(starts_gui_program(c)) << c;
}

TEST(Programs, StartedLinesAndNames) {
  EXPECT_EQ(started_lines("STARTED 4711\nnoise\nSTARTED x\nSTARTED\n"), (std::vector<std::string>{"4711", "x"}));
  EXPECT_EQ(display_name("/home/velk/Desktop/report.DOCX"), "report.DOCX");
  EXPECT_EQ(display_name("/home/velk/Music/"), "Music");
  EXPECT_EQ(window_name("report.DOCX"), "report");
  EXPECT_EQ(window_name(".bashrc"), ".bashrc");
  EXPECT_EQ(window_name("notes"), "notes");
  std::string script = open_script("/home/velk/it's here.txt");
  EXPECT_NE(script.find("F='/home/velk/it'\\''s here.txt'"), std::string::npos);
  EXPECT_NE(script.find("psd|"), std::string::npos) << "creative file types have arms of their own";
  const std::string folder = open_script("/home/velk/it's a dir/#1");
  EXPECT_NE(folder.find("DisplayFolder string:'file:///home/velk/it%27s%20a%20dir/%231'"), std::string::npos)
      << "a folder is shown by the session's file manager, its address encoded per segment: " << folder;
  EXPECT_TRUE(plain_program_name("mousepad"));
  EXPECT_FALSE(plain_program_name("mousepad; id"));
  EXPECT_FALSE(plain_program_name("$(id)"));
}

TEST(Programs, ShortcutPlans) {
  auto url = plan_shortcut("www.example.org/path");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->mode, "url");
  EXPECT_EQ(url->arg, "https://www.example.org/path");
  for (auto bad : {"https:///x", "http://", "https://a b"}) EXPECT_FALSE(plan_shortcut(bad)) << bad;
  auto path = plan_shortcut("~/Documents");
  ASSERT_TRUE(path);
  EXPECT_EQ(path->arg, "/home/velk/Documents");
  EXPECT_EQ(plan_shortcut("Textverarbeitung")->arg, "textverarbeitung libreoffice-writer");
  EXPECT_EQ(plan_shortcut("Text Editor")->arg, "text-editor xed mousepad gedit");
  EXPECT_EQ(plan_shortcut("'calculator'")->arg, plan_shortcut("calculator")->arg);
  EXPECT_FALSE(plan_shortcut(" `` "));
  EXPECT_NE(shortcut_script(*path).find("ARG='/home/velk/Documents'"), std::string::npos);
}

TEST(Programs, ProgramListWords) {
  std::string many = "here: ";
  for (int i = 0; i < 250; ++i) many += "p" + std::to_string(i) + " ";
  auto lists = parse_program_lists(many + "\nother: ok " + std::string(101, 'a') + " a/b x:1+2\n");
  EXPECT_EQ(lists.here.size(), 200u);
  EXPECT_EQ(lists.other, (std::vector<std::string>{"ok", "x:1+2"}));
}

// ---- typing and undo ------------------------------------------------------------------------------

TEST(Typing, ClipboardChoiceAndQuoting) {
  EXPECT_FALSE(use_clipboard("terminal", 300));
  EXPECT_TRUE(use_clipboard("terminal", 301));
  EXPECT_TRUE(use_clipboard("writer", 1));
  EXPECT_FALSE(use_clipboard("", 10));
  EXPECT_EQ(type_script("it's"), "xdotool type --delay 28 -- 'it'\\''s'");
  const std::string paste = paste_script("secret text");
  EXPECT_EQ(paste.find("secret text"), std::string::npos) << "the text travels as base64";
  EXPECT_EQ(paste.find("/tmp/"), std::string::npos) << "neither text nor clipboard go to a file";
}

TEST(Typing, SecretsAreMasked) {
  for (auto s : {"sk-abcdefghijklmnopqrstuvwxyz123456", "Hunter2!x", "token=abc123", "xoxb-1234567890-abcdef"}) {
    EXPECT_TRUE(looks_secret(s)) << s;
  }
  for (auto s : {"hello world", "Dear Anna, thanks", "example.com/page1", "bob2@example.com", "12345678", "password"}) {
    EXPECT_FALSE(looks_secret(s)) << s;
  }
  EXPECT_EQ(shown_text("Hunter2!x", true), "••••••");
}

TEST(Typing, PointsAndCoordinates) {
  EXPECT_EQ(parse_xy("100,200"), std::make_pair(100, 200));
  EXPECT_EQ(parse_xy("100 200"), std::make_pair(100, 200));
  EXPECT_EQ(parse_xy("-5, +7"), std::make_pair(-5, 7));
  EXPECT_FALSE(parse_xy("Speichern"));
  EXPECT_FALSE(parse_xy("1,2,3"));
  EXPECT_FALSE(parse_xy("12"));
  DesktopState d = new_state("t");
  {
    std::unique_lock lock(d.shared->status_lock);
    d.shared->status.width = 1280;
    d.shared->status.height = 800;
  }
  EXPECT_EQ(clamp_point(d, -5, 99999), std::make_pair(0, 799));
  const std::string glide = glide_script(5, 6);
  EXPECT_NE(glide.find("xdotool mousemove $TX $TY"), std::string::npos) << "ends at the exact target";
}

TEST(Undo, ScriptChecksTheWindowAndClampsTheCount) {
  EXPECT_NE(undo_script(42, 0).find("--repeat 1 ctrl+z"), std::string::npos);
  EXPECT_NE(undo_script(42, 500).find("--repeat 200 ctrl+z"), std::string::npos);
  const std::string s = undo_script(42, 3);
  EXPECT_NE(s.find("getwindowname 42 >/dev/null 2>&1 || exit 4"), std::string::npos);
  EXPECT_NE(s.find("= 42 ] || exit 5"), std::string::npos) << "keys go only to the edited window";
}

TEST(Undo, RefusesWhileATaskRunsAndKeepsTheEdits) {
  DesktopState d = new_state("t");
  record_edit(d, DesktopWindow{"mousepad", "A", 1}, "editor", "n", 2);
  for (auto [lang, text] : {std::pair{i18n::Lang::de, "Warte, bis die Aufgabe fertig ist."},
                            std::pair{i18n::Lang::es, "Espera a que termine la tarea."},
                            std::pair{i18n::Lang::fr, "Attendez que la tâche soit terminée."},
                            std::pair{i18n::Lang::zh, "请等待任务完成。"}}) {
    i18n::set_current_language(lang);
    auto r = undo_edits(d, true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), text);
  }
  i18n::set_current_language(i18n::Lang::en);
  std::lock_guard lock(d.shared->edits_lock);
  EXPECT_EQ(desktop_edits::pending_total(d.shared->edits), 2);
}

TEST(Labels, ActionTextsInSixLanguages) {
  i18n::set_current_language(i18n::Lang::en);
  EXPECT_EQ(action_label("act_click", "[12] Save"), "Click: [12] Save");
  i18n::set_current_language(i18n::Lang::zh);
  EXPECT_EQ(action_label("act_click", "[12] Save"), "单击：[12] Save");
  i18n::set_current_language(i18n::Lang::fr);
  EXPECT_EQ(action_label("act_undo"), "Annulé");
  i18n::set_current_language(i18n::Lang::en);
  EXPECT_EQ(normalize_label("  Save—As…  Ünïcode_42 "), "save as ünïcode 42");
  EXPECT_EQ(truncate_chars("äöüß", 2), "äö…");
}

}  // namespace
}  // namespace velk::desktop
