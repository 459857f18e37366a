#pragma once
// Mesh messages over one QUIC stream: each message one frame (4-byte big-endian length, compact
// JSON). One task reads a stream through its FrameReader for the stream's whole life, so a frame
// that arrived in part stays buffered between calls.
#include <chrono>
#include <expected>
#include <optional>
#include <string>

#include "mesh/quic/endpoint.hpp"
#include "mesh/wire/frame.hpp"
#include "mesh/wire/msg.hpp"

namespace velk::mesh {

class FrameReader {
 public:
  explicit FrameReader(quic::Stream stream);
  FrameReader(const FrameReader&) = delete;
  FrameReader& operator=(const FrameReader&) = delete;

  quic::Stream& stream() { return stream_; }

 private:
  friend std::expected<std::optional<Msg>, std::string> read_frame(FrameReader& reader);
  quic::Stream stream_;
  MessageReader reader_;
};

// Messages of one stream, each read bounded by the time left until the deadline the caller gives
// (the transport's time-out text once it has passed). Like FrameReader, it reads its stream for
// the stream's whole life.
class TimedFrameReader {
 public:
  explicit TimedFrameReader(quic::Stream stream);
  TimedFrameReader(const TimedFrameReader&) = delete;
  TimedFrameReader& operator=(const TimedFrameReader&) = delete;

  // The next message, or the message reader's error; its body at most `max_body` bytes.
  std::expected<Msg, std::string> next(std::chrono::steady_clock::time_point deadline,
                                       std::uint32_t max_body = kMaxFrameBody);

 private:
  quic::Stream stream_;
  std::chrono::steady_clock::time_point deadline_{};
  MessageReader reader_;
};

// Writes the message's whole frame; neither flushes nor finishes the stream.
std::expected<void, std::string> send_frame(quic::Stream& stream, const Msg& message);

// The next message; none when the peer finished the stream between two frames. A stream that
// ends inside a frame, a frame above 32 MiB ("frame too large") or a frame that is no message is
// an error; messages decoded before a fault are handed out first.
std::expected<std::optional<Msg>, std::string> read_frame(FrameReader& reader);

}  // namespace velk::mesh
