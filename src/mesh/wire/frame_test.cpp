/*
 * Checks the frame format from both sides: encoded bytes against hand-built prefixes,
 * decode_frames over whole, partial and faulty buffers, and MessageReader over a scripted stream.
 * Most tests are tables of cases run through one loop, with the case name in the failure text. The
 * decoder tests look at what is left in the buffer as well as at the messages, since a partial or
 * faulty frame has to stay there. The reader tests also record how much the reader asked of its
 * stream, and repeat calls after an error to see that the answer stays the same.
 */
#include "mesh/wire/frame.hpp"

#include <gtest/gtest.h>

namespace velk::mesh {
namespace {

// Writes the big-endian length without encode_frame, so a test can check the byte order
// independently or announce a length that no body follows. For example, 1234 becomes the bytes 00
// 00 04 D2.
std::string prefix(std::uint32_t n) {
  std::string p(4, '\0');
  p[0] = static_cast<char>(n >> 24);
  p[1] = static_cast<char>(n >> 16);
  p[2] = static_cast<char>(n >> 8);
  p[3] = static_cast<char>(n);
  return p;
}

// Puts a correct length before an arbitrary body, so that the fault under test lies in the JSON
// and not in the framing.
std::string frame_of(std::string_view body) { return prefix(static_cast<std::uint32_t>(body.size())) + std::string(body); }

TEST(Frame, EncodesLengthAndBody) {
  // The body {"t":"pong"} is 12 bytes long, hence 0x0c. The explicit size 4 is needed because the
  // literal starts with zero bytes, where a plain C string would end.
  EXPECT_EQ(encode_frame(msg::Pong{}), std::string("\0\0\0\x0c", 4) + R"({"t":"pong"})");
  // A body above 65535 bytes needs more than the two low bytes of the prefix, so a lost shift
  // would show here.
  const std::string big(70000, 'x');
  const std::string frame = encode_frame(msg::Delta{"c", big, ""});
  const std::string body = write_msg(msg::Delta{"c", big, ""});
  EXPECT_EQ(frame, prefix(static_cast<std::uint32_t>(body.size())) + body);
}

TEST(Frame, DecodesCompleteFramesAndKeepsTheRest) {
  const std::string ping = encode_frame(msg::Ping{}), pong = encode_frame(msg::Pong{});
  const std::string third = encode_frame(msg::End{"c1"});
  struct Case {
    const char* name;
    std::string buffer;
    std::size_t messages;
    std::string left;
  };
  // In "two and a half" the 7 bytes left are a prefix and 3 bytes of body. White space after the
  // JSON counts towards the length and is accepted. In the last case the length equals the cap
  // exactly, which is allowed, so the decoder waits for the body instead of failing.
  const Case cases[] = {
      {"three bytes", std::string("\0\0\0", 3), 0, std::string("\0\0\0", 3)},
      {"empty", "", 0, ""},
      {"one frame", pong, 1, ""},
      {"two and a half", ping + pong + third.substr(0, 7), 2, third.substr(0, 7)},
      {"only a prefix", third.substr(0, 4), 0, third.substr(0, 4)},
      {"white space after the body", frame_of("{\"t\":\"ping\"}\n\r\t "), 1, ""},
      {"largest length waits", prefix(kMaxFrameBody) + "{", 0, prefix(kMaxFrameBody) + "{"},
  };
  for (const Case& c : cases) {
    std::string buffer = c.buffer;
    auto out = decode_frames(buffer);
    EXPECT_FALSE(out.error) << c.name << ": " << out.error.value_or("");
    EXPECT_EQ(out.messages.size(), c.messages) << c.name;
    EXPECT_EQ(buffer, c.left) << c.name;
  }
}

// Feeds a frame in byte by byte and decodes after each one: every strict prefix must give neither
// a message nor an error, and the last byte must release the message and empty the buffer.
TEST(Frame, OneByteAtATime) {
  const std::string frame = encode_frame(msg::Error{"c", "x", "y"});
  std::string buffer;
  for (std::size_t i = 0; i < frame.size(); ++i) {
    buffer.push_back(frame[i]);
    auto out = decode_frames(buffer);
    ASSERT_FALSE(out.error);
    if (i + 1 < frame.size()) {
      EXPECT_TRUE(out.messages.empty()) << i;
    } else {
      ASSERT_EQ(out.messages.size(), 1u);
      EXPECT_EQ(out.messages[0], Msg(msg::Error{"c", "x", "y"}));
      EXPECT_TRUE(buffer.empty());
    }
  }
}

TEST(Frame, FaultsKeepEarlierFramesAndTheBadFrame) {
  const std::string ping = encode_frame(msg::Ping{});
  struct Case {
    const char* name;
    std::string bad;
    std::string error_start;
  };
  // The first two cases fail on the prefix alone, although their bodies are not there. An empty
  // body passes the framing and fails in the JSON parser, because a length of zero is not treated
  // specially.
  const Case cases[] = {
      {"length above the cap", prefix(kMaxFrameBody + 1), "frame too large"},
      {"largest length", prefix(0xFFFFFFFFu) + "xyz", "frame too large"},
      {"empty body", prefix(0), "EOF while parsing a value"},
      {"two documents", frame_of("{\"t\":\"ping\"}{\"t\":\"pong\"}"), "trailing characters"},
      {"unknown tag", frame_of("{\"t\":\"nope\"}"), "unknown variant `nope`"},
      {"missing field", frame_of("{\"t\":\"end\"}"), "missing field `chat`"},
      {"not JSON", frame_of("\xff\xfe"), "expected value"},
  };
  for (const Case& c : cases) {
    // With two good frames in front, a fault must still return 2 messages and leave the buffer
    // starting exactly at the bad frame.
    std::string buffer = ping + ping + c.bad;
    auto out = decode_frames(buffer);
    ASSERT_TRUE(out.error) << c.name;
    // rfind with position 0 tests for a prefix, so whatever follows the expected start, such as a
    // place in the text, is not pinned down.
    EXPECT_EQ(out.error->rfind(c.error_start, 0), 0u) << c.name << ": " << *out.error;
    EXPECT_EQ(out.messages.size(), 2u) << c.name;
    EXPECT_EQ(buffer, c.bad) << c.name;
    // The faulty frame is never skipped.
    auto again = decode_frames(buffer);
    EXPECT_EQ(again.error, out.error) << c.name;
    EXPECT_TRUE(again.messages.empty()) << c.name;
    EXPECT_EQ(buffer, c.bad) << c.name;
  }
}

TEST(Frame, OversizedMessageIsEncodedButRefusedByReaders) {
  // The text alone is as long as the cap, so the keys around it push the body over. encode_frame
  // does not check this; the refusal comes from decode_frames.
  const Msg huge = msg::Delta{"c", std::string(kMaxFrameBody, 'a'), ""};
  std::string buffer = encode_frame(huge);
  EXPECT_GT(buffer.size(), std::size_t(kMaxFrameBody) + 4);
  auto out = decode_frames(buffer);
  ASSERT_TRUE(out.error);
  EXPECT_EQ(*out.error, "frame too large");
}

// A stream handed out in fixed pieces, then its end or a transport error.
struct ScriptedStream {
  std::string bytes;
  std::size_t piece = 5;
  // When set, it is returned at the end of the bytes in place of the empty optional that means a
  // clean end.
  std::optional<std::string> error_at_end;
  std::size_t at = 0;
  // The largest `max` the reader passed, kept so that a test can bound what was asked for and not
  // just what was delivered.
  std::size_t largest_ask = 0;

