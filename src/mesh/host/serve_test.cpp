/*
 * Runs serve_request between two real nodes in one process, joined by QUIC over loopback, with a
 * stub in place of the local model server. A turn's test queues the stub's reply, opens a stream
 * with the buyer's frames already sent, reads what the host answers, countersigns where the case
 * needs it, and then collects the result of the serving thread. After that it looks at what the
 * turn left in the host: receipts, claims, chats and status. The clock, the links and the host's
 * tables are shared with the serving thread, so tests change them between turns or under their
 * locks. The last two tests check message conversion and the answer cap with no node at all.
 */
#include "mesh/host/serve.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>

#include "mesh/node/stream.hpp"
#include "mesh/node/test_env.hpp"
#include "mesh/quic/address.hpp"
#include "shared/signatures.hpp"
#include "testkit/stub_server.hpp"

namespace velk::mesh::host {
namespace {

using namespace std::chrono_literals;
using testkit::OllamaStub;

// serve_request on its own: the endpoint hands every stream over at once (no first-message
// bound of the transport), so the checks of the request itself are what is tested here.
NodeOptions loopback() {
  NodeOptions options;
  // Port 0 lets the system pick a free port, so test processes running side by side do not
  // collide; SetUp reads the real one back from the endpoint.
  options.bind = "127.0.0.1:0";
  options.serve.first_max = 0;
  return options;
}

nlohmann::json chunk(std::string text) { return {{"message", {{"role", "assistant"}, {"content", text}}}, {"done", false}}; }
// The closing line of a reply, with the token counts the receipt is made from. The duration is in
// nanoseconds, so it is one second and the speed in tokens per second equals `eval`.
nlohmann::json done_chunk(int prompt, int eval) {
  return {{"message", {{"role", "assistant"}, {"content", ""}}},
          {"done", true},
          {"done_reason", "stop"},
          {"prompt_eval_count", prompt},
          {"eval_count", eval},
          {"eval_duration", 1'000'000'000}};
}

// A host node serving one stream at a time through serve_request, a buyer node connected to it,
// the cloud's reservation key and the local model server.
struct Serving : ::testing::Test {
  shared::Seed cloud_key = seed_of(9);
  // The nodes are declared before the connections, so they are destroyed after them.
  Mesh host{seed_of(1), loopback()};
  Mesh buyer{seed_of(2), loopback()};
  OllamaStub ollama;
  std::filesystem::path dir;
  ServeLinks links;
  quic::Connection to_host;
  quic::Connection at_host;
  int uploads = 0;
  // The one clock of the receipt book and of serve_request. It is a plain integer read from the
  // serving thread, so a test may change it only while no turn runs.
  std::int64_t now = 1'000'000;

  void SetUp() override {
    // Process id and test name keep parallel runs out of each other's receipt books; the removal
    // below clears what an earlier process with the same id may have left.
    dir = std::filesystem::temp_directory_path() /
          ("velk-serve-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    host.host.book = std::make_shared<ReceiptBook>(ReceiptBook::Options{dir, [this] { return now; }});
    // The host checks reservations against this key, the one reservation() signs with by default.
    host.registration = Registration{shared::public_key_hex(cloud_key), ""};
    // Buyers ask for "mesh-m", while the local server is asked for "local:tag" with a context of
    // 4096. The last field is `vision`, which the picture test switches on.
    host.host.offered = {OfferedModel{"mesh-m", "local:tag", "sha256:00", 4096, false}};
    links.ollama_base = [this] { return ollama.base_url(); };
    // `later` stays unset, so this runs on the turn's own thread; a test reads the count after
    // served.get().
    links.upload_receipts = [this] { ++uploads; };
    links.options.now = [this] { return now; };
    // Short enough that pings may turn up in any test with a slow wait, which is why the reading
    // helpers drop them.
    links.options.keep_alive = 200ms;
    links.options.ack_wait = 10s;

    auto endpoint = build_endpoint(host);
    ASSERT_TRUE(endpoint.has_value()) << endpoint.error();
    // accept blocks until the buyer has dialled, so it waits on a second thread while connect runs
    // on this one.
    auto accepted = std::async(std::launch::async, [e = *endpoint] { return e->accept(20s); });
    Provider provider;
    provider.endpoint = host.node_id;
    // The address the endpoint really got, as the options asked for port 0.
    provider.addrs = {quic::format_socket_address((*endpoint)->local_address())};
    auto c = connect(buyer, provider);
    ASSERT_TRUE(c.has_value()) << c.error();
    to_host = *c;
    auto a = accepted.get();
    ASSERT_TRUE(a.has_value());
    at_host = *a;
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  // By default a reservation the host accepts: signed by the cloud, for this host and buyer,
  // 1000000 tokens at 1000 and 2000 per million, expiring 100 s after the test clock's start. An
  // empty `host_id` means this host and a null `signer` the cloud; each refusal case changes one
  // of these.
  Signed reservation(std::int64_t tokens = 1'000'000, std::int64_t expires = 1'000'100, std::string host_id = "",
                     const shared::Seed* signer = nullptr, std::string id = "res-1") {
    Signed s;
    s.body = Reservation{std::move(id), buyer.node_id, host_id.empty() ? host.node_id : host_id, "mesh-m", 1000, 2000,
                         tokens, expires};
    const auto& key = signer ? *signer : cloud_key;
    // The key goes with the signer, so a stranger's reservation is consistent in itself and fails
    // just against the cloud key the host has registered.
    s.key = shared::public_key_hex(key);
    s.sig = shared::sign_hex(key, reservation_signing_bytes(s.body));
    return s;
  }

  // Opens a stream with `frames` sent and serves it on the host.
  struct Exchange {
    // Holds the buyer's end of the stream; the Ack goes out through its stream().
    std::unique_ptr<FrameReader> reader;
    // Destroying a future from std::async waits for its task. Declared last, it goes first, so a
    // test that stops early waits for the turn while the reader still holds the stream.
    std::future<std::expected<void, std::string>> served;
  };
  Exchange open(const std::vector<Msg>& frames, bool finish = false) {
    auto s = to_host.open_bi();
    EXPECT_TRUE(s.has_value());
    for (const auto& f : frames) EXPECT_TRUE(send_frame(*s, f).has_value());
    // With no frames the finish is what makes the stream known to the host: in QUIC a peer learns
    // of a stream from the first thing sent on it, and accept_bi below would otherwise wait.
    if (finish) {
      EXPECT_TRUE(s->finish().has_value());
    }
    auto hs = at_host.accept_bi();
    EXPECT_TRUE(hs.has_value());
    Exchange ex;
    ex.reader = std::make_unique<FrameReader>(*s);
    // Served on another thread because the turn waits for an Ack that the test itself sends after
    // reading "done".
    ex.served = std::async(std::launch::async, [this, st = *hs]() mutable {
      return serve_request(host, links, buyer.node_id, std::move(st));  // the task owns the stream, as in the program
    });
    return ex;
  }

  // Every frame up to the host's finish.
  static std::string failure(const std::expected<void, std::string>& result) {
    // Empty text stands for success, so a table can hold the expected outcome as one string.
    return result ? std::string() : result.error();
  }
  // Frames up to "done" (included) or the host's finish. The host's keep-alive pings are left
  // out: it sends one whenever a wait (a slot, the local model) runs past the keep-alive time,
  // which a loaded machine decides.
  static std::vector<Msg> read_turn(FrameReader& reader) {
    // Stopping at "done" matters: the host then waits for the Ack and has not finished the stream,
    // so reading on would block until that wait ends.
    std::vector<Msg> got;
    for (;;) {
      auto m = read_frame(reader);
      // A read error ends the list just as a clean end does, so callers check which frame came
      // last.
      if (!m || !*m) return got;
      if (std::holds_alternative<msg::Ping>(**m)) continue;
      got.push_back(**m);
      if (std::holds_alternative<msg::Done>(got.back())) return got;
    }
  }
  // For requests answered without a "done", where the host finishes the stream by itself.
  static std::vector<Msg> read_all(FrameReader& reader) {
    std::vector<Msg> got;
    for (;;) {
      auto m = read_frame(reader);
      if (!m || !*m) return got;
      if (std::holds_alternative<msg::Ping>(**m)) continue;  // keep-alives, as above
      got.push_back(**m);
    }
  }

  msg::Start start(nlohmann::json params = nlohmann::json::object()) {
    return msg::Start{"chat-1", "mesh-m", {nlohmann::json{{"role", "user"}, {"content", "hi"}}}, std::move(params)};
  }
};

TEST_F(Serving, StreamsTheAnswerAndKeepsTheCountersignedReceipt) {
  // The reply is queued before the stream is opened, since the host may ask the stub as soon as
  // the frames are in.
  ollama.push_chat(OllamaStub::ndjson_reply({chunk("Hel"), chunk("lo"), done_chunk(10, 3)}));
  auto ex = open({msg::Hello{reservation()}, start({{"max_tokens", 5}, {"temperature", 0.5}})});

  std::string text;
  std::optional<msg::Done> done;
  for (;;) {
    auto m = read_frame(*ex.reader);
    ASSERT_TRUE(m.has_value()) << m.error();
    ASSERT_TRUE(m->has_value());
    if (auto* d = std::get_if<msg::Delta>(&**m)) text += d->text;
    if (auto* d = std::get_if<msg::Done>(&**m)) {
      done = *d;
      break;
    }
  }
  EXPECT_EQ(text, "Hello");
  ASSERT_TRUE(done);
  EXPECT_EQ(done->finish, "stop");
  // 10 prompt and 3 answer tokens at 1000 and 2000 per million: 16000 / 1e6 truncates to 0.
  EXPECT_EQ(done->receipt, (Receipt{"res-1", "chat-1", 1, 10, 3, 0, now}));
  EXPECT_TRUE(shared::verify_hex(host.node_id, receipt_signing_payload(done->receipt), done->host_sig));
  // Both sides sign the same payload; the node id serves as the public key for checking the host's
  // part, and the buyer's secret makes the other.
  const auto buyer_sig = shared::sign_hex(buyer.secret, receipt_signing_payload(done->receipt));
  ASSERT_TRUE(send_frame(ex.reader->stream(), msg::Ack{"chat-1", buyer_sig}).has_value());
  // Waits for the turn to end; the book, the status and the upload count below are settled only
  // then.
  auto result = ex.served.get();
  EXPECT_TRUE(result.has_value()) << result.error();

  auto kept = host.host.book->find("res-1");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->receipt, done->receipt);
  EXPECT_EQ(kept->buyer_sig, buyer_sig);
  EXPECT_TRUE(verify_signed_receipt(*kept));
  EXPECT_EQ(host.host.status.snapshot().answers, 1u);
  EXPECT_EQ(uploads, 1);
  {
    std::lock_guard lock(host.host.speeds_lock);
    // 3 answer tokens in the one second that done_chunk reports.
    EXPECT_EQ(host.host.speeds["mesh-m"], 3u);
  }

  // What the local server was asked.
  auto asked = ollama.chat_requests().at(0).json();
  EXPECT_EQ(asked["model"], "local:tag");
  EXPECT_EQ(asked["stream"], true);
  EXPECT_EQ(asked["keep_alive"], "30m");
  EXPECT_EQ(asked["options"]["num_predict"], 16) << "5 is raised to the floor";
  EXPECT_EQ(asked["options"]["num_ctx"], 4096);
  EXPECT_EQ(asked["options"]["temperature"], 0.5);
  EXPECT_EQ(asked["messages"], nlohmann::json::parse(R"([{"content":"hi","role":"user"}])"));

  // The chat lives on: a "next" continues the running receipt.
  ollama.push_chat(OllamaStub::ndjson_reply({chunk("again"), done_chunk(20, 1000)}));
  // The same "res-1" may be shown again because it is bound to this very chat. The "next" sends
  // just the new message; the host adds the history it kept.
  auto ex2 = open({msg::Hello{reservation()}, msg::Next{"chat-1", {nlohmann::json{{"role", "user"}, {"content", "more"}}}, {}}});
  auto frames = read_turn(*ex2.reader);
  ASSERT_FALSE(frames.empty());
  auto* d2 = std::get_if<msg::Done>(&frames.back());
  ASSERT_NE(d2, nullptr);
  EXPECT_EQ(d2->receipt.seq, 2u);
  // Receipts carry running totals: 10 from the first turn and 20 from this one.
  EXPECT_EQ(d2->receipt.prompt, 30u);
  EXPECT_EQ(d2->receipt.answer, 3u + 5u + 16u) << "eval_count is capped at the streamed bytes plus 16";
  EXPECT_EQ(ollama.chat_requests().at(1).json()["messages"].size(), 3u) << "history, answer, new message";
  ASSERT_TRUE(send_frame(ex2.reader->stream(),
                         msg::Ack{"chat-1", shared::sign_hex(buyer.secret, receipt_signing_payload(d2->receipt))})
                  .has_value());
  EXPECT_TRUE(ex2.served.get().has_value());
  // The book holds the whole bill of the reservation; only the gain over the last receipt counts.
  EXPECT_EQ(host.host.book->find("res-1")->receipt, d2->receipt);
  EXPECT_EQ(host.host.status.snapshot().earned, d2->receipt.cost);
}

// A JPEG reaches a model that sees pictures as it came (written again as PNG a photo grew many
// times over); a picture that does not open, or any picture for a model that does not see them,
// is refused with its cause and never reaches the server, as an answer without it was paid for it.
TEST_F(Serving, PicturesReachAVisionModelAsTheyCameAndAPictureItCannotTakeIsRefusedWithItsCause) {
  std::ifstream in(std::string(VELK_SOURCE_DIR) + "/src/ollama/testdata/pictures/picture.jpg", std::ios::binary);
  const std::string jpeg(std::istreambuf_iterator<char>(in), {});
  ASSERT_FALSE(jpeg.empty());
  // Base64 takes 4 characters for every 3 bytes begun, so 4 bytes need 4 * ((4 + 2) / 3) = 8.
  // EVP_EncodeBlock also writes a closing NUL, which lands on the string's own terminator, and
  // returns the length without it.
  const auto base64 = [](std::string_view bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    out.resize(static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                                        reinterpret_cast<const unsigned char*>(bytes.data()),
                                                        static_cast<int>(bytes.size()))));
    return out;
  };
  const std::string jpeg64 = base64(jpeg);
  const auto part = [](const std::string& url) {
    return nlohmann::json{{"type", "image_url"}, {"image_url", {{"url", url}}}};
  };
  struct Case {
    const char* name;
    bool vision;
    std::vector<std::string> pictures;
    std::optional<msg::Error> refused;
  };
  // One picture that does not decode refuses the whole message, even beside a good one. The code
  // tells the causes apart: "bad_picture" for the data, "no_pictures" for the model.
  const std::vector<Case> cases = {
      {"a JPEG for a model that sees", true, {"data:image/jpeg;base64," + jpeg64}, std::nullopt},
      {"a broken JPEG beside a good one", true,
       {"data:image/jpeg;base64," + jpeg64, "data:image/jpeg;base64," + base64(jpeg.substr(0, jpeg.size() / 2))},
       msg::Error{"chat-1", "bad_picture", "a picture of the request does not decode"}},
      {"a BMP", true, {"data:image/bmp;base64,Qk0="},
       msg::Error{"chat-1", "bad_picture", "a picture of the request does not decode"}},
      {"a JPEG for a model that does not see", false, {"data:image/jpeg;base64," + jpeg64},
       msg::Error{"chat-1", "no_pictures", "mesh-m does not see pictures"}},
  };
  int chat = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(host.host.offered_lock);
      host.host.offered[0].vision = c.vision;
    }
    // Also the index of this case's own request, if one is made.
    const std::size_t asked_before = ollama.chat_requests().size();
    nlohmann::json content = nlohmann::json::array({{{"type", "text"}, {"text", "What is this?"}}});
    for (const auto& url : c.pictures) content.push_back(part(url));
    // Queued just for the cases that are answered; a refused one would leave its reply unused for
    // the next case.
    if (!c.refused) ollama.push_chat(OllamaStub::ndjson_reply({chunk("A picture."), done_chunk(5, 2)}));
    // Each case gets its own chat and its own reservation, because a reservation used by one chat
    // is refused for another.
    const std::string id = "chat-" + std::to_string(++chat);
    auto ex = open({msg::Hello{reservation(1'000'000, 1'000'100, "", nullptr, "res-" + id)},
                    msg::Start{id, "mesh-m", {nlohmann::json{{"role", "user"}, {"content", content}}}, {}}});
    auto frames = read_turn(*ex.reader);
    ASSERT_FALSE(frames.empty());
    if (c.refused) {
      auto* error = std::get_if<msg::Error>(&frames.back());
      ASSERT_NE(error, nullptr);
      EXPECT_EQ(error->code, c.refused->code);
      EXPECT_EQ(error->message, c.refused->message);
      EXPECT_TRUE(ex.served.get().has_value()) << "an orderly end";
      EXPECT_EQ(ollama.chat_requests().size(), asked_before) << "nothing reached the server";
      continue;
    }
    auto* done = std::get_if<msg::Done>(&frames.back());
    ASSERT_NE(done, nullptr);
    ASSERT_TRUE(send_frame(ex.reader->stream(),
                           msg::Ack{id, shared::sign_hex(buyer.secret, receipt_signing_payload(done->receipt))})
                    .has_value());
    EXPECT_TRUE(ex.served.get().has_value());
    auto asked = ollama.chat_requests().at(asked_before).json()["messages"];
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0]["content"], "What is this?");
    ASSERT_EQ(asked[0]["images"].size(), 1u);
    EXPECT_EQ(asked[0]["images"][0], jpeg64) << "the JPEG went to the server as it came";
  }
}

