/*
 * Runs pull_model against a stub server and compares the returned result, the recorded events and
 * the keep-awake count. The stub plays scripted lines, can refuse the request, hold the stream
 * open or finish without listing the model. Some tests wrap the pull in begin_setup and
 * finish_setup to see the final phase; the others call it alone and see just the events of the
 * pull itself.
 */
#include "ollama/pull.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "ollama/setup.hpp"
#include "ollama/test_support.hpp"

namespace velk::ollama {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testkit::OllamaServerStub;
using testing::LocalFixture;

// The counters are atomic because the hook may be called from a different thread than the one that
// checks them. busy must return to 0, and busy_peak proves that it was raised at all.
class LocalPull : public LocalFixture {
 protected:
  std::atomic<int> busy{0};
  std::atomic<int> busy_peak{0};

  void SetUp() override {
    LocalFixture::SetUp();
    Options o = local->options();
    o.busy_job = [this](bool started) {
      // The conditional binds first, so this adds 1 or -1, and the compound assignment returns the
      // new value in the same atomic step.
      int now = busy += started ? 1 : -1;
      if (now > busy_peak) busy_peak = now;
    };
    local->set_options(o);
  }
  // With install false the stub reports success but does not list the model, which drives the last
  // check of pull_model.
  void set_lines(std::vector<json> lines, bool install = true) {
    OllamaServerStub::Pull p;
    p.lines = std::move(lines);
    p.install = install;
    server.set_pull(p);
  }
};

TEST_F(LocalPull, APullStreamsItsProgressToDone) {
  auto ticket = begin_setup(*local, "qwen3:8b");
  ASSERT_TRUE(ticket);
  auto pulled = pull_model(*local, "qwen3:8b");
  ASSERT_TRUE(pulled) << pulled.error();
  finish_setup(*local, *ticket, pulled, "qwen3:8b is installed and active as the local model.");
  EXPECT_EQ(server.pull_requests().at(0).body, R"({"model":"qwen3:8b","stream":true})");
  EXPECT_EQ(busy_peak, 1);
  EXPECT_EQ(busy, 0) << "the keep-awake count is back";

  auto seen = events_seen();
  // The many events of the pull phase show up as a single entry here.
  EXPECT_EQ(phases_seen(), (std::vector<std::string>{"start", "pull", "done"}));
  bool half = false, quarter = false;
  for (const auto& e : seen) {
    // The finished layer gives 100 of 100 and the second 150 of 300, so the sums are 250 of 400,
    // or 62.5 percent.
    if (e["completed"] == 250 && e["total"] == 400) {
      EXPECT_EQ(e["percent"], 62.5);
      half = true;
    }
    if (e["completed"] == 100 && e["total"] == 400) {
      // Sizes of a few hundred bytes round to 0 MB, while the percent still comes from the exact
      // counts.
      EXPECT_EQ(e["message"], "Downloading qwen3:8b … 0 MB / 0 MB (25 %)");
      quarter = true;
    }
  }
  EXPECT_TRUE(half) << "two layers 100/100 and 150/300 add up";
  EXPECT_TRUE(quarter);
  // Events 0 to 2 are the start, the phase change and the model name, so index 3 is the first
  // streamed line.
  const json& manifest = seen[3];
  EXPECT_EQ(manifest["message"], "qwen3:8b: loading manifest") << "no totals yet: the status text";
  // The success line emits the last event of the pull; finish_setup adds the one after it.
  EXPECT_EQ(seen[seen.size() - 2]["message"], "qwen3:8b: done");
  EXPECT_EQ(seen.back()["phase"], "done");
  EXPECT_EQ(seen.back()["percent"], 100);
  EXPECT_EQ(seen.back()["model"], "qwen3:8b");
}

TEST_F(LocalPull, LinesAreReadWholeWhateverTheirPiecesAndBadLinesSkipped) {
  OllamaServerStub::Pull p;
  // One text holds three cases: a completed count above its total, a line that is not JSON and an
  // empty line. Neither of the last two may end the pull.
  std::string all = json{{"status", "pulling a"}, {"digest", "a"}, {"total", 10}, {"completed", 50}}.dump() +
                    "\nnot json from a proxy\n\n" + json{{"status", "success"}}.dump() + "\n";
  // Cut inside the lines; the success line comes in two pieces.
  p.lines.clear();
  server.set_pull(p);
  testkit::Reply pieces;
  pieces.content_type = "application/x-ndjson";
  pieces.chunked = true;
  // Seven bytes are shorter than any of the JSON lines, so these reach the reader in parts and
  // must be joined by its buffer.
  for (std::size_t at = 0; at < all.size(); at += 7) pieces.chunks.push_back(all.substr(at, 7));
  server.on("POST", "/api/pull", [pieces](const testkit::RecordedRequest&) { return pieces; });
  // The handler above only sends bytes and installs nothing, so the model has to be listed by hand
  // for the final check to pass.
  server.set_models({OllamaServerStub::tags_model("llama3:latest")});
  auto pulled = pull_model(*local, "llama3");
  ASSERT_TRUE(pulled) << pulled.error() << " (llama3 is listed as llama3:latest)";
  auto seen = events_seen();
  bool capped = std::any_of(seen.begin(), seen.end(), [](const json& e) { return e["completed"] == 10 && e["total"] == 10; });
  EXPECT_TRUE(capped) << "completed beyond total counts as complete";
}

TEST_F(LocalPull, OnlyTheSuccessLineEmitsWhenLinesComeFasterThanTheLimit) {
  Options o = local->options();
  // No line can arrive later than this limit, so what gets through is the success line, which is
  // exempt. It still reports 400 bytes because the silent lines updated the layers too.
  o.timing.progress_every = std::chrono::minutes(10);
  local->set_options(o);
  ASSERT_TRUE(pull_model(*local, "qwen3:8b"));
  auto seen = events_seen();
  ASSERT_EQ(seen.size(), 3u) << "the phase, the model, the success line";
  EXPECT_EQ(seen.back()["message"], "qwen3:8b: done");
  EXPECT_EQ(seen.back()["completed"], 400);
}

TEST_F(LocalPull, EveryWayAPullFailsHasItsText) {
  struct Case {
    const char* what;
    std::vector<json> lines;
    bool install;
    std::string want;
  };
  // The three failures come from different places: an error line inside the stream, a stream that
  // ends without success, and a model missing from the list afterwards.
  const std::vector<Case> cases = {
      {"error line", {{{"status", "pulling manifest"}}, {{"error", "pull model manifest: file does not exist"}}}, true,
       "Ollama: pull model manifest: file does not exist"},
      {"no success", {{{"status", "pulling manifest"}}}, true, "The download ended prematurely."},
      {"not listed", {{{"status", "success"}}}, false, "ghost:1b is not visible in Ollama after the download."},
  };
  for (const auto& c : cases) {
    set_lines(c.lines, c.install);
    auto pulled = pull_model(*local, "ghost:1b");
    ASSERT_FALSE(pulled) << c.what;
    EXPECT_EQ(pulled.error(), c.want) << c.what;
  }

  // A refusal by HTTP status takes another path than an error line: no stream is read, and the
  // text carries the status and the body.
  OllamaServerStub::Pull refused;
  refused.status = 404;
  refused.error_body = R"({"error":"pull model manifest: file does not exist"})";
  server.set_pull(refused);
  EXPECT_EQ(pull_model(*local, "nope").error(),
            R"(Model download failed (HTTP 404 Not Found): {"error":"pull model manifest: file does not exist"})");
  EXPECT_EQ(busy, 0);
}

TEST_F(LocalPull, AStalledStreamEndsAndTheKeepAwakeCountGoesBack) {
  Options o = local->options();
  // A short limit keeps the test quick, as the stub sends one line and then holds the stream open.
  o.timing.pull_stall = 300ms;
  local->set_options(o);
  OllamaServerStub::Pull p;
  p.lines = {{{"status", "pulling manifest"}}};
  p.stall = true;
  server.set_pull(p);
  auto pulled = pull_model(*local, "qwen3:8b");
  ASSERT_FALSE(pulled);
  EXPECT_EQ(pulled.error(), "Ollama has reported no progress for 2 minutes – cancelled.");
  EXPECT_EQ(busy_peak, 1);
  EXPECT_EQ(busy, 0);
}

TEST_F(LocalPull, CancelEndsAPullAtOnceAndTheSetupEndsCancelled) {
  OllamaServerStub::Pull p;
  p.lines = {{{"status", "pulling manifest"}}};
  // The held stream would otherwise run into the stall limit, so an early return can only come
  // from the cancel.
  p.stall = true;
  server.set_pull(p);
  auto ticket = begin_setup(*local, "qwen3:8b");
  ASSERT_TRUE(ticket);
  // Cancelling waits until the server has recorded the request, plus a short pause, so that it
  // hits a running pull and not the check before it.
  std::thread canceller([&] {
    while (server.pull_requests().empty()) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(20ms);
    request_cancel(*local);
  });
  auto started = std::chrono::steady_clock::now();
  auto pulled = pull_model(*local, "qwen3:8b");
  canceller.join();
  // A generous bound that slow machines still meet.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << "not the stall limit";
  ASSERT_FALSE(pulled);
  EXPECT_EQ(pulled.error(), "Cancelled.");
  finish_setup(*local, *ticket, pulled, "");
  EXPECT_EQ(progress_snapshot(*local).phase, "cancelled");

  // Cancel already requested before the pull: nothing is asked of the server.
  auto again = begin_setup(*local, "x");
  request_cancel(*local);
  // The count is taken before the call, as the server still remembers the request of the first
  // half.
  std::size_t pulls = server.pull_requests().size();
  EXPECT_EQ(pull_model(*local, "x").error(), "Cancelled.");
  EXPECT_EQ(server.pull_requests().size(), pulls);
  finish_setup(*local, *again, std::unexpected(std::string("x")), "");
}

TEST_F(LocalPull, AServerThatCannotBeReachedOrStartedEndsThePull) {
  // Nothing listens on the free port, and with the release cleared and the download site
  // unreachable, no server can be fetched and started either.
  configure("http://127.0.0.1:" + std::to_string(testing::free_port()), "", true);
  Options o = local->options();
  o.release.reset();
  o.download_site = "http://127.0.0.1:9";
  local->set_options(o);
  auto pulled = pull_model(*local, "qwen3:8b");
  ASSERT_FALSE(pulled);
  EXPECT_TRUE(server.pull_requests().empty());
  EXPECT_EQ(busy_peak, 0) << "counted only once the server is ready";
}

}  // namespace
}  // namespace velk::ollama
