/*
 * Runs a Host on a loopback Mesh against two stubs, the cloud behind stub_ and a local Ollama
 * server, and checks what it announces and how it then serves a buyer. The Hosting fixture binds
 * the host's links to its own fields, so a test steers the refresh result, the clock and the next
 * job by assigning to them before it calls announce. The announced JSON supplies the addresses a
 * second Mesh connects to, and the stub cloud signs the reservation that buyer presents. Work the
 * host finishes after a call has returned is awaited with eventually.
 */
#include "mesh/host/announce.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "mesh/node/stream.hpp"
#include "mesh/node/test_env.hpp"
#include "testkit/stub_server.hpp"

namespace velk::mesh::host {
namespace {

using namespace std::chrono_literals;
using testkit::OllamaStub;

// The links and the stub's job callback capture this, so the fixture has to stay where it was
// built, and the fields they read have to outlive the host.
struct Hosting : MeshCloudFixture {
  std::shared_ptr<Mesh> mesh;
  OllamaStub ollama;
  std::filesystem::path dir;
  int refreshes = 0;
  // While this is set, every refresh through the fixture's link returns it as the failure; reset
  // it to let refreshes succeed again.
  std::optional<OfferFailure> refresh_fails;
  // Time stands still unless a test adds to it, so refresh intervals can be checked to the
  // millisecond without sleeping.
  std::chrono::steady_clock::time_point clock{std::chrono::hours(1000)};
  std::unique_ptr<Host> host;
  nlohmann::json next_job;

