#pragma once
// The host's test purchase: with an announce answer the cloud may hand the host a test job. The
// host then buys one answer from the job's target through the mesh exactly as a buyer would
// (the cloud's reservation, the stream, the receipt checked and countersigned), asks its own
// local model server the same question with the same seed, and reports to the cloud how alike
// the two answers are and how fast the purchase ran - or why it failed. It never makes up a
// result: every failure after the reference answer is reported as aborted with its reason.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "json/json.hpp"
#include "mesh/host/announce.hpp"
#include "mesh/node/node.hpp"

namespace velk::mesh::tester {

inline constexpr std::string_view kReceiptsPath = "/api/mesh/receipts";
inline constexpr std::string_view kReleasePath = "/api/mesh/release";

// The waits of a test; the defaults are the real values.
struct TestOptions {
  std::chrono::milliseconds own_answer_limit{300'000};  // the local model server's whole answer
  std::chrono::milliseconds frame_wait{180'000};        // each frame of the bought answer
  std::chrono::milliseconds end_wait{3'000};            // the target taking the closing "end"
  // A target that keeps the stream alive without ever finishing (pings, endless deltas) is given
  // up after the longest turn a buyer waits for and the most answer a buyer takes.
  std::chrono::milliseconds turn_limit{900'000};
  std::uint64_t max_answer_bytes = 2'097'152;
};

// The note of a purchase given up for its length.
inline constexpr std::string_view kAnswerWithoutEnd = "answer without end";

// What the test reaches beyond the node.
struct TestLinks {
  // The local model server's address for these settings, normalised (no trailing "/" or "/v1",
  // empty gives the server's default loopback address).
  std::function<std::string(const settings::AppSettings&)> ollama_base;
  TestOptions options;
};

// A bought answer and its speed.
struct Bought {
  std::string answer;
  std::uint32_t tps = 0;
};
// The bought answer, or the reason the purchase failed (the report's note).
using Outcome = std::expected<Bought, std::string>;

// {"content": prompt, "role": "user"}: the one message of both answers.
json::Json user_message(const std::string& prompt);

// A random version-4 UUID as 32 lower-case hex digits without hyphens.
std::string new_chat_id();

// Answer tokens per second: the elapsed time raised to 0.05 s, the quotient rounded to the
// nearest whole number and held within 0 .. 4,294,967,295.
std::uint32_t tokens_per_second(std::uint64_t answer_tokens, std::chrono::duration<double> elapsed);

// The report to the cloud, keys sorted: {"id", "similarity", "tps"} for a bought answer,
// {"aborted": true, "id", "note", "similarity": 0.0} for a failed purchase.
json::Json report_body(const std::string& job_id, const std::string& own_answer, const Outcome& outcome);

// The reference: the local model server's answer to the job's question with the job's seed and
// length, no sampling temperature, within `limit`. Any failure is its text ("no answer" when the
// reply has no text content).
std::expected<std::string, std::string> own_answer(const std::string& base, const std::string& local_model,
                                                   const host::TestJob& job, std::chrono::milliseconds limit);

// Buys the job's answer from its target under the job's reservation and closes the connection
// again. On success the countersigned receipt is uploaded and the reservation released while the
// node runs signed in; a failed purchase leaves the reservation to expire at the cloud.
Outcome buy_answer(Mesh& mesh, const host::TestJob& job, const TestOptions& options);

// The whole test job: nothing happens without a login or when this host does not offer the
// job's model; a failed reference answer is logged and not reported; everything else ends in
// one report to the cloud (a failed report is logged).
void test_purchase(const host::TestJob& job, Mesh& mesh, const HostEnv& env, const TestLinks& links);

}  // namespace velk::mesh::tester
