#pragma once
// Checks of a final answer for the verification cycle: whether it claims that the requested work
// was done, whether it admits a failure, and the word-start search both rest on. Also the SHA-256
// digests of sandbox files, so a cycle can tell which files a task changed. Pure except the digests.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/services.hpp"

namespace velk::agent {

// True when `word` occurs at the start of `text` or right after a character that is neither a
// letter nor a digit (any script). The end of the occurrence is not examined.
bool has_word_start(std::string_view text, std::string_view word);
bool claims_done(std::string_view request, std::string_view answer);
bool admits_failure(std::string_view answer);

// (path, digest) of the files that exist, in the output's order; one sandbox command.
std::vector<std::pair<std::string, std::string>> sandbox_file_digests(const SandboxPort& sandbox,
                                                                      const std::vector<std::string>& paths,
                                                                      std::stop_token stop = {});

}  // namespace velk::agent