TEST_F(Serving, RefusesReservationsItCannotServe) {
  const auto stranger = seed_of(7);
  struct Case {
    const char* name;
    Signed reservation;
    std::int64_t clock;
    std::string task_error;      // empty: an orderly end
    std::optional<msg::Error> frame;
  };
  // A bad signature or a wrong host ends the task with an error and sends the buyer nothing, while
  // an expired or used-up reservation is answered with a frame and ends in order. The expired
  // frame names no chat, as it answers the "hello" that comes before the "start". Expiry at
  // 1000000 is served at 1000000 and refused at 1000001.
  const std::vector<Case> cases = {
      {"wrong signature", reservation(1'000'000, 1'000'100, "", &stranger), now, "reservation not signed by VELK", {}},
      {"another host", reservation(1'000'000, 1'000'100, std::string(64, 'a')), now, "reservation for someone else", {}},
      {"expires this second", reservation(1'000'000, now), now, "buyer did not sign the receipt", std::nullopt},
      {"expired", reservation(1'000'000, now), now + 1, "", msg::Error{"", "reservation_low", "reservation expired"}},
      {"overdrawn", reservation(10), now, "", msg::Error{"chat-1", "reservation_low", "reservation used up"}},
  };
  // One reply is enough: a single case gets as far as the model.
  ollama.push_chat(OllamaStub::ndjson_reply({chunk("ok"), done_chunk(1, 1)}));
  links.options.ack_wait = 300ms;  // the served case sends no countersignature
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set while no turn runs, since the case before was collected with served.get().
    now = c.clock;
    {
      std::lock_guard lock(host.host.bindings_lock);
      // The cases share "res-1", so each starts without a binding left by an earlier one.
      host.host.bindings.clear();
    }
    auto ex = open({msg::Hello{c.reservation}, start()});
    auto frames = read_turn(*ex.reader);
    auto result = ex.served.get();
    EXPECT_EQ(failure(result), c.task_error);
    if (c.frame) {
      ASSERT_EQ(frames.size(), 1u);
      EXPECT_EQ(frames[0], Msg(*c.frame));
    } else if (c.task_error != "buyer did not sign the receipt") {
      EXPECT_TRUE(frames.empty());
    } else {
      // This case gets its whole answer; its task error comes afterwards, when the 300 ms for the
      // countersignature have passed.
      ASSERT_FALSE(frames.empty());
      EXPECT_TRUE(std::holds_alternative<msg::Done>(frames.back())) << "served, not refused";
    }
  }
}

