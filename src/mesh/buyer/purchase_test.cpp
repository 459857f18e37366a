// Buying turns on the mesh against the stub cloud (reservations signed with its own key) and a
// host on loopback QUIC: the reservation's checks, the streamed answer, the receipt rules, the
// host's faults and how reservations go back to the cloud.
#include "mesh/buyer/purchase.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "mesh/buyer/receipt_check.hpp"
#include "mesh/buyer/turn.hpp"
#include "mesh/node/test_env.hpp"
#include "mesh/quic/udp_forwarder_test_helper.hpp"
#include "testkit/mesh_host_stub.hpp"

namespace velk::mesh::buyer {
namespace {

using nlohmann::json;
using Messages = std::vector<nlohmann::json>;
using testkit::MeshHostStub;

// The space and the slash would show a name put into the search address unencoded: the stub cloud
// must read back exactly this string.
const std::string kModel = "qwen 3/8b";

// A conversation's opening: the system prompt and the user's words.
Messages ask(const std::string& text) {
  // The system prompt is fixed, so two calls with the same text give identical messages. The
  // chat-3 case needs that to show that equal openings in different conversations stay apart.
  return {{{"role", "system"}, {"content", "Be brief."}}, {{"role", "user"}, {"content", text}}};
}

// A buyer's node, one host and the stub cloud, built anew for each test. Tests go in through buy()
// for the whole path (search, reservation, turn, retries), or through open_chat() and
// stream_chat() for a single turn whose own error they want to see, without a switch to another
// host.
class Buying : public MeshCloudFixture {
 protected:
  // The node is not started here. Calls through complete() still work because the app is set,
  // while a Mesh without set_app answers "mesh not started". Tests that call reserve() or
  // connect() themselves run node_start first.
  Buying() {
    NodeOptions options;
    // Port 0 lets the system pick a free port, so tests running side by side do not collide.
    options.bind = "127.0.0.1:0";
    mesh_ = std::make_shared<Mesh>(seed_of(7), options);
    env_->sign_in(access());
    env_->change([](settings::AppSettings& s) { s.mesh_use = true; });
    mesh_->buyer.set_app(env_);
    // The assignment replaces the model's whole list. A test that offers its own hosts the same
    // way thereby takes host_ off the offer.
    stub_.with_mesh([&](auto& a) { a.providers[kModel] = {host_.provider()}; });
  }

  // Passes no Streaming, so no text counts as shown to a receiver and a failed host may be
  // followed by a search for another. Tests about an answer cut after text was passed on call
  // complete() directly.
  std::expected<Purchase, std::string> buy(const Messages& messages,
                                            std::optional<std::string> conversation = std::nullopt) {
    return complete(mesh_, kModel, messages, json{{"max_tokens", 64}}, conversation);
  }

  // A chat opened by hand at the host, as the completion opens one, for turns run one by one.
  void open_chat(const std::string& chat) {
    // The fatal assertions require a void function and leave only this helper, not the test that
    // called it.
    ASSERT_TRUE(node_start(*mesh_, access()));
    auto provider = providers_from_value(json::array({host_.provider()}));
    ASSERT_TRUE(provider);
    auto connection = connect(*mesh_, (*provider)[0]);
    ASSERT_TRUE(connection) << connection.error();
    auto reservation = reserve(*mesh_, access(), kModel, host_.node_id(), 10);
    ASSERT_TRUE(reservation) << reservation.error();
    // Taken only now, after the dial and the cloud call, so that chats_lock is not held across
    // network waits.
    std::lock_guard lock(mesh_->buyer.chats_lock);
    // The zero receipt carries the new reservation's id and seq 0, so the first receipt accepted
    // on this chat has seq 1. The chat gets the request limit of a host that announces none. A
    // chat already stored under this name is replaced.
    mesh_->buyer.chats[chat] = BuyerChat{host_.node_id(), *connection, *reservation,
                                         zero_receipt(reservation->body.id), {}, kModel,
                                         Clock::now(), kUnannouncedRequestBytes};
  }

