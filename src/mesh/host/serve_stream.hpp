#pragma once
// What one turn holds of its stream: the frames it reads within their time limits, and its places
// in the host's intake, given back as soon as the stream is over.
#include <chrono>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "mesh/node/intake.hpp"
#include "mesh/node/stream.hpp"
#include "mesh/quic/endpoint.hpp"
#include "mesh/wire/frame.hpp"
#include "mesh/wire/msg.hpp"

namespace velk::mesh::host {

// Reads frames, each whole message within its time limit (a peer that sends a byte now and then
// does not stretch it); the buffer lives for the whole stream.
class StreamReader {
 public:
  explicit StreamReader(quic::Stream stream)
      : stream_(std::move(stream)), reader_([this](std::size_t max) -> std::expected<std::optional<std::string>, std::string> {
          std::expected<std::string, std::string> bytes;
          if (deadline_) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline_ - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::unexpected(std::string(quic::read_timeout_text));
            bytes = stream_.read(max, left);
          } else {
            bytes = stream_.read(max);
          }
          if (!bytes) return std::unexpected(bytes.error());
          if (bytes->empty()) return std::nullopt;
          return std::optional<std::string>(std::move(*bytes));
        }) {}

  // The next message within `limit`, its body at most `max_body` bytes.
  std::expected<std::optional<Msg>, std::string> next(std::optional<std::chrono::milliseconds> limit, std::uint32_t max_body) {
    deadline_.reset();
    if (limit) deadline_ = std::chrono::steady_clock::now() + *limit;
    return next_by(max_body);
  }
  // The same by a deadline.
  std::expected<std::optional<Msg>, std::string> next_by(std::chrono::steady_clock::time_point deadline,
                                                         std::uint32_t max_body) {
    deadline_ = deadline;
    return next_by(max_body);
  }
  // The body length the next message announces, once its prefix is in by `deadline`; none at a
  // clean end of the stream.
  std::expected<std::optional<std::uint32_t>, std::string> length_by(std::chrono::steady_clock::time_point deadline) {
    deadline_ = deadline;
    auto got = reader_.next_length();
    if (got) return std::optional<std::uint32_t>(*got);
    if (got.error() == kStreamEnded) return std::optional<std::uint32_t>();
    return std::unexpected(got.error());
  }
  quic::Stream& stream() { return stream_; }

 private:
  std::expected<std::optional<Msg>, std::string> next_by(std::uint32_t max_body) {
    auto got = reader_.next(max_body);
    if (got) return std::optional<Msg>(std::move(*got));
    if (got.error() == kStreamEnded) return std::optional<Msg>();
    return std::unexpected(got.error());
  }

  quic::Stream stream_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  MessageReader reader_;
};

// A turn's places (its node's and its reservation's), given back by whichever comes first: the
// turn's end of its stream, the stream's end in QUIC (a buyer that drops a finished stream gets
// its credit for the next one then, before the turn is over), or the turn's end.
class StreamPlaces {
 public:
  void hold(Intake::Place place) {
    std::lock_guard lock(mutex_);
    held_.push_back(std::move(place));
  }
  void give_back() {
    std::vector<Intake::Place> gone;
    std::lock_guard lock(mutex_);
    gone.swap(held_);
  }

 private:
  std::mutex mutex_;
  std::vector<Intake::Place> held_;
};

}  // namespace velk::mesh::host