  Hosting() {
    NodeOptions options;
    options.bind = "127.0.0.1:0";
    mesh = std::make_shared<Mesh>(seed_of(1), options);
    // The process id and the test's name keep the receipt folders of parallel runs apart; clearing
    // the folder first removes what a stopped run with the same id may have left.
    dir = std::filesystem::temp_directory_path() / ("velk-announce-" + std::to_string(::getpid()) + "-" +
                                                    ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    mesh->host.book = std::make_shared<ReceiptBook>(ReceiptBook::Options{dir, {}});
    // The exchange hands a job out once: the announce after a test sets next_job receives it, and
    // later ones get null, which stands for no job.
    stub_.serve_mesh_host(nlohmann::json::array(), [this] { return std::exchange(next_job, nullptr); });

    HostLinks links;
    links.refresh_offer = [this](const settings::AppSettings&) -> std::expected<OfferLists, OfferFailure> {
      // Counted before the failure check, so refreshes also includes the attempts that fail.
      ++refreshes;
      if (refresh_fails) return std::unexpected(*refresh_fails);
      // One model in each list: mesh-m is offered with its local name and digest, mesh-p is only
      // prepared and carries its id and local digest. Both appear in the announced models.
      return OfferLists{{OfferedModel{"mesh-m", "local:tag", "sha256:ab", 2048, false}}, {{"mesh-p", "sha256:cd"}}};
    };
    links.hardware = [] { return HostHardware{"Test GPU", 7.5, 16.0}; };
    links.version = "1.2.10";
    links.serve.ollama_base = [this] { return ollama.base_url(); };
    links.steady = [this] { return clock; };
    host = std::make_unique<Host>(mesh, std::move(links));
  }
  ~Hosting() override {
    // The host goes first, while the clock, the stub and the other fields its links read still
    // exist, and before the folder of its receipt book is deleted.
    host.reset();
    std::filesystem::remove_all(dir);
  }
  std::vector<testkit::RecordedRequest> announces() const { return stub_.requests_to("/api/mesh/announce"); }

  // A buyer node of the test's own, connected to the host at the addresses it announced.
  std::unique_ptr<Mesh> buyer;
  // Has to run before reservation and buyer_sig, since both read the buyer it creates. The other
  // seed gives the buyer an identity distinct from the host's, and the member keeps its node alive
  // after the connection has been returned.
  std::expected<quic::Connection, std::string> connect_buyer(const nlohmann::json& announced) {
    NodeOptions options;
    options.bind = "127.0.0.1:0";
    buyer = std::make_unique<Mesh>(seed_of(2), options);
    Provider provider;
    provider.endpoint = mesh->node_id;
    for (const auto& a : announced["addrs"]) provider.addrs.push_back(a);
    return connect(*buyer, provider);
  }
  // A reservation the stub cloud signed for the buyer at this host.
  Signed reservation(const std::string& id) {
    Signed r;
    r.body = Reservation{id, buyer->node_id, mesh->node_id, "mesh-m", 0, 0, 1000, 9'999'999'999};
    r.key = stub_.mesh_server_key();
    // The signature covers the bytes of the body, so the body must be complete here; a field
    // changed afterwards would no longer match it.
    r.sig = stub_.mesh_sign(reservation_signing_bytes(r.body));
    return r;
  }
  // Starts chat "c" with "ping" and reads its answer up to the receipt; the text streamed before.
  std::expected<std::pair<std::string, msg::Done>, std::string> chat_until_done(quic::Stream& stream,
                                                                                FrameReader& reader,
                                                                                const std::string& reservation_id) {
    // The reply is queued before Start goes out, so the stub has it ready when the host asks. Its
    // first line carries the text, the second is empty and closes the answer with the token
    // counts.
    ollama.push_chat(OllamaStub::ndjson_reply(
        {{{"message", {{"role", "assistant"}, {"content", "pong"}}}, {"done", false}},
         {{"message", {{"role", "assistant"}, {"content", ""}}}, {"done", true}, {"prompt_eval_count", 3}, {"eval_count", 1}}}));
    // Hello presents the reservation and goes ahead of Start, which names the chat and the same
    // model the reservation was made for.
    if (auto sent = send_frame(stream, msg::Hello{reservation(reservation_id)}); !sent) return std::unexpected(sent.error());
    if (auto sent = send_frame(stream, msg::Start{"c", "mesh-m", {{{"role", "user"}, {"content", "ping"}}}, {}}); !sent)
      return std::unexpected(sent.error());
    std::string text;
    // A read has three results: an error, an empty value for the end of the stream, or a frame.
    // Delta text accumulates until Done returns it with the receipt; an Error frame becomes "code:
    // message", and other frames are passed over.
    for (;;) {
      auto m = read_frame(reader);
      if (!m) return std::unexpected(m.error());
      if (!*m) return std::unexpected("the stream ended before the receipt");
      if (auto* d = std::get_if<msg::Delta>(&**m)) text += d->text;
      if (auto* d = std::get_if<msg::Done>(&**m)) return std::pair{text, *d};
      if (auto* e = std::get_if<msg::Error>(&**m)) return std::unexpected(e->code + ": " + e->message);
    }
  }
  // Signs the payload of the very receipt the host sent in Done; the tests return this signature
  // in Ack, after which the receipt reaches the book.
  std::string buyer_sig(const msg::Done& done) const {
    return shared::sign_hex(buyer->secret, receipt_signing_payload(done.receipt));
  }
};

TEST_F(Hosting, AnnouncesTheOfferAndServesALoopbackBuyer) {
  settings::AppSettings settings;
  // A setting of 0 still announces one slot, as the models below show.
  settings.mesh_slots = 0;
  auto outcome = host->announce(access(), settings);
  ASSERT_EQ(outcome.kind, AnnounceOutcome::Kind::offered) << outcome.code << ": " << outcome.detail;
  ASSERT_EQ(announces().size(), 1u);
  const auto body = announces()[0].json();
  EXPECT_EQ(body["endpoint"], mesh->node_id);
  EXPECT_EQ(body["relay"], "");
  EXPECT_EQ(body["gpu"], "Test GPU");
  // 7.5 GB times 1024 is 7680 MB, and 16 GB is 16384.
  EXPECT_EQ(body["vram_mb"], 7680);
  EXPECT_EQ(body["ram_mb"], 16384);
  EXPECT_EQ(body["version"], "1.2.10");
  // The largest request this host takes, for buyers to check a request against before reserving.
  EXPECT_EQ(body["request_bytes"], mesh->host.intake.limits().request_bytes());
  EXPECT_EQ(body["request_bytes"], kHostRequestBytes);
  EXPECT_EQ(body["models"], nlohmann::json::parse(R"([
    {"digest":"sha256:ab","free":1,"id":"mesh-m","slots":1,"tps":0},
    {"digest":"sha256:cd","free":1,"id":"mesh-p","slots":1,"tps":0}])"));
  EXPECT_TRUE(mesh->host.accepting);
  EXPECT_TRUE(mesh->host.announced);

  // A buyer reaches the host at an announced address with a reservation the cloud signed.
  auto connection = connect_buyer(body);
  ASSERT_TRUE(connection.has_value()) << connection.error();
  auto stream = connection->open_bi();
  ASSERT_TRUE(stream.has_value());
  FrameReader reader(*stream);
  auto done = chat_until_done(*stream, reader, "res-9");
  ASSERT_TRUE(done.has_value()) << done.error();
  EXPECT_EQ(done->first, "pong");
  ASSERT_TRUE(send_frame(reader.stream(), msg::Ack{"c", buyer_sig(done->second)}).has_value());
  // The receipt is stored some time after Ack was sent, so the book is polled.
  EXPECT_TRUE(eventually([&] { return mesh->host.book->find("res-9").has_value(); }));
  {
    std::lock_guard lock(mesh->host.connections_lock);
    EXPECT_EQ(mesh->host.connections.count(buyer->node_id), 1u);
  }

  // Stopping closes the buyer's connection with "not offering".
  host->stop();
  EXPECT_FALSE(mesh->host.accepting);
  // Waits for the host's close to reach the buyer's side before the code is compared.
  auto closed = connection->wait_closed();
  EXPECT_EQ(closed.code, kNotOfferingCode);
}

// A buyer may open its next stream as soon as one has ended: the host gives the stream's credit
// back then. By that time the ended turn's place must be free too, or a buyer whose streams are
// all busy has its next one turned away.
TEST_F(Hosting, ATurnsPlaceIsFreeOnceItsStreamHasEnded) {
  auto outcome = host->announce(access(), {});
  ASSERT_EQ(outcome.kind, AnnounceOutcome::Kind::offered) << outcome.code << ": " << outcome.detail;
  auto connection = connect_buyer(announces().back().json());
  ASSERT_TRUE(connection.has_value()) << connection.error();
  auto stream = connection->open_bi();
  ASSERT_TRUE(stream.has_value());
  FrameReader reader(*stream);
  auto done = chat_until_done(*stream, reader, "res-1");
  ASSERT_TRUE(done.has_value()) << done.error();
  {
    // Holding the receipt book holds the turn where it keeps the countersigned receipt, after it
    // has ended the stream.
    std::unique_lock book(mesh->host.book_lock);
    ASSERT_TRUE(send_frame(reader.stream(), msg::Ack{"c", buyer_sig(done->second)}).has_value());
    // Reading the end of the stream is the synchronisation point: the host has ended the stream by
    // now, while the lock still keeps the receipt out of the book.
    auto end = read_frame(reader);
    ASSERT_TRUE(end.has_value()) << end.error();
    ASSERT_FALSE(end->has_value()) << "a frame after the receipt";
    ASSERT_FALSE(mesh->host.book->find("res-1").has_value()) << "the turn went on past the book";

    // The buyer's other streams hold all of its places but one; its next stream takes that one.
    std::vector<Intake::Place> others;
    // Takes one place fewer than the limit: with a limit of 4, three are held here and one stays
    // free. Had the ended turn kept its place, all four would be in use and the Ping below would
    // be refused.
    for (std::size_t i = 1; i < mesh->host.intake.limits().per_node; ++i) {
      others.push_back(mesh->host.intake.node_place(buyer->node_id));
      ASSERT_TRUE(others.back()) << "place " << i << " is held by the turn that ended";
    }
    auto next = connection->open_bi();
    ASSERT_TRUE(next.has_value()) << next.error();
    ASSERT_TRUE(send_frame(*next, msg::Ping{}).has_value());
    FrameReader next_reader(*next);
    auto answer = read_frame(next_reader);
    ASSERT_TRUE(answer.has_value() && answer->has_value()) << (answer ? "end" : answer.error());
    const auto* refused = std::get_if<msg::Error>(&**answer);
    EXPECT_TRUE(std::holds_alternative<msg::Pong>(**answer))
        << "the next stream was refused: " << (refused ? refused->message : "not an error");
  }
  // The lock was released with the block above, so the turn can now store its receipt.
  EXPECT_TRUE(eventually([&] { return mesh->host.book->find("res-1").has_value(); }));
}

TEST_F(Hosting, SlotsAndRefreshTimes) {
  settings::AppSettings settings;
  struct Step {
    std::chrono::milliseconds advance;
    std::uint32_t slots_setting;
    int refreshes;
    std::uint32_t slots;
  };
  // Each row gives the time to advance, the slots setting, the total number of refreshes expected
  // so far and the slots announced. The third row stands 600.001 s after the first refresh and
  // brings the second; the last is only 60 s after that one, and its setting of 0 becomes one
  // slot.
  const std::vector<Step> steps = {
      {0ms, 12, 1, 8},       // the first announce refreshes; 12 slots are 8
      {600s, 3, 1, 3},       // exactly ten minutes is not past them
      {1ms, 3, 2, 3},        // a moment later it is
      {60s, 0, 2, 1},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    clock += steps[i].advance;
    settings.mesh_slots = steps[i].slots_setting;
    auto outcome = host->announce(access(), settings);
    ASSERT_EQ(outcome.kind, AnnounceOutcome::Kind::offered) << outcome.detail;
    EXPECT_EQ(refreshes, steps[i].refreshes);
    EXPECT_EQ(announces().back().json()["models"][0]["slots"], steps[i].slots);
    EXPECT_EQ(announces().back().json()["models"][0]["free"], steps[i].slots);
  }

  // A failed refresh answers again and again without the cloud until a refresh succeeds.
  const auto sent = announces().size();
  refresh_fails = OfferFailure{"no_ollama", "down"};
  // 661 s after the last refresh, so the next announce has to refresh and meets the failure.
  clock += 601s;
  for (int i = 0; i < 2; ++i) {
    auto outcome = host->announce(access(), settings);
    EXPECT_EQ(outcome.kind, AnnounceOutcome::Kind::failed);
    EXPECT_EQ(outcome.code, "no_ollama");
    EXPECT_EQ(outcome.detail, "down");
  }
  // Two announces raised the count only from 2 to 3: the first tried a refresh, the second
  // repeated the stored failure with the clock unmoved. The number of cloud requests stayed the
  // same through both.
  EXPECT_EQ(refreshes, 3);
  EXPECT_EQ(announces().size(), sent);
}

TEST_F(Hosting, NothingOfferedSendsNothing) {
  HostLinks empty;
  // The refresh succeeds with both lists empty, which must be told apart from a failure: the
  // outcome is nothing, no announce reaches the cloud and the host takes no buyers.
  empty.refresh_offer = [](const settings::AppSettings&) { return std::expected<OfferLists, OfferFailure>(OfferLists{}); };
  host = std::make_unique<Host>(mesh, std::move(empty));
  auto outcome = host->announce(access(), {});
  EXPECT_EQ(outcome.kind, AnnounceOutcome::Kind::nothing);
  EXPECT_TRUE(announces().empty());
  EXPECT_FALSE(mesh->host.accepting);
}

TEST_F(Hosting, TestJobsWithoutATesterAreReportedAborted) {
  // This node is never contacted; it only supplies a node id for the job's target.
  NodeOptions options;
  Mesh target(seed_of(3), options);
  nlohmann::json job = {{"id", "job-1"},
                        {"model", "mesh-m"},
                        {"target", {{"endpoint", target.node_id}, {"relay", ""}, {"addrs", nlohmann::json::array()},
                                    {"free", 1}, {"tps", 0}, {"rating", 0}, {"verified", false}}},
                        {"reservation", {{"body", {{"id", "r"}, {"buyer", "b"}, {"host", "h"}, {"model", "mesh-m"},
                                                   {"price_in", 0}, {"price_out", 0}, {"tokens", 0}, {"expires", 0}}},
                                         {"key", ""}, {"sig", ""}}},
                        {"prompt", "say hi"},
                        {"seed", 7},
                        {"tokens", 32}};
  // Without "seed" the job cannot be read. The announce that receives it must still succeed, and
  // the single report expected below shows that this copy produced none.
  auto incomplete = job;
  incomplete.erase("seed");
  next_job = incomplete;
  EXPECT_EQ(host->announce(access(), {}).kind, AnnounceOutcome::Kind::offered) << "an unreadable job is ignored";
  next_job = job;
  EXPECT_EQ(host->announce(access(), {}).kind, AnnounceOutcome::Kind::offered);
  // The report is sent apart from the announce's own answer, so it is waited for before the
  // requests are counted.
  ASSERT_TRUE(eventually([&] { return !stub_.requests_to("/api/mesh/test").empty(); }));
  const auto reports = stub_.requests_to("/api/mesh/test");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].json(), nlohmann::json::parse(
                                   R"({"aborted":true,"id":"job-1","note":"test purchase unavailable","similarity":0.0})"));
  // The running count has to fall back to zero after the abort too, or the host would go on
  // counting a finished job.
  EXPECT_TRUE(eventually([&] { return host->test_jobs_running() == 0; }));
}

}  // namespace
}  // namespace velk::mesh::host
