#pragma once
// Files in and out of the sandbox: each operation is one short script run as velk (through
// run_command), contents travelling as base64. Every path is checked twice: by its text (only the
// home, the workspace and /tmp) and, inside the sandbox, after `..` and links are resolved — a
// path whose real place lies outside those folders is refused like a bad text.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "sandbox/state.hpp"

namespace velk::sandbox {

// The path rule for tools: relative paths land in the workspace, "~/" and "$HOME/" in the home,
// absolute paths only below /home/velk/ or /tmp/; no "." or ".." components. The absolute sandbox
// path or the invalid-path text (quoting the input as given).
std::expected<std::string, std::string> resolve_path(std::string_view path);

// The sandbox folder rule: white space and trailing "/" trimmed; /home/velk itself or a path
// below it without "." or ".." components. The cleaned folder or the invalid-file-name text.
std::expected<std::string, std::string> check_sandbox_folder(std::string_view folder);
// A file name made safe: letters and digits (any script), space, "(", ")", "-", ".", "_" kept,
// everything else "_"; trimmed; leading dots removed. Empty when nothing is left.
std::string clean_file_name(std::string_view name);

// Why a file could not be read, by kind (callers decide on the kind, never on the text's words).
struct ReadError {
  enum class Kind { missing, too_large, refused, failed };
  Kind kind = Kind::failed;
  std::string text;  // the missing-file, too-large, invalid-path or read-failed text
};
// The file's bytes, at most `limit`.
std::expected<std::string, ReadError> read_file(const SandboxHandle& sandbox, std::string_view path,
                                                std::uint64_t limit);
// The same with the error's text alone.
std::expected<std::string, std::string> read_bytes(const SandboxHandle& sandbox, std::string_view path,
                                                   std::uint64_t limit);
// Writes a text file (parent folders created); the resolved path.
std::expected<std::string, std::string> write_file(const SandboxHandle& sandbox, std::string_view path,
                                                   std::string_view content);
// The first 60,000 bytes of a file as text.
std::expected<std::string, std::string> read_text_head(const SandboxHandle& sandbox, std::string_view path);
// Puts bytes as a named file into a folder below the home; the written file's path.
std::expected<std::string, std::string> upload_file(const SandboxHandle& sandbox, std::string_view folder,
                                                    std::string_view name, std::string_view data);

// Strict standard base64 (canonical padding, no white space inside), the program's one decoder
// (util/base64.hpp). Errors in its words: "Invalid symbol <byte>, offset <pos>.",
// "Invalid input length: <len>", "Invalid last symbol <byte>, offset <pos>.", "Invalid padding".
std::expected<std::string, std::string> decode_base64(std::string_view text);

}  // namespace velk::sandbox