TEST_F(Serving, ControlRequestsAndBindings) {
  // A ping first is answered with a pong.
  auto ping = open({msg::Ping{}});
  EXPECT_EQ(read_all(*ping.reader), std::vector<Msg>{msg::Pong{}});
  EXPECT_TRUE(ping.served.get().has_value());

  // An empty stream is an error of the task.
  auto empty = open({}, true);
  EXPECT_EQ(failure(empty.served.get()), "empty request");

  // A reservation bound to one chat serves no other.
  {
    std::lock_guard lock(host.host.bindings_lock);
    // The host keeps bindings by reservation id, with the full chat key of buyer and chat name as
    // the owner.
    host.host.bindings["res-1"] = ChatBinding{chat_key(buyer.node_id, "other"), 0};
  }
  auto bound = open({msg::Hello{reservation()}, start()});
  EXPECT_EQ(read_all(*bound.reader),
            std::vector<Msg>{error_frame("chat-1", "reservation_low", "reservation belongs to another chat")});
  EXPECT_TRUE(bound.served.get().has_value());

  // A "next" for a chat the host does not know.
  {
    std::lock_guard lock(host.host.bindings_lock);
    // With the binding to "other" still there, the answer would be "reservation_low" and not
    // "unknown".
    host.host.bindings.clear();
  }
  auto unknown = open({msg::Hello{reservation()}, msg::Next{"chat-1", {}, {}}});
  EXPECT_EQ(read_all(*unknown.reader), std::vector<Msg>{msg::Unknown{"chat-1"}});
  EXPECT_TRUE(unknown.served.get().has_value());
}

