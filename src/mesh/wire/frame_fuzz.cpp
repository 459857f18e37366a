// Fuzz target: the frame decoder and the stream reader over bytes from a peer. Neither may crash
// or read past the buffer; every message they hand out writes back to a frame that decodes to
// the same message; the reader and the decoder agree on what the bytes hold.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "mesh/wire/frame.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velk::mesh;
  const std::string input(reinterpret_cast<const char*>(data), size);

  std::string buffer = input;
  DecodedFrames decoded = decode_frames(buffer);
  if (buffer.size() > input.size()) std::abort();
  if (decoded.error && decoded.error->empty()) std::abort();
  for (const Msg& m : decoded.messages) {
    std::string frame = encode_frame(m);
    auto again = decode_frames(frame);
    if (again.error || again.messages.size() != 1 || !frame.empty()) std::abort();
    if (write_msg(again.messages.front()) != write_msg(m)) std::abort();
  }

  // The same bytes through the reader in uneven chunks.
  std::size_t at = 0, step = 1;
  MessageReader reader([&](std::size_t max) -> std::expected<std::optional<std::string>, std::string> {
    if (at >= input.size()) return std::optional<std::string>();
    const std::size_t n = std::min({step, max, input.size() - at});
    step = step % 7 + 1;
    std::string chunk = input.substr(at, n);
    at += n;
    return std::optional<std::string>(std::move(chunk));
  });
  std::size_t delivered = 0;
  while (true) {
    auto m = reader.next();
    if (!m) {
      if (m.error().empty()) std::abort();
      break;
    }
    if (delivered >= decoded.messages.size() || write_msg(*m) != write_msg(decoded.messages[delivered])) std::abort();
    ++delivered;
  }
  if (delivered != decoded.messages.size()) std::abort();
  return 0;
}
