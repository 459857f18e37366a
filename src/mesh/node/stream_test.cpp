/*
 * Runs the frame readers over real QUIC streams between two nodes in one process, joined over
 * loopback. Pair dials once and keeps both ends of the connection. In each test the buyer opens a
 * stream and writes whole, cut-off or unreadable frames, or resets it, and the host's reader must
 * hand out the good messages before it reports how the stream ended.
 */
#include "mesh/node/stream.hpp"

#include <gtest/gtest.h>

#include <future>

#include "mesh/node/node.hpp"
#include "mesh/node/test_env.hpp"
#include "mesh/quic/address.hpp"

namespace velk::mesh {
namespace {

using namespace std::chrono_literals;

// A buyer node connected to a host node through the node's own endpoint and dialling.
struct Pair {
  Mesh host{seed_of(1), loopback()};
  Mesh buyer{seed_of(2), loopback()};
  quic::Connection to_host;
  quic::Connection at_host;

  Pair() {
    auto endpoint = build_endpoint(host);
    EXPECT_TRUE(endpoint.has_value()) << endpoint.error();
    // Accepting on a second thread leaves this one free to dial. The 20 s limit keeps the later
    // get() from waiting forever when dialling fails.
    auto accepted = std::async(std::launch::async, [e = *endpoint] { return e->accept(20s); });
    Provider provider;
    provider.endpoint = host.node_id;
    // The first entry is no address at all, so a connection also shows that connect gets past it
    // to the real one.
    provider.addrs = {"not-an-address", quic::format_socket_address((*endpoint)->local_address())};
    auto c = connect(buyer, provider);
    EXPECT_TRUE(c.has_value()) << c.error();
    to_host = *c;
    auto a = accepted.get();
    EXPECT_TRUE(a.has_value());
    at_host = *a;
  }

  // A stream opened by the buyer with `bytes` already sent, and the host's side of it.
  std::pair<quic::Stream, quic::Stream> stream_with(const std::string& bytes) {
    auto s = to_host.open_bi();
    EXPECT_TRUE(s.has_value());
    // QUIC tells the peer about a new stream only once something is sent on it, so the write has
    // to come before accept_bi, and the bytes must not be empty.
    EXPECT_TRUE(s->write(bytes).has_value());
    auto hs = at_host.accept_bi();
    EXPECT_TRUE(hs.has_value());
    return {*s, *hs};
  }
};

TEST(MeshStream, MessagesRoundTripUntilTheFinish) {
  Pair p;
  const std::string big(200'000, 'x');  // spans several reads
  const std::vector<Msg> sent = {msg::Ping{}, msg::Delta{"chat-1", big, ""},
                                 msg::Error{"chat-1", "busy", "later"}, msg::Pong{}};
  auto s = p.to_host.open_bi();
  ASSERT_TRUE(s.has_value());
  for (const auto& m : sent) ASSERT_TRUE(send_frame(*s, m).has_value());
  ASSERT_TRUE(s->finish().has_value());

  auto hs = p.at_host.accept_bi();
  ASSERT_TRUE(hs.has_value());
  FrameReader reader(*hs);
  for (const auto& m : sent) {
    auto got = read_frame(reader);
    ASSERT_TRUE(got.has_value()) << got.error();
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ(**got, m);
  }
  auto end = read_frame(reader);
  ASSERT_TRUE(end.has_value()) << end.error();
  EXPECT_FALSE(end->has_value()) << "a finish between frames is a clean end";

  // The answer travels back on the same stream.
  ASSERT_TRUE(send_frame(reader.stream(), msg::Pong{}).has_value());
  ASSERT_TRUE(reader.stream().finish().has_value());
  // The buyer's finish closed only its sending direction, so the same stream can still be read
  // here.
  FrameReader back(*s);
  auto pong = read_frame(back);
  ASSERT_TRUE(pong.has_value() && pong->has_value());
  EXPECT_EQ(**pong, Msg(msg::Pong{}));
}

TEST(MeshStream, FaultsAfterGoodFramesAreErrors) {
  Pair p;
  struct Case {
    std::string name;
    std::string bytes;
    bool finish;
    std::string error;  // empty: any non-empty text
  };
  const std::string good = encode_frame(msg::Ping{});
  // Nine bytes are the 4-byte length and the first five bytes of the body, so the frame promises
  // more than arrives.
  const std::string half = encode_frame(msg::Delta{"c", "text", ""}).substr(0, 9);
  // One byte more than 32 MiB (33,554,432), the smallest length that is too large.
  const std::string oversized("\x02\x00\x00\x01", 4);  // 33,554,433 announced
  // The length is correct, 0x0e being the 14 bytes of the JSON, so the content fails and not the
  // framing.
  const std::string not_a_message = std::string("\x00\x00\x00\x0e", 4) + R"({"t":"nope!!"})";
  const std::vector<Case> cases = {
      {"ends inside a frame", good + half, true, ""},
      {"length above the cap", good + oversized, false, "frame too large"},
      {"frame that is no message", good + not_a_message, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [out, in] = p.stream_with(c.bytes);
    // The oversized case stays open: its error must come from the length alone, without waiting
    // for a body or an end.
    if (c.finish) {
      ASSERT_TRUE(out.finish().has_value());
    }
    FrameReader reader(in);
    auto first = read_frame(reader);
    ASSERT_TRUE(first.has_value()) << first.error();
    ASSERT_TRUE(first->has_value());
    EXPECT_EQ(**first, Msg(msg::Ping{}));
    auto fault = read_frame(reader);
    ASSERT_FALSE(fault.has_value()) << "a damaged stream is never a clean end";
    if (!c.error.empty()) {
      EXPECT_EQ(fault.error(), c.error);
    }
    EXPECT_FALSE(fault.error().empty());
  }
}

TEST(MeshStream, AResetStreamFailsWithTheStreamsText) {
  Pair p;
  auto [out, in] = p.stream_with(encode_frame(msg::Ping{}));
  FrameReader reader(in);
  // Read before the reset, since a reset may discard data that has not been read yet.
  ASSERT_TRUE(read_frame(reader).has_value());
  out.reset(7);
  auto after = read_frame(reader);
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error(), quic::closed_stream_text);
}

}  // namespace
}  // namespace velk::mesh
