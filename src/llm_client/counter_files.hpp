#pragma once
// The two files the model client rewrites around every call: the rate counters (rate_usage.json)
// and the spend record (paid_spend.json). A save replaces the file at once, whole, but does not
// wait for the disk, so a call pays no flush and a killed program loses nothing it saved (the
// kernel keeps the written pages). A writer behind them puts the saved files on the disk at most
// once a second, and the program's quit does so at once: a power cut loses at most the last second.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace velk::llm_client {

// Replaces `path` with `text` and has it put on the disk behind the caller.
std::expected<void, std::string> save_counter_file(const std::filesystem::path& path, std::string_view text);

// Puts every counter file saved so far on the disk now, a flush already under way included; the
// program's quit calls it.
void sync_counter_files();

// How many times the writer behind has put files on the disk (for the tests of its pace).
std::uint64_t counter_file_syncs();

}  // namespace velk::llm_client
