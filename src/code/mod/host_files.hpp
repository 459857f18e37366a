#pragma once
// Small files of the sandbox (settings, MCP configuration) read by the host itself where it holds
// the sandbox's folder: no sandbox run on the way of a turn. Whatever the host cannot read exactly
// as the sandbox's `cat` would is left to the sandbox.
#include <cstdint>
#include <string>
#include <string_view>

#include "code/mod/sandbox.hpp"

namespace velk::code {

struct HostFile {
  enum class Seen { file, missing, unsure };
  Seen seen = Seen::unsure;
  std::string bytes;  // the file's bytes when seen as a file
};

// The file at the absolute sandbox `path` below `folder.inside`, read on the host without ever
// following a link: its bytes; missing where there is no such file (or a folder, or a file on its
// way that is not a folder: what `cat` reads as nothing); unsure for a link anywhere on the way,
// anything but a plain file or folder, a path outside the folder or with "." or "..", a file that
// cannot be opened, or one larger than `cap` bytes (with `keep_head`, its first `cap` bytes, as
// `head -c` would give them, instead).
HostFile read_on_host(const HostFolder& folder, std::string_view path, std::uint64_t cap, bool keep_head = false);

}  // namespace velk::code