TEST_F(Serving, LocalServerRefusalGivesTheTurnBack) {
  ollama.push_chat(testkit::error_reply(503, "overloaded"));
  auto ex = open({msg::Hello{reservation()}, start()});
  // The buyer learns just the HTTP status; the stub's "overloaded" text is not passed on.
  EXPECT_EQ(read_all(*ex.reader), std::vector<Msg>{error_frame("chat-1", "model_failed", "HTTP 503")});
  EXPECT_EQ(failure(ex.served.get()), "ollama refused");
  std::lock_guard lock(host.host.chats_lock);
  ASSERT_EQ(host.host.chats.count(chat_key(buyer.node_id, "chat-1")), 1u);
  // The chat's entry stays, but the message of the failed turn is taken back and its size with it,
  // so it adds nothing to what other_chats_bytes sums up.
  EXPECT_TRUE(host.host.chats[chat_key(buyer.node_id, "chat-1")].messages.empty());
  EXPECT_EQ(host.host.chats[chat_key(buyer.node_id, "chat-1")].size, 0u);
}

TEST_F(Serving, BuyerWithoutAckLeavesAClaim) {
  ollama.push_chat(OllamaStub::ndjson_reply({chunk("done"), done_chunk(4, 2)}));
  auto ex = open({msg::Hello{reservation()}, start()});
  for (;;) {  // up to "done"; the host then waits for the buyer's word
    auto m = read_frame(*ex.reader);
    ASSERT_TRUE(m.has_value() && m->has_value());
    if (std::holds_alternative<msg::Done>(**m)) break;
  }
  // The end of the stream arrives where the host expects an Ack.
  EXPECT_TRUE(ex.reader->stream().finish().has_value());
  EXPECT_EQ(failure(ex.served.get()), "buyer did not sign the receipt");
  const auto claims = host.host.book->claims();
  ASSERT_EQ(claims.size(), 1u);
  // The model server did finish here, so the claim has its count of 2 tokens; a turn cut off
  // midway has no such count and goes by bytes.
  EXPECT_EQ(claims[0].answer, 2u);
  std::lock_guard lock(host.host.chats_lock);
  EXPECT_TRUE(host.host.chats.empty()) << "the chat is forgotten";
}

