// A 12-megapixel camera photo end to end through two running programs on the compute mesh: the
// buyer's local API takes it (and makes it fit the bounds), the buyer reserves and sends it over
// loopback QUIC, the host program checks it and hands it to its local model server (a stub that
// answers at once), and the answer comes back. "answered_ms" is the user's whole wait for one
// photo, from the request to the end of the answer; "host_got_bytes" what the host's model server
// was handed. The first time a photo comes and the same photo again (both sides keep what they
// made of a picture) are measured apart. Both programs are build/velk-testing with homes of their
// own and one stub cloud.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "net/http_client.hpp"
#include "process/mesh/mesh_pair_fixture.hpp"
#include "testkit/photo.hpp"
#include "util/base64.hpp"

namespace {

using nlohmann::json;
namespace testing = velk::app::testing;

class PhotoPair : public testing::MeshPairProgram {
 public:
  void TestBody() override {}

  // Both programs running, the host sharing a model that sees pictures; false when either did not start.
  bool start() {
    SetUp();
    if (home_.empty()) return false;
    stub_.serve_mesh_host(json::array({{{"id", kModel}, {"digest", "sha256:" + kDigest}, {"context", 4096}, {"vision", true}}}));
    stub_.with_mesh([&](auto& a) { a.prices["models"][0]["vision"] = true; });
    ollama_.on("POST", "/api/chat", [this](const velk::testkit::RecordedRequest& request) {
      const json body = request.json();
      std::size_t bytes = 0;
      for (const auto& m : body["messages"])
        if (m.contains("images"))
          for (const auto& picture : m["images"]) bytes += picture.get<std::string>().size();
      host_got = bytes;
      return velk::testkit::OllamaStub::ndjson_reply({line("A photo"), last_line(10, 3)});
    });
    pid_t host_pid = -1;
    auto host = launch("host", &host_pid);
    if (!host || !start_host(*host)) return false;
    api_port = velk::testkit::free_port();
    env_.push_back("VELK_LOCAL_API_PORT=" + std::to_string(api_port));
    pid_t buyer_pid = -1;
    auto buyer = launch("buyer", &buyer_pid);
    if (!buyer || !start_buyer(*buyer, {{"local_api", true}, {"model_source", "shared"}})) return false;
    token = testing::invoke(*buyer, "get_local_api_token");
    return !token.empty();
  }

  // One photo asked about through the buyer's local API: the status of the answer.
  int ask(const std::string& photo64) {
    velk::net::Request request = velk::net::json_post(
        "http://127.0.0.1:" + std::to_string(api_port) + "/v1/chat/completions",
        {{"model", "mesh:" + kModel},
         {"messages",
          json::array({{{"role", "user"},
                        {"content", json::array({{{"type", "text"}, {"text", "What is in this photo?"}},
                                                 {{"type", "image_url"},
                                                  {"image_url", {{"url", "data:image/jpeg;base64," + photo64}}}}})}}})}});
    request.headers.push_back({"Authorization", "Bearer " + token});
    request.headers.push_back({"Host", "localhost:" + std::to_string(api_port)});
    velk::net::Limits limits;
    limits.total = std::chrono::seconds(120);
    auto answer = velk::net::fetch(request, limits);
    return answer ? answer->status : 0;
  }

  void end() { TearDown(); }

  int api_port = 0;
  std::string token;
  std::atomic<std::size_t> host_got{0};
};

// A 12-megapixel photo of its own for round `n`: its pixels differ from every other round's, so
// neither the buyer (what it made of a picture) nor the host (what it handed its server) has seen it.
std::string photo_of_round(int n) { return velk::testkit::photo_jpeg(4000 - n, 3000, 95); }

// `again`: the photo asked about once before, unmeasured, then each round again, as a chat's
// history brings it with every turn; else each round a photo neither program has seen, the first
// time a user sends one. The connection to the host and its reservation are opened first, with a
// photo of its own that no measured round sends.
void through_a_host(benchmark::State& state, bool again) {
  PhotoPair pair;
  if (!pair.start()) {
    state.SkipWithError("the two programs did not start");
    pair.end();
    return;
  }
  if (pair.ask(velk::util::base64_encode(photo_of_round(0))) != 200) {
    state.SkipWithError("the first photo was not answered");
    pair.end();
    return;
  }
  const std::string seen64 = velk::util::base64_encode(photo_of_round(1));
  if (again && pair.ask(seen64) != 200) {
    state.SkipWithError("the photo to see again was not answered");
    pair.end();
    return;
  }
  double total_ms = 0;
  std::size_t in_bytes = 0;
  int round = 1;
  for (auto _ : state) {
    const std::string photo64 = again ? seen64 : velk::util::base64_encode(photo_of_round(++round));
    in_bytes = photo64.size() / 4 * 3;
    const auto asked = std::chrono::steady_clock::now();
    const int status = pair.ask(photo64);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - asked).count();
    if (status != 200) {
      state.SkipWithError("a photo was not answered");
      break;
    }
    total_ms += ms;
    state.SetIterationTime(ms / 1000.0);
  }
  state.counters["in_bytes"] = static_cast<double>(in_bytes);
  state.counters["host_got_bytes"] = static_cast<double>(pair.host_got.load());
  if (state.iterations() > 0) state.counters["answered_ms"] = total_ms / static_cast<double>(state.iterations());
  pair.end();
}

// The first time: the buyer decodes and shrinks the photo, the host checks what it got.
void BM_TwelveMegapixelPhotoThroughAHostProgram(benchmark::State& state) { through_a_host(state, false); }
// Seen before: both sides take what they made of it the first time.
void BM_TwelveMegapixelPhotoSeenAgainThroughAHostProgram(benchmark::State& state) { through_a_host(state, true); }

BENCHMARK(BM_TwelveMegapixelPhotoThroughAHostProgram)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK(BM_TwelveMegapixelPhotoSeenAgainThroughAHostProgram)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

}  // namespace