  std::shared_ptr<ScriptedEnv> env_ = std::make_shared<ScriptedEnv>();
  // Takes the stub cloud's key, so host and cloud agree on who signs reservations.
  MeshHostStub host_{stub_.mesh_server_key()};
  // Declared last, so the fixture lets go of the node first, while the host stub and the
  // environment still exist.
  std::shared_ptr<Mesh> mesh_;
};

// Calls reserve() directly. Starting the node first matters: the stranger at the end, which was
// not started, holds no registered key and refuses even a genuine reservation.
TEST_F(Buying, ReservationIsAcceptedOnlyFromTheRegisteredKeyForThisBuyerAndHost) {
  ASSERT_TRUE(node_start(*mesh_, access()));
  auto good = reserve(*mesh_, access(), kModel, host_.node_id(), 12);
  ASSERT_TRUE(good) << good.error();
  EXPECT_EQ(good->body.buyer, mesh_->node_id);
  EXPECT_EQ(good->body.host, host_.node_id());
  auto sent = stub_.requests_to("/api/mesh/reserve").back();
  // Compares the raw text: nlohmann's json writes object keys in alphabetical order without
  // spaces, so an extra field or another layout fails too.
  EXPECT_EQ(sent.body, json({{"buyer", mesh_->node_id}, {"host", host_.node_id()}, {"model", kModel}, {"prompt", 12}}).dump());

  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string error;
  };
  const std::string other_host(64, 'a');
  // The order counts. The first two cases set stub fields that the loop resets; the last two
  // replace the route's handler, which the loop does not undo, so they have to come after.
  std::vector<Case> cases = {
      {"another host named", [&] { stub_.with_mesh([&](auto& a) { a.reserve_host = other_host; }); },
       "reservation not from VELK"},
      {"the cloud's own refusal", [&] { stub_.with_mesh([](auto& a) { a.reserve_error = "credit_exhausted"; }); },
       "credit_exhausted"},
      {"signed by another key",
       [&] {
         // Key and signature are both swapped for those of seed 9, so the signature does fit its
         // body and its key. Only the comparison with the registered key can refuse this one.
         stub_.on("POST", "/api/mesh/reserve", [&](const testkit::RecordedRequest&) {
           auto issued = stub_.mesh_reservation("r-x", mesh_->node_id, host_.node_id(), kModel, 0);
           issued["key"] = shared::public_key_hex(seed_of(9));
           issued["sig"] = shared::sign_hex(seed_of(9), reservation_signing_bytes(
                                                            *velk::json::from_value<Reservation>(issued["body"])));
           return testkit::json_reply({{"reservation", issued}});
         });
       },
       "reservation not from VELK"},
      {"the server key in upper case",
       [&] {
         // The signature stays untouched and the key means the same bytes in hex. The refusal
         // shows that the key must match the registered one as exact text, not just as a value.
         stub_.on("POST", "/api/mesh/reserve", [&](const testkit::RecordedRequest&) {
           auto issued = stub_.mesh_reservation("r-x", mesh_->node_id, host_.node_id(), kModel, 0);
           std::string key = issued["key"];
           // std::toupper is undefined for negative values, hence the step through unsigned char.
           for (auto& c : key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
           issued["key"] = key;
           return testkit::json_reply({{"reservation", issued}});
         });
       },
       "reservation not from VELK"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    auto refused = reserve(*mesh_, access(), kModel, host_.node_id(), 1);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), c.error);
    stub_.with_mesh([](auto& a) {
      a.reserve_host.reset();
      a.reserve_error.reset();
    });
  }

  // Keys in another order and spaces in the body still verify: the signed bytes are written anew.
  stub_.on("POST", "/api/mesh/reserve", [&](const testkit::RecordedRequest&) {
    auto issued = stub_.mesh_reservation("r-y", mesh_->node_id, host_.node_id(), kModel, 1);  // long expired
    const auto& b = issued["body"];
    // Written by hand because dumping the json would sort the keys and drop the spaces. The id and
    // the expiry must repeat what mesh_reservation signed ("r-y" and 1), or the signature would
    // fail for the wrong reason.
    std::string body = "{ \"expires\": 1, \"tokens\": " + b["tokens"].dump() + ", \"price_out\": " + b["price_out"].dump() +
                       ", \"price_in\": " + b["price_in"].dump() + ", \"model\": " + b["model"].dump() +
                       ", \"host\": " + b["host"].dump() + ", \"buyer\": " + b["buyer"].dump() + ", \"id\": \"r-y\" }";
    testkit::Reply reply;
    reply.chunks = {"{\"reservation\": {\"sig\": " + issued["sig"].dump() + ", \"key\": " + issued["key"].dump() +
                    ", \"body\": " + body + "}}"};
    return reply;
  });
  EXPECT_TRUE(reserve(*mesh_, access(), kModel, host_.node_id(), 1)) << "expiry is the host's to judge";

  // An answer without a reservation gives the reader's words, not the signature's.
  stub_.on("POST", "/api/mesh/reserve", [](const testkit::RecordedRequest&) { return testkit::json_reply(json::object()); });
  auto missing = reserve(*mesh_, access(), kModel, host_.node_id(), 1);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error(), "reservation not from VELK");
  EXPECT_FALSE(missing.error().empty());

  // A node that never registered has no key to check with: even a genuine reservation is refused.
  auto stranger = std::make_shared<Mesh>(seed_of(8));
  // The reservation names the stranger as buyer and carries the cloud's real signature, so the
  // missing registration is the only ground left for refusing it.
  stub_.on("POST", "/api/mesh/reserve", [&](const testkit::RecordedRequest&) {
    return testkit::json_reply({{"reservation", stub_.mesh_reservation("r-z", stranger->node_id, host_.node_id(), kModel, 0)}});
  });
  auto unregistered = reserve(*stranger, access(), kModel, host_.node_id(), 1);
  ASSERT_FALSE(unregistered);
  EXPECT_EQ(unregistered.error(), "reservation not from VELK");
}