TEST_F(Serving, BuyerVanishingMidStreamLeavesAClaimForWhatWasDelivered) {
  auto reply = OllamaStub::ndjson_reply({chunk("12345678")});
  // The reply stops after its first chunk with no closing line, so the host gets no token counts
  // from the server.
  reply.stall = true;
  ollama.push_chat(reply);
  auto ex = open({msg::Hello{reservation()}, start()});
  auto first = read_frame(*ex.reader);
  ASSERT_TRUE(first.has_value() && first->has_value());
  EXPECT_EQ(**first, Msg(msg::Delta{"chat-1", "12345678", ""}));
  // Closed only after the delta was read, so the 8 bytes are known to have reached the buyer.
  to_host.close(0, "gone");
  auto result = ex.served.get();
  EXPECT_FALSE(result.has_value());
  const auto claims = host.host.book->claims();
  ASSERT_EQ(claims.size(), 1u);
  EXPECT_EQ(claims[0].seq, 1u);
  // 8 bytes make 2 tokens, four bytes to a token.
  EXPECT_EQ(claims[0].answer, 2u) << "8 delivered bytes";
  EXPECT_GT(claims[0].prompt, 0u);
  ollama.stop();
}

TEST(LocalMessages, ConvertsTheBuyersForm) {
  struct Case {
    const char* in;
    const char* out;  // "null": dropped
  };
  // A web link gives no picture, a data URL may stand in an object or as a bare string, content of
  // another type becomes empty text, and keys such as "name" are left behind.
  const std::vector<Case> cases = {
      {R"({"role":"tool","content":"x"})", "null"},
      {R"({"role":"User","content":"x"})", "null"},
      {R"("text")", "null"},
      {R"({"role":"user","content":[{"type":"text","text":"a"},{"type":"text","text":"b"}]})",
       R"({"content":"ab","role":"user"})"},
      {R"({"role":"user","content":[{"type":"image_url","image_url":{"url":"https://x/y.png"}}]})",
       R"({"content":"","role":"user"})"},
      {R"({"role":"user","content":[{"type":"image_url","image_url":"data:image/png;base64,iVBORw0KGgo="}]})",
       R"({"content":"","images":["iVBORw0KGgo="],"role":"user"})"},
      {R"({"role":"system","content":5,"name":"n"})", R"({"content":"","role":"system"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = to_local_message(nlohmann::json::parse(c.in));
    // A dropped message becomes JSON null through value_or, which equals the parsed "null" of the
    // table.
    EXPECT_EQ(got.value_or(nullptr), nlohmann::json::parse(c.out));
  }

}

TEST(LocalMessages, AnswerCap) {
  // Small values rise to 16 and large ones fall to 8192, while a negative, fractional or quoted
  // number counts as none given and yields 8192 too.
  const std::vector<std::pair<const char*, std::int64_t>> cases = {
      {R"({"max_tokens":5})", 16}, {R"({"max_tokens":100000})", 8192}, {R"({})", 8192},
      {R"({"max_tokens":-1})", 8192}, {R"({"max_tokens":1.5})", 8192}, {R"({"max_tokens":"9"})", 8192},
      {R"({"max_tokens":300})", 300}};
  for (const auto& [in, out] : cases) EXPECT_EQ(answer_cap(nlohmann::json::parse(in)), out) << in;
}

}  // namespace
}  // namespace velk::mesh::host
