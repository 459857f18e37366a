/*
 * Turns the bytes of a QUIC stream into mesh messages and back. Each reader hands its message
 * reader a callback that pulls bytes from the stream and maps an empty read to no value, which
 * marks the end. The timed reader passes its deadline to that callback through a member.
 */
#include "mesh/node/stream.hpp"

namespace velk::mesh {

FrameReader::FrameReader(quic::Stream stream)
    : stream_(std::move(stream)),
      reader_([this](std::size_t max) -> std::expected<std::optional<std::string>, std::string> {
        auto bytes = stream_.read(max);
        if (!bytes) return std::unexpected(bytes.error());
        if (bytes->empty()) return std::nullopt;  // the peer finished the stream
        return std::optional<std::string>(std::move(*bytes));
      }) {}

TimedFrameReader::TimedFrameReader(quic::Stream stream)
    : stream_(std::move(stream)),
      reader_([this](std::size_t max) -> std::expected<std::optional<std::string>, std::string> {
        // The time left is worked out afresh for each read, so a frame arriving in pieces shares
        // one deadline. Less than a millisecond left truncates to 0 and times out.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::unexpected(std::string(quic::read_timeout_text));
        auto bytes = stream_.read(max, left);
        if (!bytes) return std::unexpected(bytes.error());
        if (bytes->empty()) return std::nullopt;
        return std::optional<std::string>(std::move(*bytes));
      }) {}

std::expected<Msg, std::string> TimedFrameReader::next(std::chrono::steady_clock::time_point deadline,
                                                       std::uint32_t max_body) {
  // Set first, because the callback reads it during the call below.
  deadline_ = deadline;
  return reader_.next(max_body);
}

std::expected<void, std::string> send_frame(quic::Stream& stream, const Msg& message) {
  return stream.write(encode_frame(message));
}

std::expected<std::optional<Msg>, std::string> read_frame(FrameReader& reader) {
  auto next = reader.reader_.next();
  if (next) return std::optional<Msg>(std::move(*next));
  // A finish between frames arrives as this one error and becomes an empty optional.
  if (next.error() == kStreamEnded) return std::optional<Msg>();
  return std::unexpected(next.error());
}

}  // namespace velk::mesh
