/*
 * Turns captured bytes into UTF-8 text in three steps: choose an encoding, decode with
 * replacements for broken parts, then remove NUL characters. A byte-order mark decides at once;
 * otherwise the share of zero bytes near the start does. Reading from a descriptor gathers the
 * whole stream first, because a block may end inside a character.
 */
#include "util/output_decode.hpp"
#include "util/utf8.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace velk::util {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

std::string decode_utf16le(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  const std::size_t units = bytes.size() / 2;  // a last byte without partner is dropped
  auto unit_at = [&](std::size_t i) -> std::uint32_t {
    return static_cast<unsigned char>(bytes[2 * i]) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[2 * i + 1])) << 8);
  };
  for (std::size_t i = 0; i < units; ++i) {
    std::uint32_t u = unit_at(i);
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 < units) {
        std::uint32_t low = unit_at(i + 1);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          // Each half carries ten bits: D83C DF89 gives 0x10000 + (0x3C << 10) + 0x389 = U+1F389.
          append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
          ++i;
          continue;
        }
      }
      // One unit is consumed, so the unit after a lone high half is still decoded by itself: D800
      // 0042 becomes U+FFFD and "B".
      out += kReplacement;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      out += kReplacement;
    } else {
      append_utf8(out, u);
    }
  }
  return out;
}

// Runs on decoded text, since in raw UTF-16 a zero byte is half of a unit and removing it would
// shift all that follow.
std::string strip_nul(std::string text) {
  std::erase(text, '\0');
  return text;
}

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  while (i < n) {
    const unsigned char b0 = byte(i);
    if (b0 < 0x80) {
      out += static_cast<char>(b0);
      ++i;
      continue;
    }
    // Length of the sequence and the allowed range of its second byte; later bytes are 80..BF.
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    // C0 and C1 are left out because they could only start overlong forms. The narrowed
    // second-byte ranges below likewise exclude overlong forms (E0, F0), surrogates (ED) and
    // values above U+10FFFF (F4).
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      len = 2;
    } else if (b0 == 0xE0) {
      len = 3, lo = 0xA0;
    } else if ((b0 >= 0xE1 && b0 <= 0xEC) || b0 == 0xEE || b0 == 0xEF) {
      len = 3;
    } else if (b0 == 0xED) {
      len = 3, hi = 0x9F;
    } else if (b0 == 0xF0) {
      len = 4, lo = 0x90;
    } else if (b0 >= 0xF1 && b0 <= 0xF3) {
      len = 4;
    } else if (b0 == 0xF4) {
      len = 4, hi = 0x8F;
    } else {
      out += kReplacement;
      ++i;
      continue;
    }
    std::size_t good = 1;  // bytes of the sequence seen valid so far
    while (good < len && i + good < n) {
      const unsigned char b = byte(i + good);
      const unsigned char l = good == 1 ? lo : 0x80;
      const unsigned char h = good == 1 ? hi : 0xBF;
      if (b < l || b > h) break;
      ++good;
    }
    if (good == len) {
      out.append(bytes.substr(i, len));
    } else {
      out += kReplacement;  // one replacement for the longest valid prefix
    }
    // good is at least 1, so the loop moves on. For E2 82 41 it is 2: one replacement, and 41 is
    // then read as "A".
    i += good;
  }
  return out;
}

std::string decode_output(std::string_view bytes) {
  const std::size_t n = bytes.size();
  if (n == 0) return {};
  if (n == 1) return strip_nul(lossy_utf8(bytes));
  if (static_cast<unsigned char>(bytes[0]) == 0xFF && static_cast<unsigned char>(bytes[1]) == 0xFE) {
    return strip_nul(decode_utf16le(bytes.substr(2)));
  }
  const std::size_t m = n < 256 ? n : 256;
  std::size_t zeros = 0;
  // ASCII text in UTF-16LE has its zero high bytes at the odd positions, of which there are m / 2.
  for (std::size_t k = 1; k < m; k += 2) {
    if (bytes[k] == '\0') ++zeros;
  }
  // With 8 bytes there are four odd positions, and two zeros suffice: 2 * 2 >= 4. Fewer than four
  // bytes are too little evidence and stay UTF-8.
  if (n >= 4 && 2 * zeros >= m / 2) return strip_nul(decode_utf16le(bytes));
  return strip_nul(lossy_utf8(bytes));
}

std::string read_output_text(int fd) {
  std::string raw;
  char buf[65536];
  for (;;) {
    ssize_t got = ::read(fd, buf, sizeof buf);
    if (got > 0) {
      raw.append(buf, static_cast<std::size_t>(got));
    } else if (got < 0 && errno == EINTR) {
      // A signal interrupted the read before any data came; the stream has not ended.
      continue;
    } else {
      break;  // end of stream, or a read error: keep what was read
    }
  }
  ::close(fd);
  return decode_output(raw);
}

}  // namespace velk::util
