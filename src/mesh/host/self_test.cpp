/*
 * Runs one test job from start to report: a reference answer comes from the local model server
 * first, then the same question is bought from the target over a QUIC stream, and the comparison
 * goes to the cloud. Failures travel as text in std::expected, so the reason a purchase failed
 * becomes the note of the report. The purchase accepts a receipt only after its chat, its figures
 * and the target's signature have been checked, and signs it only then.
 */
#include "mesh/host/self_test.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "mesh/buyer/receipt_check.hpp"
#include "mesh/node/cloud.hpp"
#include "mesh/node/stream.hpp"
#include "mesh/wire/frame.hpp"
#include "mesh/wire/overlap.hpp"
#include "net/http_client.hpp"
#include "shared/signatures.hpp"
#include "util/log.hpp"

namespace velk::mesh::tester {
namespace {

using Clock = std::chrono::steady_clock;

// Tells the target the chat is over on a stream of its own, then lets the connection go. Its
// failures change nothing about the test.
void end_and_close(quic::Connection& connection, const std::string& chat, std::chrono::milliseconds wait) {
  // Waits up to the given time for the target to take the "end", since closing a QUIC connection
  // can discard data that has not been delivered.
  if (auto stream = connection.open_bi()) {
    if (send_frame(*stream, msg::End{chat}) && stream->finish()) (void)stream->wait_taken(wait);
  }
  connection.close(0, "test done");
}

}  // namespace

json::Json user_message(const std::string& prompt) { return {{"content", prompt}, {"role", "user"}}; }

std::string new_chat_id() {
  std::array<unsigned char, 16> bytes{};
  // Without a working random source no chat id could be told apart from another one.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) std::abort();
  // These two bytes carry the UUID's version and variant. 0xab becomes 0x4b, so hex digit 12
  // (counted from 0) is "4"; 0xff in byte 8 becomes 0xbf, so digit 16 is one of 8, 9, a or b.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
  return shared::hex_encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::uint32_t tokens_per_second(std::uint64_t answer_tokens, std::chrono::duration<double> elapsed) {
  // The floor keeps a very short or zero time from inflating the rate or dividing by zero: 10
  // tokens in 0.01 s count as 10 / 0.05 = 200.
  const double seconds = std::max(elapsed.count(), 0.05);
  const double tps = std::round(static_cast<double>(answer_tokens) / seconds);
  // Written as a negation so that a NaN also ends up as 0.
  if (!(tps > 0)) return 0;
  constexpr double top = static_cast<double>(std::numeric_limits<std::uint32_t>::max());
  // The top is tested before the cast, because converting a double outside the target type's range
  // is undefined behaviour.
  return tps >= top ? std::numeric_limits<std::uint32_t>::max() : static_cast<std::uint32_t>(tps);
}

json::Json report_body(const std::string& job_id, const std::string& own_answer, const Outcome& outcome) {
  // The reference answer plays no part here: a failed purchase reports similarity 0.0 and has no
  // speed.
  if (!outcome) return {{"aborted", true}, {"id", job_id}, {"note", outcome.error()}, {"similarity", 0.0}};
  return {{"id", job_id}, {"similarity", set_overlap(own_answer, outcome->answer)}, {"tps", outcome->tps}};
}

std::expected<std::string, std::string> own_answer(const std::string& base, const std::string& local_model,
                                                   const host::TestJob& job, std::chrono::milliseconds limit) {
  // With "stream" false the server sends one JSON object instead of a line per piece, which is
  // what the parsing below expects. Seed, length and temperature match the parameters of the
  // purchase, so that the two answers can be compared.
  const json::Json body = {
      {"keep_alive", "30m"},
      {"messages", json::Json::array({user_message(job.prompt)})},
      {"model", local_model},
      {"options", {{"num_predict", job.tokens}, {"seed", job.seed}, {"temperature", 0}}},
      {"stream", false}};
  net::Limits limits;
  // Connecting must not be allowed longer than the whole request.
  limits.connect = std::min(limits.connect, limit);
  limits.total = limit;
  auto reply = net::fetch(net::json_post(base + "/api/chat", body), limits);
  if (!reply) return std::unexpected(reply.error().message);
  // The status is not looked at: an error reply has no text content and fails below.
  auto parsed = json::parse(reply->body);
  if (!parsed) return std::unexpected(parsed.error());
  if (parsed->is_object())
    if (auto message = parsed->find("message"); message != parsed->end() && message->is_object())
      if (auto content = message->find("content"); content != message->end() && content->is_string())
        return content->get<std::string>();
  return std::unexpected(std::string("no answer"));
}

// Opens a stream to the target, sends greeting and request, then collects frames until "done"
// arrives with the receipt. Errors before the request is out close the connection directly; later
// ones leave the inner lambda and pass through the common closing steps.
Outcome buy_answer(Mesh& mesh, const host::TestJob& job, const TestOptions& options) {
  auto connected = connect(mesh, job.target);
  if (!connected) return std::unexpected(connected.error());
  quic::Connection connection = *connected;
  auto opened = connection.open_bi();
  if (!opened) {
    connection.close(0, "test done");
    return std::unexpected(opened.error());
  }
  quic::Stream stream = *opened;

  // Kept for later too: its serialised length is one of the bounds the receipt is checked against.
  const json::Json message = user_message(job.prompt);
  const std::string chat = new_chat_id();
  const json::Json params = {{"max_tokens", job.tokens}, {"seed", job.seed}, {"temperature", 0}};
  const Msg greeting = msg::Hello{job.reservation};
  const Msg request = msg::Start{chat, job.model, std::vector<json::Json>{message}, params};
  // Both frames share one stream, and the greeting with the reservation has to go ahead of the
  // request.
  for (const Msg* frame : {&greeting, &request}) {
    if (auto sent = send_frame(stream, *frame); !sent) {
      connection.close(0, "test done");
      return std::unexpected(sent.error());
    }
  }
  // Taken once the request is sent, so connecting does not lower the measured speed.
  const auto started = Clock::now();

  // From here on the chat exists at the target: every way out tells it the chat is over.
  const auto outcome = [&]() -> Outcome {
    std::string answer;
    std::uint64_t reasoning_bytes = 0;
    // Each frame gets the same time anew: a host that keeps the stream alive with pings keeps the
    // test waiting, one that falls silent ends it.
    TimedFrameReader frames(stream);
    std::optional<msg::Done> done;
    while (!done) {
      // Checked between frames, with reasoning counted towards the size. An answer of exactly the
      // maximum still passes; one byte more ends the turn before another frame is read.
      if (Clock::now() - started > options.turn_limit || answer.size() + reasoning_bytes > options.max_answer_bytes)
        return std::unexpected(std::string(kAnswerWithoutEnd));
      auto frame = frames.next(Clock::now() + options.frame_wait, kAnswerFrameMax);
      if (!frame) {
        // A timeout gets the same text as a local reply without content; other read errors keep
        // their own.
        if (frame.error() == quic::read_timeout_text) return std::unexpected(std::string("no answer"));
        return std::unexpected(frame.error());  // kStreamEnded ("stream ended") included
      }
      if (auto* delta = std::get_if<msg::Delta>(&*frame)) {
        answer += delta->text;
        reasoning_bytes += delta->reasoning.size();
      } else if (auto* error = std::get_if<msg::Error>(&*frame)) {
        return std::unexpected(error->code);
      } else if (auto* last = std::get_if<msg::Done>(&*frame)) {
        done = std::move(*last);
      }
      // Pings, "unknown", "end" and the rest are passed over.
    }

    const Receipt& receipt = done->receipt;
    const auto& reservation = job.reservation.body;
    if (receipt.chat != chat) return std::unexpected(std::string("receipt names another chat"));
    // The zero receipt stands for the state before this turn, as nothing has been bought under the
    // reservation yet. The byte counts of answer and message limit the tokens the target may
    // claim.
    if (auto checked = buyer::check_receipt(reservation, buyer::zero_receipt(reservation.id), receipt,
                                            answer.size() + reasoning_bytes, json::dump(message).size());
        !checked)
      return std::unexpected(checked.error());
    const std::string payload = receipt_signing_payload(receipt);
    // The target's endpoint id doubles as its public key, so the receipt must be signed by the
    // very node the job names.
    if (!shared::verify_hex(job.target.endpoint, payload, done->host_sig))
      return std::unexpected(std::string("receipt not signed"));
    const std::string buyer_sig = shared::sign_hex(mesh.secret, payload);
    (void)send_frame(stream, msg::Ack{chat, buyer_sig});
    (void)stream.finish();

    const std::uint32_t tps = tokens_per_second(receipt.answer, Clock::now() - started);
    // Without an app or a login the purchase still counts, but nothing is uploaded. The receipt is
    // posted before the release, and neither result changes the outcome.
    if (auto env = mesh.buyer.app())
      if (auto access = env->cloud_access()) {
        const SignedReceipt countersigned{receipt, job.target.endpoint, done->host_sig, mesh.node_id, buyer_sig};
        json::Json list = json::Json::array({json::Json::parse(signed_receipt_to_value(countersigned).dump())});
        (void)cloud_post_json(*access, kReceiptsPath, {{"receipts", std::move(list)}, {"role", "buyer"}});
        (void)cloud_post_json(*access, kReleasePath, {{"reservation", reservation.id}});
      }
    return Bought{std::move(answer), tps};
  }();
  // No ack follows a failed turn: the target stops waiting for one.
  (void)stream.finish();
  end_and_close(connection, chat, options.end_wait);
  return outcome;
}

void test_purchase(const host::TestJob& job, Mesh& mesh, const HostEnv& env, const TestLinks& links) {
  // Preparation: without a login or the job's model on offer there is nothing to test.
  const auto access = env.cloud_access();
  if (!access) return;
  std::string local_model;
  {
    // The lock covers only the lookup and the copy of the name; the slow network work below runs
    // without it.
    std::lock_guard lock(mesh.host.offered_lock);
    auto found = std::find_if(mesh.host.offered.begin(), mesh.host.offered.end(),
                              [&](const host::OfferedModel& m) { return m.id == job.model; });
    if (found == mesh.host.offered.end()) return;
    local_model = found->name;
  }
  const auto settings = env.settings();
  const std::string base = links.ollama_base ? links.ollama_base(settings) : std::string();
  if (base.empty()) {
    util::logf("MESH", "Testkauf: eigene Antwort fehlgeschlagen: {}", "no local model server");
    return;
  }

  // Fetched before anything is bought: without a reference there would be nothing to compare the
  // purchase with.
  auto reference = own_answer(base, local_model, job, links.options.own_answer_limit);
  if (!reference) {
    util::logf("MESH", "Testkauf: eigene Antwort fehlgeschlagen: {}", reference.error());
    return;
  }

  const Outcome outcome = buy_answer(mesh, job, links.options);
  if (auto sent = cloud_post_json(*access, host::kTestPath, report_body(job.id, *reference, outcome)); !sent)
    util::logf("MESH", "Testkauf nicht gemeldet: {}", sent.error());
}

}  // namespace velk::mesh::tester
