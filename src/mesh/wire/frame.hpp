#pragma once
// Frames of a mesh chat stream: a 4-byte big-endian length and that many bytes of one message's
// compact JSON. The decoder cuts complete frames off the front of a receive buffer; the reader
// drives it over a stream that hands out chunks.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mesh/wire/msg.hpp"

namespace velk::mesh {

// The largest body a reader accepts (32 MiB); one byte more is refused.
inline constexpr std::uint32_t kMaxFrameBody = 33'554'432;
inline constexpr std::string_view kFrameTooLarge = "frame too large";
// What one frame may hold by what may come at that point of a stream, so a peer cannot make a
// reader hold 32 MiB where a few hundred bytes belong. Control messages ("hello" with its
// reservation, "end", "ping", "pong", "ack", "unknown", "error", "bye" and "done" with its
// receipt) stay far below this:
inline constexpr std::uint32_t kControlFrameMax = 16 * 1024;
// One "delta" piece: at most the whole answer a buyer accepts (2 MiB) and its frame's keys.
inline constexpr std::uint32_t kAnswerFrameMax = 2'097'152 + kControlFrameMax;

// Prefix and body of one frame. Does not check the cap: the reader refuses an oversized frame.
std::string encode_frame(const Msg& message);

struct DecodedFrames {
  std::vector<Msg> messages;          // every frame before a fault, in stream order
  std::optional<std::string> error;   // the fault that stopped decoding
};

// Removes every complete frame from the front of `buffer`. An incomplete frame stays for the
// next call. A frame that fails to read (or a length above the cap) stops the call: the frames
// read before it are removed and returned with the error, the faulty frame stays at the front,
// so every later call fails the same way and no frame is ever skipped.
DecodedFrames decode_frames(std::string& buffer);

// The end of a stream that closed between two frames.
inline constexpr std::string_view kStreamEnded = "stream ended";

// Reads messages from a stream through `read_chunk(max)`: the next chunk of at most `max` bytes,
// none at the end of the stream, or the transport's error text. Messages decoded before a fault
// are handed out first; then the fault is the answer to every further call. A stream that ends
// inside a frame is an error, not a clean end.
class MessageReader {
 public:
  using ChunkSource = std::function<std::expected<std::optional<std::string>, std::string>(std::size_t max)>;
  static constexpr std::size_t kChunk = 64 * 1024;

  explicit MessageReader(ChunkSource read_chunk) : read_chunk_(std::move(read_chunk)) {}

  // The next message; kStreamEnded at a clean end; any other text is a failure. Its body may be
  // at most `max_body` bytes: a longer one is refused ("frame too large") as soon as its length
  // is in, and nothing more of it is read. Frames are cut off one at a time, so a small bound
  // for this message says nothing about the ones behind it.
  std::expected<Msg, std::string> next(std::uint32_t max_body = kMaxFrameBody);
  // The body length the next frame announces, once its 4-byte prefix is in; nothing is taken off
  // and no more than the prefix is asked of the stream. kStreamEnded at a clean end; the
  // transport's failure, or the fault of a frame before, otherwise.
  std::expected<std::uint32_t, std::string> next_length();
  // Bytes received but not yet part of a delivered message.
  std::size_t buffered() const { return buffer_.size() - at_; }

 private:
  ChunkSource read_chunk_;
  std::string buffer_;
  std::size_t at_ = 0;  // start of the first byte not yet delivered
  std::optional<std::string> broken_;  // a frame that does not read: every later call fails
  std::optional<std::string> fault_;   // the transport's end or failure
  // Reads up to `want` more bytes behind the `held` unread ones; the transport's end or failure
  // becomes fault_.
  void read_more(std::size_t want, std::size_t held);
};

}  // namespace velk::mesh