// Follows one paid turn to every place that records it: the host's acknowledgement, the spent
// counter, the purchase list, the cloud's receipts and the conversation table. The conversation
// key keeps the chat alive after the call, which the last check needs.
TEST_F(Buying, ATurnStreamsItsTextAndTheReceiptIsCountersignedBookedAndUploaded) {
  const auto messages = ask("Say hello");
  auto answer = buy(messages, "chat-1");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->text, "Hello from the host.");

  // The countersigned receipt may reach the host after buy() has returned, so it is waited for.
  ASSERT_TRUE(eventually([&] { return host_.acks().size() == 1; }));
  auto acks = host_.acks();
  EXPECT_EQ(acks[0].receipt.seq, 1u);
  // A receipt's cost is a running total for its reservation. On the first receipt that total
  // equals the turn's own cost.
  EXPECT_EQ(answer->cost, acks[0].receipt.cost);
  EXPECT_GT(answer->cost, 0);
  EXPECT_EQ(mesh_->buyer.spent.load(), answer->cost);
  // The buyer's node id serves as the public key here: the countersignature must verify against it
  // over the same payload the receipt is signed on.
  EXPECT_TRUE(shared::verify_hex(mesh_->node_id, receipt_signing_payload(acks[0].receipt), acks[0].buyer_sig));

  // The window's list of purchases holds the accepted turn.
  const auto before = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  auto bought = mesh_->buyer.recent_purchases();
  ASSERT_EQ(bought.size(), 1u);
  EXPECT_EQ(bought[0].model, kModel);
  EXPECT_EQ(bought[0].host, host_.node_id());
  EXPECT_EQ(bought[0].cost, answer->cost);
  EXPECT_EQ(bought[0].prompt, acks[0].receipt.prompt);
  EXPECT_EQ(bought[0].answer, acks[0].receipt.answer);
  EXPECT_GT(bought[0].answer, 0u);
  // The clock was read after the purchase, so the entry's time in seconds may equal it but not
  // pass it. The next check allows an age below one minute.
  EXPECT_LE(bought[0].at, before);
  EXPECT_GT(bought[0].at, before - 60);

  // The cloud books it with both signatures checked.
  ASSERT_TRUE(eventually([&] { return stub_.mesh().receipts.size() == 1; }));
  EXPECT_EQ(stub_.mesh().receipts[0]["host"], host_.node_id());

  // The search asked for verified hosts of the encoded model; the estimate is a third of the bytes.
  auto search = stub_.requests_to("/api/mesh/providers");
  ASSERT_EQ(search.size(), 1u);
  EXPECT_EQ(search[0].param("model"), kModel);
  EXPECT_EQ(search[0].param("verified"), "true");
  // Whole-number division rounds down: 100 bytes would ask for 33 tokens.
  EXPECT_EQ(stub_.requests_to("/api/mesh/reserve")[0].json()["prompt"], chat_bytes(messages) / 3);
  // operator[] would add an empty entry for an unknown key, so it is the size of 1 that proves the
  // conversation was recorded.
  std::lock_guard lock(mesh_->buyer.program_chats_lock);
  EXPECT_EQ(mesh_->buyer.program_chats["chat-1"].size(), 1u);
}

// Two turns in one conversation share one search, one reservation and one host chat. The second
// call is handed the full history of four messages, yet the host receives a "next" request with
// one.
TEST_F(Buying, TheNextTurnReusesTheHostAndSendsOnlyTheNewMessages) {
  auto messages = ask("Say hello");
  auto first = buy(messages, "chat-2");
  ASSERT_TRUE(first) << first.error();
  // The caller repeats the answer as it was returned and then adds the new question. The host
  // already has everything up to the answer, so only the question has to travel.
  messages.push_back({{"role", "assistant"}, {"content", first->text}});
  messages.push_back({{"role", "user"}, {"content", "Again"}});
  auto second = buy(messages, "chat-2");
  ASSERT_TRUE(second) << second.error();
  ASSERT_TRUE(eventually([&] { return host_.acks().size() == 2; }));

  auto seen = host_.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].tag, "start");
  EXPECT_EQ(seen[1].tag, "next");
  EXPECT_EQ(seen[1].messages, 1u);
  EXPECT_EQ(seen[0].chat, seen[1].chat);
  EXPECT_EQ(stub_.requests_to("/api/mesh/providers").size(), 1u);
  EXPECT_EQ(stub_.mesh().reservations.size(), 1u);
  EXPECT_EQ(host_.acks().back().receipt.seq, 2u);
  // The counter equals the last receipt's cost, not the sum of both. If the receipts said 5 and
  // then 12, spent would be 12 and the second turn would have cost 7.
  EXPECT_EQ(mesh_->buyer.spent.load(), host_.acks().back().receipt.cost);
  // Newest first, each with what its own turn used: the receipts carry running totals.
  const auto acks = host_.acks();
  auto bought = mesh_->buyer.recent_purchases();
  ASSERT_EQ(bought.size(), 2u);
  EXPECT_EQ(bought[0].cost, second->cost);
  EXPECT_EQ(bought[1].cost, first->cost);
  EXPECT_EQ(bought[0].prompt, acks[1].receipt.prompt - acks[0].receipt.prompt);
  EXPECT_EQ(bought[0].answer, acks[1].receipt.answer - acks[0].receipt.answer);
  // The first turn starts from the zero receipt, so its share is the whole receipt.
  EXPECT_EQ(bought[1].prompt, acks[0].receipt.prompt);

  // Another conversation with the same opening gets a host chat of its own.
  auto other = buy(ask("Say hello"), "chat-3");
  ASSERT_TRUE(other) << other.error();
  EXPECT_NE(host_.requests().back().chat, seen[0].chat);
}

