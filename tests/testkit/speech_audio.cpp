/*
 * Makes a spoken WAV by running espeak-ng into a temporary file and reading that back, and offers
 * two readers, one for WAV bytes and one for multipart bodies. The readers work on the bytes they
 * are given and keep no state.
 */
#include "testkit/speech_audio.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "util/process.hpp"

namespace velk::testkit {

std::expected<std::string, std::string> spoken_wav(std::string_view sentence, std::string_view voice) {
  static std::atomic<int> counter{0};
  // The process id separates test programs running at once, the counter the calls and threads
  // within one.
  const auto path = std::filesystem::temp_directory_path() /
                    ("velk-tts-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + ".wav");
  util::Command c{"espeak-ng", {"-v", std::string(voice), "-w", path.string(), std::string(sentence)}, {}, {}};
  auto r = util::run_with_timeout(c, std::nullopt, std::chrono::seconds(60));
  if (!r) return std::unexpected(r.error() + " (espeak-ng comes with scripts/install-deps)");
  if (r->code != 0) return std::unexpected("espeak-ng failed: " + r->stderr_text);
  std::ifstream in(path, std::ios::binary);
  std::string bytes{std::istreambuf_iterator<char>(in), {}};
  std::filesystem::remove(path);
  return bytes;
}

bool looks_like_wav(std::string_view b, std::size_t min_data) {
  // 44 bytes are the RIFF header (12), a plain format chunk (24) and the head of the data chunk
  // (8).
  if (b.size() < 44 || b.substr(0, 4) != "RIFF" || b.substr(8, 4) != "WAVE") return false;
  for (std::size_t at = 12; at + 8 <= b.size();) {
    std::string_view id = b.substr(at, 4);
    std::uint32_t size = 0;
    // Sizes are little-endian, so the highest byte is taken first: E8 03 00 00 gives 3 * 256 + 232
    // = 1000.
    for (int i = 3; i >= 0; --i) size = (size << 8) | static_cast<unsigned char>(b[at + 4 + i]);
    // Counts the bytes really present after the chunk's head, not the size it declares.
    if (id == "data") return b.size() - (at + 8) >= min_data;
    // Chunks are padded to an even length: a size of 5 moves on by 8 + 5 + 1 = 14.
    at += 8 + size + (size & 1);
  }
  return false;
}

std::vector<FormPart> form_parts(std::string_view content_type, std::string_view body) {
  std::vector<FormPart> parts;
  auto at = content_type.find("boundary=");
  if (at == std::string_view::npos) return parts;
  // Takes all that follows "boundary=", so the boundary must be unquoted and the last parameter.
  const std::string delimiter = "--" + std::string(content_type.substr(at + 9));
  std::size_t pos = body.find(delimiter);
  while (pos != std::string_view::npos) {
    pos += delimiter.size();
    if (body.substr(pos, 2) == "--") break;
    pos += 2;  // CRLF
    auto head_end = body.find("\r\n\r\n", pos);
    // When no blank line was found, this search starts at npos and fails too; the next line then
    // ends the loop.
    auto next = body.find("\r\n" + delimiter, head_end);
    if (head_end == std::string_view::npos || next == std::string_view::npos) break;
    FormPart p;
    std::string_view head = body.substr(pos, head_end - pos);
    auto value = [&](std::string_view key) {
      auto k = head.find(key);
      if (k == std::string_view::npos) return std::string();
      auto start = k + key.size();
      return std::string(head.substr(start, head.find('"', start) - start));
    };
    // This text also occurs inside filename=", so the name must come first in the header.
    p.name = value("name=\"");
    p.filename = value("filename=\"");
    // In the last header line the inner find() gives npos; the huge count that results is cut to
    // the end of the head by substr().
    if (auto ct = head.find("Content-Type: "); ct != std::string_view::npos)
      p.content_type = std::string(head.substr(ct + 14, head.find("\r\n", ct) - ct - 14));
    p.body = std::string(body.substr(head_end + 4, next - head_end - 4));
    parts.push_back(std::move(p));
    // Skips only the CRLF, so the loop finds the delimiter at pos again.
    pos = next + 2;
  }
  return parts;
}

}  // namespace velk::testkit
