#pragma once
// Turns the raw bytes an outside program wrote into text. Some tools write UTF-16 little-endian
// (with or without a byte-order mark), most write UTF-8; the encoding is guessed from the bytes.
#include <string>
#include <string_view>

namespace velk::util {

// Decodes captured output. Never fails: bytes that do not form valid text become U+FFFD, and
// every NUL character is removed from the result.
std::string decode_output(std::string_view bytes);

// UTF-8 with every invalid sequence replaced by U+FFFD (maximal-subpart rule). Paths and other
// outside texts become display text through this.
std::string lossy_utf8(std::string_view bytes);

// Reads `fd` (one output pipe of a child) to its end, closes it and returns the decoded text. A
// read error ends the reading; what was read so far is kept. Blocking: run it as a task, one per
// stream, so a child's two streams drain at the same time.
std::string read_output_text(int fd);

}  // namespace velk::util