// Runs three bad receipts through one chat. Each must end the turn as failed and leave the stored
// receipt, the pending list and the purchases as they were, which is also what lets the next case
// start from the same state.
TEST_F(Buying, AReceiptThatBreaksTheRulesIsRefusedUnsignedAndNothingIsBooked) {
  struct Case {
    const char* name;
    MeshHostStub::Turn turn;
    std::string error;
    // Whether the cloud is told about the host. The receipt under another key brings no complaint;
    // the wrong price and the padded token count do.
    bool complaint;
  };
  MeshHostStub::Turn overcharge;
  overcharge.overcharge = 1;
  MeshHostStub::Turn foreign;
  foreign.foreign_signature = true;
  MeshHostStub::Turn padded;
  // This text is 20 bytes long and pins the edge of the token bound: 53 answer tokens are refused
  // for it, 52 are accepted.
  padded.deltas = {"twenty bytes exactly"};
  padded.answer_tokens = 53;
  MeshHostStub::Turn fine_padding = padded;
  fine_padding.answer_tokens = 52;
  std::vector<Case> cases = {
      {"overcharge", overcharge, "receipt does not follow the price", true},
      {"another key signed it", foreign, "receipt not signed by the host", false},
      {"more answer tokens than bytes", padded, "53 answer tokens for 20 bytes", true},
  };
  open_chat("c-rules");
  std::size_t complaints = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host_.push(c.turn);
    auto turn = stream_chat(mesh_, "c-rules", ask("Hi"), json::object());
    ASSERT_FALSE(turn);
    EXPECT_EQ(turn.error().kind, StreamError::Kind::failed);
    EXPECT_EQ(turn.error().text, c.error);
    if (c.complaint) {
      ++complaints;
      // The complaint goes out in the background and the stub's list grows over the cases. A stray
      // one from the foreign signature would show up in the third case, where the total must be 2
      // and the last entry must carry that case's reason.
      ASSERT_TRUE(eventually([&] { return stub_.mesh().complaints.size() == complaints; }));
      EXPECT_EQ(stub_.mesh().complaints.back(), json({{"host", host_.node_id()}, {"reason", c.error}}));
    }
    EXPECT_TRUE(host_.acks().empty());
    EXPECT_EQ(mesh_->buyer.spent.load(), 0);
    // Taken at the end of the loop body, so it is released before the next turn runs on this chat.
    std::lock_guard lock(mesh_->buyer.chats_lock);
    EXPECT_EQ(mesh_->buyer.chats.at("c-rules").last_receipt.seq, 0u);
    EXPECT_TRUE(mesh_->buyer.receipts.empty());
    EXPECT_TRUE(mesh_->buyer.purchases.empty());
  }
  // One token fewer than the bound passes on a fresh chat.
  open_chat("c-fine");
  host_.push(fine_padding);
  auto fine = stream_chat(mesh_, "c-fine", ask("Hi"), json::object());
  ASSERT_TRUE(fine) << fine.error().text;
  EXPECT_EQ(fine->text, "twenty bytes exactly");
}

// The only host disappears during its answer and no receiver has been shown text, so the call
// looks for another host. The failed one is now deferred and nobody is left, hence the text about
// no host offering the model instead of the connection's error.
TEST_F(Buying, AHostThatVanishesMidAnswerGivesTheReservationBack) {
  MeshHostStub::Turn vanish;
  vanish.vanish = true;
  host_.push(vanish);
  auto answer = buy(ask("Say hello"));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "no verified host offers this model now");
  ASSERT_EQ(stub_.mesh().reservations.size(), 1u);
  ASSERT_TRUE(eventually([&] { return stub_.mesh().released.size() == 1; }));
  EXPECT_EQ(stub_.mesh().released[0], stub_.mesh().reservations[0]["body"]["id"]);
  EXPECT_TRUE(mesh_->buyer.chats.empty());
  EXPECT_TRUE(mesh_->buyer.deferred.contains(host_.node_id()));
  EXPECT_EQ(mesh_->buyer.spent.load(), 0);
  // The deferred host is asked for again when nobody else offers the model.
  auto again = buy(ask("Say hello"));
  ASSERT_TRUE(again) << again.error();
}

// The host's owner quit: its connection closed as not offering before this side read the "bye"
// (a busy buyer reads it after the answer's stream failed). The turn ends with the host leaving,
// not with a cut answer, and nothing is paid.
TEST_F(Buying, AHostThatClosesAsNotOfferingMidAnswerHasLeftThoughNoByeWasRead) {
  MeshHostStub::Turn leave;
  leave.deltas = {"Half ", "an answer."};
  leave.leave = true;
  host_.push(leave);
  Streaming streaming;
  // A receiver for text with no may_restart: once a piece was passed on, the call cannot start
  // over and ends with this host's own error.
  streaming.on_text = [](const std::string&) {};
  auto result = complete(mesh_, kModel, ask("Hi"), json::object(), std::string("conv-left"), streaming);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "host_left: the host stopped sharing");
  EXPECT_TRUE(host_.acks().empty());
  EXPECT_EQ(mesh_->buyer.spent.load(), 0);
}

