#pragma once
// The closed set of commands the window may invoke by name: each with its run kind, its JSON
// arguments in decoding order and the managed states it receives. Matching is exact and
// allocation-free.
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

namespace velk::core {

enum class RunKind { sync, async };

// Argument types as the window sends them; the opt_ kinds take an absent key or null as none.
enum class ArgType {
  string,
  opt_string,
  boolean,
  opt_boolean,
  int32,
  uint32,
  uint64,
  int64,
  opt_number,
  string_list,
  json,
  opt_json,
  // A JSON value the command takes as its text: the bridge checks it as strictly as any body but
  // never builds it into a tree, since it may be megabytes (a whole chat).
  json_text,
  record,           // a JSON object with the record's fields (`record` names the type)
  opt_record,
  record_list,      // an array of such records
  opt_record_list,
};

// The managed states and handles a command receives (bit flags).
enum StateFlag : unsigned {
  kState = 1u << 0,
  kChats = 1u << 1,
  kCloud = 1u << 2,
  kUpdates = 1u << 3,
  kMesh = 1u << 4,
  kApp = 1u << 5,
  kWindow = 1u << 6,
};

struct ArgSpec {
  std::string_view key;     // camelCase key of the payload object
  ArgType type;
  std::string_view record;  // record type name for the record kinds, else empty
};

struct CommandSpec {
  std::string_view name;
  RunKind run;
  std::span<const ArgSpec> args;
  unsigned states;
};

inline constexpr std::size_t kCommandCount = 208;
inline constexpr std::size_t kMinNameLength = 9;
inline constexpr std::size_t kMaxNameLength = 26;

// Every command, grouped by the length of the name (shorter first), names in byte order within a
// group. The position of a command in this table is its index.
std::span<const CommandSpec> command_table();

// Exact, case-sensitive lookup; none for anything else (wrong length, other case, blanks, prefixes).
std::optional<std::size_t> find_command(std::string_view name);

// True for an optional argument kind.
bool is_optional(ArgType type);

// What the window may hand over in one command: a file (upload_to_sandbox, upload_to_folder, a
// code session's upload), a tar archive (upload_tar_to_folder) and a recording (transcribe_audio),
// each counted before its base64.
inline constexpr std::size_t kUploadFileBytes = 52'428'800;
inline constexpr std::size_t kUploadArchiveBytes = 67'108'864;
inline constexpr std::size_t kRecordingBytes = 4'194'304;

// The largest request body a command takes: the base64 of its upload with room for the other
// arguments; 16 MiB for a command that takes texts or JSON; 64 KiB for one that takes only flags
// and numbers, or nothing.
std::size_t body_limit(const CommandSpec& spec);
// The limit of a name that is no command (it is refused once read): 64 KiB.
inline constexpr std::size_t kSmallBody = 64u << 10;

}  // namespace velk::core
