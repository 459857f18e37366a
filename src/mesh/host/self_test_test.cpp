/*
 * Checks the test purchase in two stages: the pure helpers against fixed values, then whole jobs
 * over loopback with a stub cloud, a stub model server and a scripted target host. The fixture
 * wires these together, and a test queues the local answer and, where needed, the target's
 * behaviour before it runs a job. What happened is then read from the requests the stubs recorded
 * and from captured stderr. The last test lets the node buy from its own serving side, so both
 * halves of the protocol meet without a scripted target.
 */
#include "mesh/host/self_test.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "mesh/node/test_env.hpp"
#include "mesh/quic/address.hpp"
#include "mesh/wire/overlap.hpp"
#include "shared/signatures.hpp"
#include "testkit/mesh_host_stub.hpp"
#include "testkit/stub_server.hpp"

namespace velk::mesh::tester {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using testkit::MeshHostStub;
using testkit::OllamaStub;

// Both prefixes must match the log lines word for word, since the tests search the captured stderr
// for them.
constexpr std::string_view kOwnFailed = "[VELK][MESH] Testkauf: eigene Antwort fehlgeschlagen: ";
constexpr std::string_view kNotReported = "[VELK][MESH] Testkauf nicht gemeldet: ";

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Moves on by one character after a hit, so overlapping matches count too: "aa" occurs twice in
// "aaa".
std::size_t count_of(const std::string& text, std::string_view part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// ---- the pure parts -------------------------------------------------------------------------

TEST(TestPurchaseSpeed, CountsAnswerTokensPerSecondWithAFloorOnTheTime) {
  // Covers the time floor, rounding in both directions, zero tokens and the upper limit of the
  // 32-bit result.
  struct Case {
    std::uint64_t tokens;
    double seconds;
    std::uint32_t tps;
  };
  const Case cases[] = {
      {10, 0.01, 200},           // raised to 0.05 s
      {10, 0.0, 200},            //
      {100, 2.0, 50},            //
      {3, 2.0, 2},               // 1.5 rounds up
      {5, 4.0, 1},               // 1.25 rounds down
      {0, 1.0, 0},               //
      {1'000'000'000'000, 1.0, 4'294'967'295u},  // held at the top
  };
  for (const auto& c : cases)
    EXPECT_EQ(tokens_per_second(c.tokens, std::chrono::duration<double>(c.seconds)), c.tps)
        << c.tokens << " tokens in " << c.seconds << " s";
}

TEST(TestPurchaseReport, SuccessCarriesSimilarityAndSpeedFailureItsNote) {
  const auto success = report_body("job-1", "hello from the moon", Bought{"Hello from the host.", 42});
  // Compares the serialised text, which pins the key order as well. The fraction is dumped by the
  // same function, so its decimal digits agree.
  EXPECT_EQ(json::dump(success), R"({"id":"job-1","similarity":)" + json::dump(Json(2.0 / 3.0)) + R"(,"tps":42})");

  const auto same = report_body("j", "Hello, world!", Bought{"hello world", 1});
  // Case and punctuation do not count as differences.
  EXPECT_DOUBLE_EQ(same["similarity"].get<double>(), 1.0);
  // An empty reference shares nothing with a bought answer and must give 0.
  const auto one_empty = report_body("j", "", Bought{"some words here", 1});
  EXPECT_DOUBLE_EQ(one_empty["similarity"].get<double>(), 0.0);

  const auto failure = report_body("job-2", "whatever", std::unexpected(std::string("stream ended")));
  EXPECT_EQ(json::dump(failure), R"({"aborted":true,"id":"job-2","note":"stream ended","similarity":0.0})");
}

TEST(TestPurchaseIds, ChatIdsAreRandomVersionFourUuidsInHex) {
  const auto a = new_chat_id();
  const auto b = new_chat_id();
  // With 122 random bits in each id, two equal ones would point to a broken generator and not to
  // chance.
  EXPECT_NE(a, b);
  for (const auto& id : {a, b}) {
    ASSERT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    // Hex digits 12 and 16 are the upper halves of bytes 6 and 8, where version and variant are
    // set.
    EXPECT_EQ(id[12], '4') << id;
    EXPECT_NE(std::string("89ab").find(id[16]), std::string::npos) << id;
  }
  EXPECT_EQ(json::dump(user_message("hi")), R"({"content":"hi","role":"user"})");
}

// ---- the purchase against a loopback host ----------------------------------------------------

// A tester node signed in to the stub cloud and offering "mesh-m" (locally "local:tag"), its own
// local model server, and a loopback target host whose reservations the stub cloud signs.
struct Tester : MeshCloudFixture {
  std::shared_ptr<Mesh> mesh;
  std::shared_ptr<ScriptedEnv> env = std::make_shared<ScriptedEnv>();
  OllamaStub ollama;
  std::unique_ptr<MeshHostStub> target;
  TestLinks links;

  // Builds the setting in which a job succeeds; each test then changes the one thing it is about.
  // The waits are far shorter than the real defaults so that failures show up quickly.
  Tester() {
    NodeOptions options = loopback();
    // Bounds the attempt to reach a target that does not answer.
    options.connect_limit = 2s;
    // A fixed seed gives the node the same identity in each run.
    mesh = std::make_shared<Mesh>(seed_of(3), options);
    target = std::make_unique<MeshHostStub>(stub_.mesh_server_key());
    stub_.serve_mesh_host();
    env->sign_in(access());
    mesh->buyer.set_app(env);
    // The job names the model by its first field, while the local server is asked by the second.
    // The two differ here so that mixing them up would show in the recorded request.
    mesh->host.offered = {host::OfferedModel{"mesh-m", "local:tag", "sha256:ab", 2048, false}};
    // Asks the stub for its address on each call. The captured fixture owns links, so the pointer
    // stays valid as long as the function does.
    links.ollama_base = [this](const settings::AppSettings&) { return ollama.base_url(); };
    links.options.own_answer_limit = 5s;
    links.options.frame_wait = 5s;
    links.options.end_wait = 500ms;
  }

  // Has to be called before the purchase, because the local answer is the first thing a job
  // fetches.
  void own(std::string answer) { ollama.push_chat(testkit::json_reply(OllamaStub::chat_answer(std::move(answer)))); }

  // Names this node as the buyer and lasts ten minutes from now, so that it cannot run out during
  // a test.
  Signed reservation(const std::string& id, const std::string& host) const {
    auto r = signed_reservation_from_value(stub_.mesh_reservation(id, mesh->node_id, host, "mesh-m", unix_now() + 600));
    // EXPECT rather than ASSERT, because GoogleTest's fatal assertions work only in functions
    // returning void. The empty fallback lets the test go on and fail visibly.
    EXPECT_TRUE(r.has_value());
    return r.value_or(Signed{});
  }

  // The two ids are parameters so that a test can run several jobs and tell their reports and
  // reservations apart.
  host::TestJob job(const std::string& id = "job-1", const std::string& reservation_id = "res-t") const {
    host::TestJob j;
    j.id = id;
    j.model = "mesh-m";
    j.prompt = "Say hello";
    j.seed = 7;
    j.tokens = 32;
    // Taken from the running stub, so the job holds the address and key the target really uses.
    auto provider = json::from_value<Provider>(target->provider());
    EXPECT_TRUE(provider.has_value());
    j.target = provider.value_or(Provider{});
    j.reservation = reservation(reservation_id, target->node_id());
    return j;
  }

  // The reports of the whole test in the order the cloud received them; they add up over several
  // jobs.
  std::vector<Json> reports() const {
    std::vector<Json> out;
    for (const auto& r : stub_.requests_to("/api/mesh/test")) out.push_back(r.json());
    return out;
  }
};

TEST_F(Tester, BuysTheAnswerCountersignsItAndReportsSimilarityAndSpeed) {
  // Ends in "!" where the target's text ends in ".", which must not lower the similarity.
  own("Hello from the host!");
  test_purchase(job(), *mesh, *env, links);

  // The reference answer: the same question and seed to the local model, no temperature.
  ASSERT_EQ(ollama.chat_requests().size(), 1u);
  EXPECT_EQ(ollama.chat_requests()[0].json(), Json::parse(R"({"keep_alive":"30m",
      "messages":[{"content":"Say hello","role":"user"}],"model":"local:tag",
      "options":{"num_predict":32,"seed":7,"temperature":0},"stream":false})"));

  // The purchase: one chat under the cloud's reservation, ended on a stream of its own.
  ASSERT_TRUE(eventually([&] { return target->requests().size() == 2; }));
  // A copy taken after the wait, as the target records requests while the test is running.
  const auto asked = target->requests();
  EXPECT_EQ(asked[0].tag, "start");
  EXPECT_EQ(asked[0].reservation, "res-t");
  EXPECT_EQ(asked[0].messages, 1u);
  EXPECT_EQ(asked[0].chat.size(), 32u);
  EXPECT_EQ(asked[1].tag, "end");
  // The closing "end" must name the same chat as the request, or the target could not tell which
  // one is over.
  EXPECT_EQ(asked[1].chat, asked[0].chat);
  const auto acks = target->acks();
  ASSERT_EQ(acks.size(), 1u);
  // The countersignature has to verify under this node's id, the buyer's public key, over the same
  // payload the host signed.
  EXPECT_TRUE(shared::verify_hex(mesh->node_id, receipt_signing_payload(acks[0].receipt), acks[0].buyer_sig));

  // The report, and the receipt and release as a buyer's.
  const auto sent = reports();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["id"], "job-1");
  // Equal apart from punctuation, so full similarity is expected.
  EXPECT_DOUBLE_EQ(sent[0]["similarity"].get<double>(), 1.0);
  ASSERT_TRUE(sent[0]["tps"].is_number_unsigned());
  // Only the sign can be checked: the value depends on how long the turn took on this machine.
  EXPECT_GT(sent[0]["tps"].get<std::uint64_t>(), 0u);
  EXPECT_FALSE(sent[0].contains("aborted"));
  const auto account = stub_.mesh();
  ASSERT_EQ(account.receipts.size(), 1u);  // the stub books it only with both signatures right
  EXPECT_EQ(account.receipts[0]["buyer"], mesh->node_id);
  EXPECT_EQ(account.receipts[0]["host"], target->node_id());
  EXPECT_EQ(stub_.requests_to("/api/mesh/receipts").at(0).json()["role"], "buyer");
  // The reservation is given back by the id the job carried.
  EXPECT_EQ(account.released, std::vector<std::string>{"res-t"});
  // The connection closes on the target's side a little later, hence the wait.
  EXPECT_TRUE(eventually([&] { return target->open_connections() == 0; }));
}

// Runs the cases one after another on the same fixture, each with its own job and reservation id.
// A case without a note must end as a purchase; the others must end as an aborted report with that
// note.
TEST_F(Tester, EveryOutcomeOfTheStreamIsReportedAsItHappened) {
  struct Case {
    const char* name;
    MeshHostStub::Turn turn;
    std::optional<std::string> note;  // none: bought
    // The target is seen taking the closing "end": only where its one serving thread is free
    // again at once (elsewhere it still waits on the turn's stream when the connection closes).
    bool ended = true;
  };
  MeshHostStub::Turn pings;
  // The "end" here comes from the target before its answer is complete; the buyer must not take it
  // for the close of the turn.
  pings.chatter = {"ping", "ping", "end"};
  MeshHostStub::Turn busy;
  busy.error_code = "busy";
  MeshHostStub::Turn overbilled;
  overbilled.answer_tokens = 53;  // "Hello from the host." is 20 bytes: 32 more pass, 33 do not
  MeshHostStub::Turn at_bound;
  // Exactly 20 + 32 = 52, the largest count the check lets through.
  at_bound.answer_tokens = 52;
  MeshHostStub::Turn off_price;
  off_price.overcharge = 1;
  MeshHostStub::Turn foreign;
  // The figures are right and only the key is wrong, so the signature check alone can refuse this
  // receipt.
  foreign.foreign_signature = true;
  MeshHostStub::Turn stall;
  stall.stall = true;
  MeshHostStub::Turn unknown;
  unknown.unknown = true;
  MeshHostStub::Turn vanish;
  vanish.vanish = true;
  const Case cases[] = {
      {"pings and a stray end are passed over", pings, std::nullopt},
      {"answer tokens at the bound", at_bound, std::nullopt},
      {"host error", busy, "busy"},
      {"answer tokens over the bound", overbilled, "53 answer tokens for 20 bytes", false},
      {"cost off the price", off_price, "receipt does not follow the price", false},
      {"receipt signed by another key", foreign, "receipt not signed", false},
      {"host falls silent", stall, "no answer", false},  // its one serving thread is still waiting
      {"unknown is passed over until the stream ends", unknown, "stream ended"},
      {"host vanishes", vanish, "", false},
  };
  // Keeps the silent host from holding up the test; the other cases must deliver each frame within
  // this time.
  links.options.frame_wait = 300ms;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++n;
    const std::string id = "job-" + std::to_string(n);
    const std::string reservation_id = "res-" + std::to_string(n);
    // Counts before the run, because the stub's account keeps growing from case to case.
    const auto before_released = stub_.mesh().released.size();
    const auto before_receipts = stub_.mesh().receipts.size();
    own("Hello from the host.");
    // Scripts the target's next turn, so it has to be in place before the job starts.
    target->push(c.turn);
    test_purchase(job(id, reservation_id), *mesh, *env, links);

    const auto sent = reports();
    // One report per case, failures included: after the third case there must be three.
    ASSERT_EQ(sent.size(), static_cast<std::size_t>(n));
    const auto& report = sent.back();
    EXPECT_EQ(report["id"], id);
    const auto account = stub_.mesh();
    if (!c.note) {
      EXPECT_FALSE(report.contains("aborted")) << report.dump();
      EXPECT_DOUBLE_EQ(report["similarity"].get<double>(), 1.0);
      EXPECT_EQ(account.released.size(), before_released + 1);
      EXPECT_EQ(account.receipts.size(), before_receipts + 1);
    } else {
      EXPECT_EQ(report["aborted"], true) << report.dump();
      EXPECT_EQ(report["similarity"], 0.0);
      EXPECT_FALSE(report.contains("tps"));
      ASSERT_TRUE(report["note"].is_string());
      // An empty note in the table means any text will do, since the wording for a vanished host
      // comes from the connection layer.
      if (c.note->empty())
        EXPECT_FALSE(report["note"].get<std::string>().empty());
      else
        EXPECT_EQ(report["note"], *c.note);
      // A failed purchase gives nothing back and books nothing: the reservation expires.
      EXPECT_EQ(account.released.size(), before_released);
      EXPECT_EQ(account.receipts.size(), before_receipts);
    }
    if (c.ended) {
      EXPECT_TRUE(eventually([&] {
        const auto asked = target->requests();
        return !asked.empty() && asked.back().tag == "end";
      }));
    }
  }
}

// Five pings 200 ms apart take about 1,000 ms, more than the 600 ms wait. One deadline for the
// whole answer would fail here, while a fresh one per frame does not.
TEST_F(Tester, EveryFrameRestartsTheWaitSoAPingingTargetIsWaitedFor) {
  own("Hello from the host.");
  links.options.frame_wait = 600ms;
  MeshHostStub::Turn slow;
  slow.chatter = {"ping", "ping", "ping", "ping", "ping"};
  slow.chatter_gap = 200ms;  // a second in all, never 600 ms without a frame
  target->push(slow);
  test_purchase(job(), *mesh, *env, links);
  const auto sent = reports();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_FALSE(sent[0].contains("aborted")) << sent[0].dump();
  EXPECT_DOUBLE_EQ(sent[0]["similarity"].get<double>(), 1.0);
}

// Giving up must look like any other failed purchase: an aborted report with the fixed note, and
// no release.
TEST_F(Tester, AnAnswerBeyondTheBuyersBoundIsGivenUp) {
  own("Hello from the host.");
  links.options.max_answer_bytes = 10;  // the first delta fits, the second passes the bound
  test_purchase(job(), *mesh, *env, links);
  const auto sent = reports();
  ASSERT_EQ(sent.size(), 1u);
  // The size is checked before the next frame is read, so this note wins even if the "done" frame
  // is already on its way.
  EXPECT_EQ(sent[0]["note"], "answer without end");
  EXPECT_EQ(sent[0]["aborted"], true);
  EXPECT_TRUE(stub_.mesh().released.empty());
}

TEST_F(Tester, AnUnreachableTargetIsReportedWithinTheConnectLimit) {
  own("Hello");
  auto j = job();
  // The public key of a seed that no node in this test uses.
  j.target.endpoint = shared::public_key_hex(seed_of(77));
  // Read before the stop below, while the stub still has its address.
  j.target.addrs = {target->provider()["addrs"][0]};
  target->stop();  // nobody answers at that address any more
  const auto started = std::chrono::steady_clock::now();
  test_purchase(j, *mesh, *env, links);
  // Well above the connect limit of 2 s to leave room for a loaded machine, yet low enough to
  // catch a wait that ignores the limit.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
  const auto sent = reports();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["aborted"], true);
  ASSERT_TRUE(sent[0]["note"].is_string());
  EXPECT_FALSE(sent[0]["note"].get<std::string>().empty());
  EXPECT_TRUE(stub_.mesh().released.empty());
}