// Two refusals that the buyer settles with the same host. "Unknown chat" is answered by sending
// the whole chat again, "reservation_low" by a fresh reservation on which the request is repeated.
TEST_F(Buying, AnUnknownChatIsSentWholeAndAUsedUpReservationIsToppedUp) {
  MeshHostStub::Turn unknown;
  unknown.unknown = true;
  host_.push(unknown);
  auto resent = buy(ask("Say hello"), "chat-4");
  ASSERT_TRUE(resent) << resent.error();
  auto seen = host_.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].tag, "start");

  MeshHostStub::Turn low;
  low.error_code = "reservation_low";
  host_.push(low);
  auto topped = buy(ask("Say hello"), "chat-4");
  ASSERT_TRUE(topped) << topped.error();
  ASSERT_TRUE(eventually([&] { return host_.acks().size() == 2; }));
  auto issued = stub_.mesh().reservations;
  // Two in all: the one from the first call, whose resend used it again, and the top-up.
  ASSERT_EQ(issued.size(), 2u);
  // Only the used-up reservation has gone back. The new one still belongs to the open
  // conversation.
  EXPECT_EQ(stub_.mesh().released, std::vector<std::string>{issued[0]["body"]["id"].get<std::string>()});
  EXPECT_EQ(host_.requests().back().reservation, issued[1]["body"]["id"]);
  EXPECT_EQ(host_.acks().back().receipt.seq, 1u) << "a new reservation counts from the start";
}

// Reservations go back in two ways: the host says "bye" and the buyer clears the chat in the
// background, or the program ends the conversation through end_chat.
TEST_F(Buying, AByeOrTheEndOfTheConversationGivesTheReservationsBack) {
  ASSERT_TRUE(buy(ask("one"), "conv-a"));
  host_.bye();
  ASSERT_TRUE(eventually([&] { return stub_.mesh().released.size() == 1; }));
  EXPECT_TRUE(eventually([&] { return host_.open_connections() == 0; }));
  {
    std::lock_guard lock(mesh_->buyer.chats_lock);
    EXPECT_TRUE(mesh_->buyer.chats.empty());
  }

  ASSERT_TRUE(buy(ask("two"), "conv-b"));
  end_chat(mesh_, "conv-b");
  // Checked without waiting: end_chat has given the reservation back by the time it returns. The
  // "end" message to the host is waited for below.
  EXPECT_EQ(stub_.mesh().released.size(), 2u);
  ASSERT_TRUE(eventually([&] { return host_.requests().back().tag == "end"; }));
  end_chat(mesh_, "conv-b");  // nothing left to end
  EXPECT_EQ(stub_.mesh().released.size(), 2u);
}

// Each case breaks one precondition of buying and expects its own text, passed through unchanged
// when the refusal is the cloud's.
TEST_F(Buying, ACallRefusesWhenTheMeshCannotBuy) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string error;
  };
  std::vector<Case> cases = {
      {"switched off", [&] { env_->change([](auto& s) { s.mesh_use = false; }); }, "shared network is off"},
      {"signed out", [&] { env_->sign_out(); }, "not signed in"},
      {"no credit", [&] { stub_.with_mesh([](auto& a) { a.reserve_error = "credit_exhausted"; }); }, "credit_exhausted"},
      {"nobody offers it", [&] { stub_.with_mesh([](auto& a) { a.providers.clear(); }); },
       "no verified host offers this model now"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Everything the cases change is restored before each one, so a refusal can come only from
    // that case's own change.
    env_->sign_in(access());
    env_->change([](auto& s) { s.mesh_use = true; });
    stub_.with_mesh([&](auto& a) {
      a.reserve_error.reset();
      a.providers[kModel] = {host_.provider()};
    });
    c.arrange();
    auto refused = buy(ask("x"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), c.error);
  }
  EXPECT_FALSE(mesh_->buyer.deferred.contains(host_.node_id())) << "a cloud refusal defers no host";
  // This Mesh was given no app, unlike the fixture's, and so the call stops at once.
  auto unstarted = std::make_shared<Mesh>(seed_of(3));
  auto refused = complete(unstarted, kModel, ask("x"), json::object(), std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "mesh not started");
}

