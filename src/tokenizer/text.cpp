// UTF-8 helpers over utf8proc and the byte-level alphabet.
#include <utf8proc.h>

#include <cstdlib>

#include "tokenizer/steps.hpp"

namespace velk::tokenizer::detail {

// Wraps utf8proc for checking, decoding, encoding, classifying and mapping UTF-8, and builds the
// table that gives each byte a visible character. The other helpers that read single characters
// rely on text having passed the validity check first. The byte table is built once and then
// shared read-only by encoding, which maps bytes to characters, and decoding, which uses the
// reverse map.
bool valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(s.size());
  while (left > 0) {
    if (*p < 0x80) {  // fast path for ASCII
      ++p;
      --left;
      continue;
    }
    utf8proc_int32_t cp = 0;
    auto n = utf8proc_iterate(p, left, &cp);
    // Stopping on n <= 0 also guarantees progress, since the loop advances by n.
    if (n <= 0 || cp < 0) return false;
    p += n;
    left -= n;
  }
  return true;
}

// `i` must be the first byte of a character, not one in its middle.
std::int32_t decode_at(std::string_view s, std::size_t i) {
  utf8proc_int32_t cp = 0;
  utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                   static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
  return cp;
}

void append_utf8(std::string& out, std::int32_t cp) {
  utf8proc_uint8_t buf[4];
  auto n = utf8proc_encode_char(cp, buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

bool is_word_char(std::int32_t c) {
  if (c == '_') return true;
  auto cat = utf8proc_category(c);
  switch (cat) {
    case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_LO: case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL: case UTF8PROC_CATEGORY_NO:
      return true;
    default:
      return false;
  }
}

std::expected<std::string, std::string> utf8_map(std::string_view s, int options) {
  utf8proc_uint8_t* out = nullptr;
  auto n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(s.data()),
                        static_cast<utf8proc_ssize_t>(s.size()), &out,
                        static_cast<utf8proc_option_t>(options));
  if (n < 0) return std::unexpected(std::string("text is not valid UTF-8"));
  std::string result(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
  // utf8proc_map allocates the result with malloc and leaves it to the caller, hence free and not
  // delete.
  std::free(out);
  return result;
}

ByteAlphabet::ByteAlphabet() {
  int extra = 0;
  for (int b = 0; b < 256; ++b) {
    bool printable = (b >= '!' && b <= '~') || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE);
    // Bytes that are not printable are numbered in byte order. The space, 0x20, comes after 32
    // others and so becomes 256 + 32 = 288.
    std::int32_t cp = printable ? b : 256 + extra++;
    append_utf8(byte_to_text[static_cast<std::size_t>(b)], cp);
    char_to_byte[cp] = static_cast<unsigned char>(b);
  }
}

const ByteAlphabet& byte_alphabet() {
  static const ByteAlphabet alphabet;
  return alphabet;
}

}  // namespace velk::tokenizer::detail
