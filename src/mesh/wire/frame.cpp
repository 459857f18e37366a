#include "mesh/wire/frame.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace velk::mesh {

namespace {

std::uint32_t prefix_at(const std::string& buffer, std::size_t at) {
  const auto* p = reinterpret_cast<const unsigned char*>(buffer.data() + at);
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | std::uint32_t(p[3]);
}

}  // namespace

std::string encode_frame(const Msg& message) {
  std::string frame(4, '\0');
  append_msg(frame, message);
  const auto length = static_cast<std::uint32_t>(frame.size() - 4);
  frame[0] = static_cast<char>(length >> 24);
  frame[1] = static_cast<char>(length >> 16);
  frame[2] = static_cast<char>(length >> 8);
  frame[3] = static_cast<char>(length);
  return frame;
}

DecodedFrames decode_frames(std::string& buffer) {
  DecodedFrames out;
  std::size_t at = 0;  // start of the first frame not yet taken
  while (buffer.size() - at >= 4) {
    const std::uint32_t length = prefix_at(buffer, at);
    // Refused as soon as the prefix is in, before waiting for a body that may never fit.
    if (length > kMaxFrameBody) {
      out.error = std::string(kFrameTooLarge);
      break;
    }
    if (buffer.size() - at - 4 < length) break;
    auto message = read_msg_json(std::string_view(buffer).substr(at + 4, length));
    if (!message) {
      out.error = std::move(message.error());
      break;
    }
    out.messages.push_back(std::move(*message));
    at += 4 + std::size_t(length);
  }
  // One move of the rest, however many frames were taken.
  buffer.erase(0, at);
  return out;
}

void MessageReader::read_more(std::size_t want, std::size_t held) {
  auto chunk = read_chunk_(want);
  if (!chunk) {
    fault_ = std::move(chunk.error());
  } else if (!*chunk) {
    fault_ = held == 0 ? std::string(kStreamEnded)
                       : fmt::format("stream ended inside a frame ({} bytes left over)", held);
  } else {
    buffer_ += **chunk;
  }
}

std::expected<std::uint32_t, std::string> MessageReader::next_length() {
  while (true) {
    if (broken_) return std::unexpected(*broken_);
    const std::size_t held = buffer_.size() - at_;
    if (held >= 4) return prefix_at(buffer_, at_);
    if (fault_) return std::unexpected(*fault_);
    read_more(4 - held, held);
  }
}

std::expected<Msg, std::string> MessageReader::next(std::uint32_t max_body) {
  const std::uint32_t cap = std::min(max_body, kMaxFrameBody);
  while (true) {
    // A frame that cannot be read stops the stream for good; frames before it were handed out.
    if (broken_) return std::unexpected(*broken_);
    const std::size_t held = buffer_.size() - at_;
    if (held >= 4) {
      const std::uint32_t length = prefix_at(buffer_, at_);
      if (length > cap) {
        broken_ = std::string(kFrameTooLarge);
        continue;
      }
      // A body larger than a chunk is taken in without being copied as the buffer grows.
      if (held - 4 < length && length > kChunk) buffer_.reserve(at_ + 4 + std::size_t(length));
      if (held - 4 >= length) {
        auto message = read_msg_json(std::string_view(buffer_).substr(at_ + 4, length));
        if (!message) {
          broken_ = std::move(message.error());
          continue;
        }
        at_ += 4 + std::size_t(length);
        // One move of the rest now and then, not one per message.
        if (at_ == buffer_.size()) {
          buffer_.clear();
          at_ = 0;
        } else if (at_ > kChunk && at_ * 2 > buffer_.size()) {
          buffer_.erase(0, at_);
          at_ = 0;
        }
        return std::move(*message);
      }
    }
    // The transport's end or failure comes after every whole frame that arrived before it.
    if (fault_) return std::unexpected(*fault_);
    read_more(kChunk, held);
  }
}

}  // namespace velk::mesh