// An accepted receipt outlives a failed upload. The cloud answers 503 for the first turn, the
// receipt waits in the buyer's list, and the second turn's upload brings both.
TEST_F(Buying, ReceiptsTheCloudDidNotTakeStayPendingAndGoUpWithTheNext) {
  stub_.on("POST", "/api/mesh/receipts", [](const testkit::RecordedRequest&) {
    return testkit::json_reply({{"error", "down"}}, 503);
  });
  auto messages = ask("one");
  auto first = buy(messages, "chat-5");
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(eventually([&] { return stub_.requests_to("/api/mesh/receipts").size() == 1; }));
  // The request count alone shows only that an upload was tried; the list must also still hold the
  // receipt.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mesh_->buyer.receipts_lock);
    return mesh_->buyer.receipts.size() == 1;
  }));

  stub_.serve_mesh();  // the cloud books receipts again
  messages.push_back({{"role", "assistant"}, {"content", first->text}});
  messages.push_back({{"role", "user"}, {"content", "two"}});
  ASSERT_TRUE(buy(messages, "chat-5"));
  ASSERT_TRUE(eventually([&] { return stub_.mesh().receipts.size() == 2; }));
  // The older receipt arrives first, so the cloud sees the sequence numbers rise.
  EXPECT_EQ(stub_.mesh().receipts[0]["receipt"]["seq"], 1);
  EXPECT_EQ(stub_.mesh().receipts[1]["receipt"]["seq"], 2);
  std::lock_guard lock(mesh_->buyer.receipts_lock);
  EXPECT_TRUE(mesh_->buyer.receipts.empty());
}

// A host that dies in the middle of its answer (no word, no packet: its computer or program
// gone) ends the turn within a few seconds of its last packet, long before the connection's idle
// time-out; what it sent stays passed on, and nothing is countersigned or booked for it.
TEST_F(Buying, AHostThatGoesDarkMidAnswerEndsTheTurnWithinSecondsAndIsPaidNothing) {
  const json listed = host_.provider();
  const std::string at = listed["addrs"][0];
  auto target = quic::parse_socket_address(at);
  ASSERT_TRUE(target);
  quic::testing::UdpForwarder path(*target);
  json via = listed;
  // The forwarder's address replaces the host's own, so the buyer's packets have to take the path
  // that is cut later. The node id stays the host's.
  via["addrs"] = json::array({quic::format_socket_address(path.address())});
  stub_.with_mesh([&](auto& a) { a.providers[kModel] = {via}; });

  // Shared with the host stub: the host sends "Half " and then waits until this turns false, which
  // keeps the answer unfinished while the path is cut.
  auto hold = std::make_shared<std::atomic<bool>>(true);
  MeshHostStub::Turn half;
  half.deltas = {"Half ", "an answer."};
  half.hold_after_first = hold;
  host_.push(half);
  std::atomic<bool> first{false};
  Streaming streaming;
  streaming.on_text = [&](const std::string&) { first = true; };
  // Runs aside because the call blocks while the test cuts the path. The future is declared after
  // what the call uses, so on an early return its destructor waits for the call before those
  // objects go.
  auto bought = std::async(std::launch::async, [&] {
    return complete(mesh_, kModel, ask("Hi"), json::object(), std::string("conv-dark"), streaming);
  });
  ASSERT_TRUE(eventually([&] { return first.load(); }));
  // Drops everything, so not even a closing packet can tell the buyer that the host is gone. Only
  // the silence can.
  path.drop_all(true);
  const auto dark = Clock::now();
  // The 30 seconds just keep a hanging call from blocking the test; the real bound is the 5
  // seconds below, which is the 3-second limit plus slack.
  ASSERT_EQ(bought.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  const auto after = Clock::now() - dark;
  auto result = bought.get();
  *hold = false;
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "host_gone: nothing heard from the host for 3 s");
  EXPECT_LT(after, std::chrono::seconds(5)) << "noticed within seconds of the host's last packet";
  EXPECT_TRUE(host_.acks().empty());
  EXPECT_EQ(mesh_->buyer.spent.load(), 0);
  {
    std::lock_guard lock(mesh_->buyer.receipts_lock);
    EXPECT_TRUE(mesh_->buyer.receipts.empty());
  }
  // The chat leaves the host at once: its reservation goes back, not at the idle sweep.
  ASSERT_FALSE(stub_.mesh().reservations.empty());
  const std::string id = stub_.mesh().reservations.back()["body"]["id"];
  EXPECT_TRUE(eventually([&] {
    // Copied once per attempt, because begin and end must come from the same list.
    const auto released = stub_.mesh().released;
    return std::find(released.begin(), released.end(), id) != released.end();
  }));
  std::lock_guard lock(mesh_->buyer.chats_lock);
  EXPECT_TRUE(mesh_->buyer.chats.empty());
}

TEST_F(Buying, AComplaintBeforeTheMeshStartedSendsNothing) {
  auto unstarted = std::make_shared<Mesh>(seed_of(3));
  complain_later(unstarted, host_.node_id(), "never sent");
  // Serves as a marker: once this later complaint has arrived and is the only one, the call on the
  // unstarted mesh has sent nothing.
  complain_later(mesh_, host_.node_id(), "sent");
  ASSERT_TRUE(eventually([&] { return stub_.mesh().complaints.size() == 1; }));
  EXPECT_EQ(stub_.mesh().complaints[0], json({{"host", host_.node_id()}, {"reason", "sent"}}));
}

