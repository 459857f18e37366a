#pragma once
// A tar stream between a file on the host and a program in the sandbox, and the check every
// archive of the user's files passes before it is kept or unpacked.
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "util/process.hpp"

namespace velk::provision {

struct PipedResult {
  int code = 0;
  bool timed_out = false;
  std::string errors;
};

// Runs `command` with `feed` writing its standard input, standard output into `out_fd` (or
// nowhere when -1), standard error collected, within `limit`.
std::expected<PipedResult, std::string> run_piped(const util::Command& command, const std::function<void(int)>& feed,
                                                  int out_fd, std::chrono::milliseconds limit);

// The failure text of a finished piped run ("timeout", the start error, or the decoded and
// trimmed standard error of a code other than 0), or none when it succeeded.
std::optional<std::string> failure_of(const std::expected<PipedResult, std::string>& run);

// The same for a tar that creates an archive: its exit code 1 (a file changed while it was read)
// still leaves a whole archive.
std::optional<std::string> creation_failure_of(const std::expected<PipedResult, std::string>& run);

// Feeds the whole file `in` into `fd`.
void feed_file(std::istream& in, int fd);

// Every member of `archive` lies below the folder `top` (or is `top` itself), and no name or link
// leaves the folder it is unpacked into. `what` names the folder in the error.
std::expected<void, std::string> check_archive_below(const std::filesystem::path& archive, std::string_view top,
                                                     std::string_view what);

}  // namespace velk::provision
