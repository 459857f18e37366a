// The host's test purchase in the running program: with sharing on and the user signed in, the
// stub cloud answers the first announce with a test job; the program's own wiring asks its local
// model server for the reference answer, buys the job's answer over loopback QUIC (from itself, or
// from a scripted host) and the stub cloud receives the report.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <mutex>

#include "process/mesh/mesh_program_fixture.hpp"
#include "shared/signatures.hpp"
#include "testkit/mesh_host_stub.hpp"

namespace velk::app {
namespace {

using namespace velk::app::testing::preamble;

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

class MeshSelfTestProcess : public testing::MeshHostProgram {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(make_home("velk-mesh-selftest", true));
    serve_shared_model();
    // The reference answer comes whole, a served turn streamed.
    ollama_.on("POST", "/api/chat", [](const testkit::RecordedRequest& r) {
      if (r.json().value("stream", true) == false)
        return testkit::json_reply(testkit::OllamaStub::chat_answer("Hello from the host."));
      return testkit::OllamaStub::ndjson_reply(
          {{{"message", {{"role", "assistant"}, {"content", "Hello from "}}}, {"done", false}},
           {{"message", {{"role", "assistant"}, {"content", "the host."}}}, {"done", false}},
           {{"message", {{"role", "assistant"}, {"content", ""}}}, {"done", true}, {"prompt_eval_count", 5}, {"eval_count", 4}}});
    });
    use_stub_cloud();
  }

  // The first announce is answered with the job `make_job` builds from the announce body.
  void hand_out_job(std::function<json(const json& announce)> make_job) {
    stub_.on("POST", "/api/mesh/announce", [this, make_job](const testkit::RecordedRequest& r) {
      if (!stub_.authorized(r))
        return testkit::json_reply({{"error", "unauthorized"}}, 401);
      json answer = {{"ok", true}};
      std::lock_guard lock(job_mutex_);
      if (!job_handed_) {
        job_handed_ = true;
        answer["test"] = make_job(r.json());
      }
      return testkit::json_reply(answer);
    });
  }

  json job(const std::string& id, const json& target, const std::string& buyer, const std::string& reservation) const {
    return {{"id", id},
            {"model", "llama3"},
            {"target", target},
            {"reservation", stub_.mesh_reservation(reservation, buyer, target["endpoint"], "llama3", unix_now() + 600)},
            {"prompt", "Say hello"},
            {"seed", 11},
            {"tokens", 64}};
  }

  json report() const {
    auto sent = stub_.requests_to("/api/mesh/test");
    return sent.empty() ? json() : sent[0].json();
  }

  std::mutex job_mutex_;
  bool job_handed_ = false;
};

TEST_F(MeshSelfTestProcess, AJobNamingThisHostIsBoughtFromItselfAndReported) {
  hand_out_job([this](const json& announce) {
    // This host as the cloud lists it, reached on loopback at its announced port.
    json addrs = json::array();
    for (const auto& a : announce["addrs"]) {
      const std::string address = a;
      addrs.push_back("127.0.0.1:" + address.substr(address.rfind(':') + 1));
    }
    const json target = {{"endpoint", announce["endpoint"]}, {"relay", ""}, {"addrs", addrs},
                         {"free", 1}, {"tps", 0}, {"rating", 0}, {"verified", false}};
    return job("job-self", target, announce["endpoint"], "res-self");
  });
  ASSERT_TRUE(start_sharing());

  ASSERT_TRUE(testing::wait_until([&] { return !report().is_null(); }, 60s)) << read(log_path());
  const json sent = report();
  EXPECT_EQ(sent["id"], "job-self");
  EXPECT_FALSE(sent.contains("aborted")) << sent.dump();
  EXPECT_DOUBLE_EQ(sent["similarity"].get<double>(), 1.0);
  ASSERT_TRUE(sent["tps"].is_number_unsigned()) << sent.dump();
  EXPECT_GT(sent["tps"].get<std::uint64_t>(), 0u);

  // The reference asked the local model with the job's seed and length.
  bool reference = false;
  for (const auto& r : ollama_.chat_requests()) {
    const json body = r.json();
    if (body.value("stream", true) == false) {
      reference = true;
      EXPECT_EQ(body["options"], json::parse(R"({"num_predict":64,"seed":11,"temperature":0})"));
      EXPECT_EQ(body["model"], "llama3");
    }
  }
  EXPECT_TRUE(reference);
  // The buyer's side uploaded its countersigned receipt once (the host's side of this program
  // uploads its own book as well) and gave the reservation back.
  std::vector<json> bought;
  for (const auto& r : stub_.requests_to("/api/mesh/receipts"))
    if (r.json()["role"] == "buyer") bought.push_back(r.json()["receipts"]);
  ASSERT_EQ(bought.size(), 1u);
  ASSERT_EQ(bought[0].size(), 1u);
  EXPECT_EQ(bought[0][0]["receipt"]["reservation"], "res-self");
  EXPECT_EQ(bought[0][0]["buyer"], bought[0][0]["host"]);
  const auto account = stub_.mesh();
  EXPECT_NE(std::find(account.receipts.begin(), account.receipts.end(), bought[0][0]), account.receipts.end())
      << "the cloud checks both signatures before it books a receipt";
  EXPECT_EQ(account.released, std::vector<std::string>{"res-self"});
}

TEST_F(MeshSelfTestProcess, AnOverbillingHostIsReportedAsAbortedWithTheReason) {
  testkit::MeshHostStub host(stub_.mesh_server_key());
  testkit::MeshHostStub::Turn overbilled;
  overbilled.answer_tokens = 53;  // the default answer is 20 bytes: 32 more tokens pass, 33 do not
  host.push(overbilled);
  hand_out_job([this, &host](const json& announce) {
    return job("job-stub", host.provider(false), announce["endpoint"], "res-stub");
  });
  ASSERT_TRUE(start_sharing());

  ASSERT_TRUE(testing::wait_until([&] { return !report().is_null(); }, 60s)) << read(log_path());
  EXPECT_EQ(report(), json::parse(R"({"aborted":true,"id":"job-stub","note":"53 answer tokens for 20 bytes","similarity":0.0})"));
  ASSERT_FALSE(host.requests().empty());
  EXPECT_EQ(host.requests()[0].reservation, "res-stub");
  EXPECT_TRUE(host.acks().empty());
  EXPECT_TRUE(stub_.mesh().released.empty());
  EXPECT_TRUE(stub_.mesh().receipts.empty());
}

}  // namespace
}  // namespace velk::app