// Drives stream_chat on one hand-opened chat, so each failure shows its own text instead of
// leading to another host. The chat stays usable after a failed turn.
TEST_F(Buying, ATurnGoesOnPastChatterAndEndsWhenTheHostFallsSilent) {
  open_chat("c-wait");
  MeshHostStub::Turn chatty;
  // Frames that carry no piece of the answer must be skipped, even one tagged "end".
  chatty.chatter = {"ping", "end"};
  host_.push(chatty);
  auto answered = stream_chat(mesh_, "c-wait", ask("Hi"), json::object());
  ASSERT_TRUE(answered) << answered.error().text;
  EXPECT_EQ(answered->text, "Hello from the host.");

  // Shortened so that the test can wait it out; the value also appears in the expected error as "1
  // s".
  mesh_->buyer.frame_wait = std::chrono::seconds(1);
  MeshHostStub::Turn silent;
  silent.stall = true;
  host_.push(silent);
  auto stalled = stream_chat(mesh_, "c-wait", ask("Hi"), json::object());
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().text, "host_silent: no answer for 1 s");

  // A host whose model stopped goes on pinging: the pings keep the connection, not the turn.
  MeshHostStub::Turn pinging;
  pinging.stall = true;
  // About five pings fall into each one-second wait. If a ping restarted that wait, the turn would
  // not end by it.
  pinging.stall_pings = std::chrono::milliseconds(200);
  host_.push(pinging);
  const auto asked = Clock::now();
  auto pinged = stream_chat(mesh_, "c-wait", ask("Hi"), json::object());
  const auto waited = Clock::now() - asked;
  ASSERT_FALSE(pinged);
  EXPECT_EQ(pinged.error().text, "host_silent: no answer for 1 s");
  EXPECT_LT(waited, std::chrono::seconds(10)) << "a ping is no piece of the answer";

  // With a limit of zero even an ordinary answer is over time, so the host needs no special turn.
  mesh_->buyer.turn_limit = std::chrono::milliseconds(0);
  host_.push(MeshHostStub::Turn{});
  auto endless = stream_chat(mesh_, "c-wait", ask("Hi"), json::object());
  ASSERT_FALSE(endless);
  EXPECT_TRUE(endless.error().text.starts_with("answer without end (")) << endless.error().text;
  ASSERT_TRUE(eventually([&] { return !stub_.mesh().complaints.empty(); }));
  // This is the first entry in the list, which shows that the two silent turns before it led to no
  // complaint.
  EXPECT_EQ(stub_.mesh().complaints[0]["reason"], endless.error().text);
  std::lock_guard lock(mesh_->buyer.chats_lock);
  // Only the chatty turn at the start was completed, so the count stands at 1 after three
  // failures.
  EXPECT_EQ(mesh_->buyer.chats.at("c-wait").last_receipt.seq, 1u) << "failed turns book nothing";
}

// A host that answers "busy" or "too large" was there and works: it is not set aside, and the call
// says what the host said rather than that nobody offers the model.
TEST_F(Buying, ABusyOrTooLargeAnswerSaysSoAndSetsNoHostAside) {
  for (const std::string code : {"busy", "too_large"}) {
    SCOPED_TRACE(code);
    MeshHostStub::Turn refused;
    refused.error_code = code;
    host_.push(refused);
    auto answer = buy(ask("Say hello to " + code));
    ASSERT_FALSE(answer);
    EXPECT_TRUE(answer.error().starts_with(code + ":")) << answer.error();
    // Held to the end of this round only, so the next buy() can take the lock itself.
    std::lock_guard lock(mesh_->buyer.deferred_lock);
    EXPECT_FALSE(mesh_->buyer.deferred.contains(host_.node_id()));
  }
  // The host serves the next call at once.
  auto again = buy(ask("Say hello"));
  ASSERT_TRUE(again) << again.error();
}

// A host that closes the chat's new connection as busy before its reservation came (a flood of
// fresh keys filled its pool of connections without one) is no host to leave: the buyer dials it
// again at once with the reservation in the first flight, and the call is answered there.
TEST_F(Buying, AHostThatClosedTheNewConnectionAsBusyIsDialledAgainWithTheReservation) {
  MeshHostStub::Turn pushed_out;
  pushed_out.busy_close = true;
  host_.push(pushed_out);
  auto answer = buy(ask("Say hello"));
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->text, "Hello from the host.");
  // The dial that was closed as busy and the one after it.
  EXPECT_EQ(host_.connections(), 2u);
  const auto reservations = stub_.mesh().reservations;
  ASSERT_EQ(reservations.size(), 1u) << "the call reserved again";
  const auto tickets = host_.tickets();
  ASSERT_EQ(tickets.size(), 1u) << "only the second dial carries the reservation";
  // A ticket is the signed reservation as JSON, so its body's id shows that the second dial
  // brought the reservation already taken.
  EXPECT_EQ(json::parse(tickets[0])["body"]["id"], reservations[0]["body"]["id"]);
  std::lock_guard lock(mesh_->buyer.deferred_lock);
  EXPECT_FALSE(mesh_->buyer.deferred.contains(host_.node_id()));
}

// A request larger than any host takes is refused before a host is chosen: no reservation.
TEST_F(Buying, ARequestNoHostTakesIsRefusedBeforeAnyReservation) {
  // The user's text alone fills the limit, so the system prompt and the message structure push the
  // request over it.
  const Messages huge = ask(std::string(kHostRequestBytes, 'a'));
  auto answer = buy(huge);
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().starts_with("too_large:")) << answer.error();
  EXPECT_TRUE(stub_.mesh().reservations.empty());
  EXPECT_TRUE(host_.requests().empty());
}

