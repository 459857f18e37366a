#pragma once
// The program's one standard base64 codec (the "+" and "/" alphabet, "=" padding), used wherever
// bytes travel as text: the vault file, sandbox scripts and uploads, pictures, signatures.
#include <expected>
#include <string>
#include <string_view>

namespace velk::util {

// One line, padded, no line breaks.
std::string base64_encode(std::string_view bytes);

// Canonical text only: padding exactly as the encoder writes it, the bits the last symbol carries
// beyond the bytes zero, no white space anywhere (callers trim around it). A fault is described in
// the decoder's words, numbers in decimal:
//   "Invalid symbol <byte value>, offset <position>."       (a byte outside the alphabet, or "="
//                                                              before the end)
//   "Invalid input length: <length>"                        (symbols without padding, one past a
//                                                              multiple of four)
//   "Invalid padding"                                       (missing, short or extra "=")
//   "Invalid last symbol <byte value>, offset <position>."  (leftover bits not zero)
std::expected<std::string, std::string> base64_decode(std::string_view text);

}  // namespace velk::util