// Both cases return before the first request. They are not errors, so the log must stay empty too.
TEST_F(Tester, WithoutLoginOrTheModelOnOfferNothingHappens) {
  own("Hello");
  ::testing::internal::CaptureStderr();
  auto other = job();
  other.model = "not-offered";
  // Runs while still signed in, so it is the missing model that stops this job.
  test_purchase(other, *mesh, *env, links);
  // From here on the model is on offer again, and only the missing login stops the job.
  env->sign_out();
  test_purchase(job(), *mesh, *env, links);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(log, "");
  // The queued answer was never asked for, which shows that both jobs ended ahead of the reference
  // step.
  EXPECT_TRUE(ollama.chat_requests().empty());
  EXPECT_TRUE(reports().empty());
  EXPECT_TRUE(target->requests().empty());
}

// Four ways for the reference to fail. Each must leave one log line, and none may lead to a
// purchase or a report.
TEST_F(Tester, AFailedOwnAnswerIsLoggedAndNothingIsBoughtOrReported) {
  struct Case {
    const char* name;
    testkit::Reply reply;
    std::string logged;  // the text after the fixed start of the line; empty: any
    std::chrono::milliseconds limit;
  };
  testkit::Reply slow = testkit::json_reply(OllamaStub::chat_answer("late"));
  // Ten times the 300 ms limit of its case, so the timeout is certain to come first.
  slow.head_delay = 3s;
  // Answers that come are waited for generously, so a loaded machine's slow reply is never taken
  // for the missing one; only the answer that never comes in time meets the short limit.
  const Case cases[] = {
      {"an error answer has no content", testkit::json_reply({{"error", "model not found"}}, 404), "no answer", 60s},
      {"content that is not text", testkit::json_reply({{"message", {{"content", 5}}}}), "no answer", 60s},
      {"a body that is no JSON", testkit::text_reply("<html>"), "", 60s},
      {"no answer within the limit", slow, "", 300ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    links.options.own_answer_limit = c.limit;
    ollama.push_chat(c.reply);
    ::testing::internal::CaptureStderr();
    test_purchase(job(), *mesh, *env, links);
    const std::string log = ::testing::internal::GetCapturedStderr();
    // The capture starts anew for each case, so exactly one line belongs to this one.
    EXPECT_EQ(count_of(log, kOwnFailed), 1u) << log;
    const auto at = log.find(kOwnFailed);
    if (at != std::string::npos) {
      const auto rest = log.substr(at + kOwnFailed.size());
      if (c.logged.empty())
        EXPECT_GT(rest.size(), 1u) << log;
      else
        EXPECT_EQ(rest, c.logged + "\n");
    }
  }
  // Looked at once after the loop, which covers all four cases together.
  EXPECT_TRUE(reports().empty());
  EXPECT_TRUE(target->requests().empty());
}

TEST_F(Tester, AReportTheCloudRefusesIsLoggedOnce) {
  // Replaces the stub's usual handler, so the purchase succeeds and only the report is refused.
  stub_.on("POST", "/api/mesh/test", [](const testkit::RecordedRequest&) {
    return testkit::json_reply({{"error", "down"}}, 503);
  });
  own("Hello from the host.");
  ::testing::internal::CaptureStderr();
  test_purchase(job(), *mesh, *env, links);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(count_of(log, kNotReported), 1u) << log;
  // The cloud's own error text has to reach the log, not just the fact that the report failed.
  EXPECT_NE(log.find(std::string(kNotReported) + "down"), std::string::npos) << log;
  // A refused report is not sent a second time.
  EXPECT_EQ(stub_.requests_to("/api/mesh/test").size(), 1u);
}

// ---- the target is this host ------------------------------------------------------------------

TEST_F(Tester, AJobNamingThisHostIsAnsweredByItsOwnServing) {
  // The process id keeps parallel runs apart; whatever an earlier process with the same id left
  // behind is removed first.
  const auto dir = std::filesystem::temp_directory_path() / ("velk-tester-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  mesh->host.book = std::make_shared<host::ReceiptBook>(host::ReceiptBook::Options{dir, {}});
  // The local model server answers the reference whole and the served turn streamed.
  ollama.on("POST", "/api/chat", [](const testkit::RecordedRequest& r) {
    // The reference request sets "stream" to false and gets one object; a request without the
    // field counts as streamed. The streamed pieces "Hello from " and "this host." join to the
    // same text, so the similarity must be 1.0.
    if (r.json().value("stream", true) == false) return testkit::json_reply(OllamaStub::chat_answer("Hello from this host."));
    return OllamaStub::ndjson_reply(
        {{{"message", {{"role", "assistant"}, {"content", "Hello from "}}}, {"done", false}},
         {{"message", {{"role", "assistant"}, {"content", "this host."}}}, {"done", false}},
         {{"message", {{"role", "assistant"}, {"content", ""}}}, {"done", true}, {"prompt_eval_count", 5}, {"eval_count", 4}}});
  });
  // Must come before the job is filled in, because the port it listens on is only known once the
  // endpoint exists.
  auto endpoint = build_endpoint(*mesh);
  ASSERT_TRUE(endpoint.has_value()) << endpoint.error();
  host::TestJob self;
  self.id = "job-self";
  self.model = "mesh-m";
  self.prompt = "Say hello";
  self.seed = 1;
  self.tokens = 16;
  // Seller and buyer are the same node here, so the reservation below names this node on both
  // sides.
  self.target.endpoint = mesh->node_id;
  self.target.addrs = {quic::format_socket_address((*endpoint)->local_address())};
  self.reservation = reservation("res-self", mesh->node_id);
  Json handed = Json::parse(json::write_record(self));
  // The exchange hands the job out once and answers null afterwards, so a repeated announce cannot
  // start a second purchase.
  stub_.serve_mesh_host(Json::array(), [&handed] { return std::exchange(handed, nullptr); });

  host::HostLinks hosting;
  // Offers the fixture's model without asking a real server, so the job's model is still on offer
  // after the announce.
  hosting.refresh_offer = [](const settings::AppSettings&) -> std::expected<host::OfferLists, host::OfferFailure> {
    return host::OfferLists{{host::OfferedModel{"mesh-m", "local:tag", "sha256:ab", 2048, false}}, {}};
  };
  hosting.version = "1.2.10";
  hosting.serve.ollama_base = [this] { return ollama.base_url(); };
  // Connects the host's hook to the function under test, using the fixture's environment and short
  // waits.
  hosting.test_purchase = [this](const host::TestJob& j, Mesh& m, const CloudAccess&) { test_purchase(j, m, *env, links); };
  {
    // Lives in a block of its own so that it is gone before the book and its folder are taken
    // down.
    host::Host host(mesh, hosting);
    const auto outcome = host.announce(access(), settings::AppSettings{});
    ASSERT_EQ(outcome.kind, host::AnnounceOutcome::Kind::offered) << outcome.code << ": " << outcome.detail;
    // The job is not finished when announce returns, so its report has to be waited for.
    ASSERT_TRUE(eventually([&] { return !reports().empty(); }));
    const auto report = reports()[0];
    EXPECT_EQ(report["id"], "job-self");
    EXPECT_FALSE(report.contains("aborted")) << report.dump();
    EXPECT_DOUBLE_EQ(report["similarity"].get<double>(), 1.0);
    EXPECT_GT(report["tps"].get<std::uint64_t>(), 0u);
    // Both sides booked the receipt: the cloud as the buyer's, this host's book as served.
    EXPECT_EQ(stub_.mesh().released, std::vector<std::string>{"res-self"});
    // The serving side books on its own, independently of the report, so this may come a moment
    // later.
    EXPECT_TRUE(eventually([&] { return mesh->host.book->find("res-self").has_value(); }));
    // Posting the report is the job's last step but not its end; the host is kept until no job is
    // running.
    EXPECT_TRUE(eventually([&] { return host.test_jobs_running() == 0; }));
  }
  // The served turn saves the book after the receipt is in it, and a save creates the folder
  // again: that save ends before the folder goes (a save of its own waits for it), and nothing
  // saves into it afterwards.
  EXPECT_TRUE(mesh->host.book->store());
  {
    // The book pointer is shared state of the node, so it is cleared under its lock.
    std::lock_guard lock(mesh->host.book_lock);
    mesh->host.book.reset();
  }
  std::error_code ec;
  // The overload with an error code does not throw, so a folder that cannot be removed shows up as
  // a failed check with its reason.
  std::filesystem::remove_all(dir, ec);
  EXPECT_FALSE(ec) << ec.message();
}

}  // namespace
}  // namespace velk::mesh::tester