  // The returned function holds a pointer to this object, so the stream must outlive the reader
  // and must not be moved. In return, a test can look at `at` and `largest_ask` while the reader
  // is in use.
  MessageReader::ChunkSource source() {
    return [this](std::size_t max) -> std::expected<std::optional<std::string>, std::string> {
      largest_ask = std::max(largest_ask, max);
      if (at >= bytes.size()) {
        if (error_at_end) return std::unexpected(*error_at_end);
        return std::optional<std::string>();
      }
      const std::size_t n = std::min({piece, max, bytes.size() - at});
      std::string chunk = bytes.substr(at, n);
      at += n;
      return std::optional<std::string>(std::move(chunk));
    };
  }
};

TEST(MessageReader, HandsOutMessagesThenTheEnd) {
  struct Case {
    const char* name;
    std::string tail;
    std::optional<std::string> transport_error;
    std::string final_error;
  };
  const std::string end_frame = encode_frame(msg::End{"c"});
  // Each tail follows two good messages, which must come out before the final error. The 9 bytes
  // left over in "end inside a body" count the 4-byte prefix too. In the bad frame case a good
  // Ping lies behind the fault and must never be delivered.
  const Case cases[] = {
      {"clean end", "", std::nullopt, "stream ended"},
      {"end inside a prefix", std::string("\0\0", 2), std::nullopt, "stream ended inside a frame (2 bytes left over)"},
      {"end inside a body", end_frame.substr(0, 9), std::nullopt, "stream ended inside a frame (9 bytes left over)"},
      {"transport error", "", "connection lost", "connection lost"},
      {"bad frame after good ones", frame_of("{\"t\":1}") + encode_frame(msg::Ping{}), std::nullopt,
       "invalid type: integer `1`, expected variant identifier at line 1 column 6"},
      {"oversized prefix", prefix(kMaxFrameBody + 1), std::nullopt, "frame too large"},
  };
  for (const Case& c : cases) {
    ScriptedStream stream;
    stream.bytes = encode_frame(msg::Ping{}) + encode_frame(msg::Delta{"c", "hello", "why"}) + c.tail;
    stream.error_at_end = c.transport_error;
    MessageReader reader(stream.source());
    auto first = reader.next();
    ASSERT_TRUE(first) << c.name << ": " << first.error();
    EXPECT_EQ(*first, Msg(msg::Ping{})) << c.name;
    auto second = reader.next();
    ASSERT_TRUE(second) << c.name << ": " << second.error();
    EXPECT_EQ(*second, Msg(msg::Delta{"c", "hello", "why"})) << c.name;
    for (int i = 0; i < 2; ++i) {  // the end stays the answer
      auto last = reader.next();
      ASSERT_FALSE(last) << c.name;
      EXPECT_EQ(last.error(), c.final_error) << c.name;
    }
    EXPECT_LE(stream.largest_ask, MessageReader::kChunk);
  }
}

TEST(MessageReader, ReadsLargeFramesAcrossManyChunks) {
  ScriptedStream stream;
  // The body is larger than kChunk, so the reader reserves room for the whole frame and still has
  // to gather it over several reads.
  const std::string text(300 * 1024, 'z');
  stream.bytes = encode_frame(msg::Delta{"c", text, ""}) + encode_frame(msg::Bye{});
  stream.piece = 1 << 20;  // the reader asks for at most 64 KiB
  MessageReader reader(stream.source());
  auto m = reader.next();
  ASSERT_TRUE(m);
  EXPECT_EQ(std::get<msg::Delta>(*m).text, text);
  EXPECT_EQ(reader.next().value(), Msg(msg::Bye{}));
  EXPECT_EQ(reader.next().error(), "stream ended");
  // Equality, not an upper bound: the reader must ask for full chunks, yet never for more than
  // one, even with a 300 KiB body pending.
  EXPECT_EQ(stream.largest_ask, MessageReader::kChunk);
}

// A bound for the message expected next: a longer one is refused as soon as its length is in,
// without reading its body; the bound of one message says nothing about the messages behind it.
TEST(MessageReader, RefusesAMessageAboveItsBoundOnItsPrefix) {
  ScriptedStream stream;
  // The last frame announces 1 MiB but just 200 KiB follow. A reader that waited for the body
  // would end with a "stream ended inside a frame" error instead of the refusal.
  stream.bytes = encode_frame(msg::Ping{}) + encode_frame(msg::Delta{"c", std::string(5000, 'a'), ""}) + prefix(1 << 20) +
                 std::string(200 * 1024, 'x');
  stream.piece = 64 * 1024;
  MessageReader reader(stream.source());
  // A Ping body is 12 bytes, so it fits a bound of 16, while the delta already buffered behind it
  // is far longer and must not be judged by that bound.
  ASSERT_EQ(reader.next(16).value(), Msg(msg::Ping{}));
  ASSERT_TRUE(reader.next(kAnswerFrameMax).has_value()) << "a small bound before it does not stop a delta";
  const std::size_t read_before = stream.at;
  auto big = reader.next(kControlFrameMax);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error(), "frame too large");
  EXPECT_LE(stream.at - read_before, std::size_t(MessageReader::kChunk)) << "the refused body was read on";
  // The refusal is remembered in the reader, so a later call with a larger bound does not revive
  // the stream, even though 1 MiB would fit.
  EXPECT_EQ(reader.next(kMaxFrameBody).error(), "frame too large") << "the stream stays refused";
}


// The length the next message announces is told as soon as its prefix is in, asking the stream
// for no more than the prefix: a reader can make room for the body before any of it comes.
TEST(MessageReader, TellsTheNextLengthFromThePrefixAlone) {
  struct Case {
    const char* name;
    std::string bytes;
    std::size_t piece;
    std::optional<std::string> transport_error;
    std::expected<std::uint32_t, std::string> length;
  };
  const std::string ping = encode_frame(msg::Ping{});
  // The pieces are chosen to split the prefix differently: with 3 bytes at a time the reader asks
  // for 4, gets 3, then asks for 1. A length above the cap is told as it is, since next_length
  // leaves the judgement to next.
  const Case cases[] = {
      {"whole prefix at once", prefix(70'000) + std::string(10, 'x'), 64 * 1024, std::nullopt, 70'000u},
      {"prefix a byte at a time", prefix(1234), 1, std::nullopt, 1234u},
      {"prefix above the cap is still told", prefix(kMaxFrameBody + 1), 3, std::nullopt, kMaxFrameBody + 1},
      {"clean end", "", 5, std::nullopt, std::unexpected(std::string("stream ended"))},
      {"end inside the prefix", std::string("\0\0", 2), 5, std::nullopt,
       std::unexpected(std::string("stream ended inside a frame (2 bytes left over)"))},
      {"transport error", "", 5, "connection lost", std::unexpected(std::string("connection lost"))},
  };
  for (const Case& c : cases) {
    ScriptedStream stream;
    stream.bytes = c.bytes;
    stream.piece = c.piece;
    stream.error_at_end = c.transport_error;
    MessageReader reader(stream.source());
    EXPECT_EQ(reader.next_length(), c.length) << c.name;
    // Asking again must not consume anything: a length is read from the same buffered prefix, and
    // an end or failure is answered from the stored fault.
    EXPECT_EQ(reader.next_length(), c.length) << c.name << ": asked again";
    EXPECT_LE(stream.largest_ask, 4u) << c.name << ": more than the prefix was asked for";
  }
  // The message itself comes whole afterwards.
  ScriptedStream stream;
  stream.bytes = ping + ping;
  stream.piece = 2;
  MessageReader reader(stream.source());
  // Alternates the two calls over two frames, to show that a peeked prefix stays in the buffer and
  // is still there when next cuts the frame off.
  ASSERT_EQ(reader.next_length().value(), ping.size() - 4);
  EXPECT_EQ(reader.next().value(), Msg(msg::Ping{}));
  EXPECT_EQ(reader.next_length().value(), ping.size() - 4);
  EXPECT_EQ(reader.next().value(), Msg(msg::Ping{}));
  EXPECT_EQ(reader.next_length().error(), "stream ended");
}

}  // namespace
}  // namespace velk::mesh