// Each host announces the largest request it takes (none: 3 MiB). The buyer reserves only a host
// whose limit the request fits, and says "too large" before any reservation when none does.
TEST_F(Buying, TheRequestGoesToAHostWhoseAnnouncedLimitItFits) {
  constexpr std::uint64_t kMiB = 1u << 20;
  struct Case {
    const char* name;
    std::vector<std::optional<std::uint64_t>> limits;  // per offered host, in the cloud's order
    std::uint64_t text_bytes;
    int answered_by;           // the host that answers; -1: refused as too large
    std::uint64_t stated = 0;  // the limit the refusal names
  };
  // Sizes are of the text alone, and the rest of the request comes on top. That is why 3 MiB of
  // text already exceeds a 3 MiB limit. In the last case the limits are 1, 3 (unannounced) and 2
  // MiB, and the refusal names the largest, 3145728 bytes.
  const Case cases[] = {
      {"an older host takes 3 MiB", {std::nullopt}, 2 * kMiB, 0},
      {"an older host refuses more than 3 MiB", {std::nullopt}, 3 * kMiB, -1, 3 * kMiB},
      {"a host announcing more takes more", {8 * kMiB}, 4 * kMiB, 0},
      {"the first host's limit is too small", {1 * kMiB, 8 * kMiB}, 2 * kMiB, 1},
      {"larger than every host's limit", {1 * kMiB, std::nullopt, 2 * kMiB}, 3 * kMiB + 1, -1, 3 * kMiB},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<MeshHostStub>> hosts;
    std::vector<nlohmann::json> offered;
    for (const auto& limit : c.limits) {
      hosts.push_back(std::make_unique<MeshHostStub>(stub_.mesh_server_key()));
      offered.push_back(hosts.back()->provider());
      // Without a limit the field is left out altogether, which is how a host that announces none
      // looks.
      if (limit) offered.back()["request_bytes"] = *limit;
    }
    stub_.with_mesh([&](auto& a) { a.providers[kModel] = offered; });
    // The stub's list runs on over the rounds, so each round compares with its own starting count.
    const std::size_t reserved_before = stub_.mesh().reservations.size();
    // A new conversation key per round keeps the buyer from reusing the host of the round before.
    auto answer = buy(ask(std::string(c.text_bytes, 'a')), fmt::format("limit-{}", ++round));
    if (c.answered_by < 0) {
      ASSERT_FALSE(answer);
      EXPECT_TRUE(answer.error().starts_with("too_large:")) << answer.error();
      EXPECT_NE(answer.error().find(fmt::format("({} bytes)", c.stated)), std::string::npos) << answer.error();
      EXPECT_EQ(stub_.mesh().reservations.size(), reserved_before) << "refused before any reservation";
    } else {
      ASSERT_TRUE(answer) << answer.error();
      EXPECT_EQ(stub_.mesh().reservations.size(), reserved_before + 1) << "only the fitting host is reserved";
    }
    for (std::size_t i = 0; i < hosts.size(); ++i)
      EXPECT_EQ(hosts[i]->requests().size(), static_cast<int>(i) == c.answered_by ? 1u : 0u) << "host " << i;
  }
}

// Five hosts all overcharge. Each refused receipt makes the buyer defer that host, give its
// reservation back and try the next one offered, until four have failed.
TEST_F(Buying, AfterFourHostsFailedTheCallGivesUpAndEachIsDeferred) {
  std::vector<std::unique_ptr<MeshHostStub>> hosts;
  std::vector<nlohmann::json> offered;
  MeshHostStub::Turn overcharge;
  overcharge.overcharge = 5;
  for (int i = 0; i < 5; ++i) {
    hosts.push_back(std::make_unique<MeshHostStub>(stub_.mesh_server_key()));
    hosts.back()->push(overcharge);
    offered.push_back(hosts.back()->provider());
  }
  stub_.with_mesh([&](auto& a) { a.providers[kModel] = offered; });
  auto answer = buy(ask("Say hello"));
  ASSERT_FALSE(answer);
  // This text differs from "no verified host offers this model now" because the fifth host was
  // still on offer; the limit on attempts ended the call.
  EXPECT_EQ(answer.error(), "no host answered");
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    // Hosts are tried in the order the cloud listed them, so the fifth gets no request and is not
    // deferred.
    EXPECT_EQ(hosts[i]->requests().size(), i < 4 ? 1u : 0u);
    std::lock_guard lock(mesh_->buyer.deferred_lock);
    EXPECT_EQ(mesh_->buyer.deferred.contains(hosts[i]->node_id()), i < 4);
    EXPECT_TRUE(eventually([&] { return hosts[i]->open_connections() == 0; })) << "a host let go is hung up on";
  }
  // Every reservation taken went back.
  ASSERT_TRUE(eventually([&] { return stub_.mesh().released.size() == 4; }));
  EXPECT_EQ(stub_.mesh().reservations.size(), 4u);
}

}  // namespace
}  // namespace velk::mesh::buyer
