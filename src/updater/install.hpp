#pragma once
// Installing the pending offer: refused while an agent task runs; the sandbox desktop is stopped;
// the package is downloaded with progress, its size and minisign signature checked, unpacked
// beside the program's folder, checked again (the new program must answer the offered version)
// and swapped in with one rename; then the program restarts into it. Any failure before the
// restart leaves the old folder in place and the program running; the download is removed.
#include <expected>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "updater/environment.hpp"
#include "updater/status.hpp"

namespace velk::updater {

// The command's algorithm. Errors are the user texts of "update_busy", "update_not_available",
// "update_download_failed" and "update_install_failed".
std::expected<void, std::string> install_update(const UpdateManager& manager, const Environment& env,
                                                std::stop_token stop = {});

// Downloads the offer into `env.downloads_dir`, checking size and signature on the way; the
// status counts the bytes and events go out at most every `env.progress_every`. On failure the
// partial file is gone and the error is the description for "{0}".
std::expected<std::filesystem::path, std::string> download_package(const UpdateManager& manager, const Environment& env,
                                                                   const Release& offer, std::stop_token stop);

// Unpacks a verified package beside the program's folder, checks it and swaps it in. On failure
// nothing of it is left and the old folder is untouched.
std::expected<RestartPlan, std::string> put_in_place(const std::filesystem::path& package, const Release& offer,
                                                     const Environment& env);

// The restart the install handed over, kept until the program's exit steps have run.
void set_pending_restart(RestartPlan plan);
std::optional<RestartPlan> take_pending_restart();

// Replaces this process with the new program, started with `arguments` (the program path first).
// When that fails the old folder is swapped back and the old program started instead. Returns only
// when neither could be started, with the reason.
std::string restart_into(const RestartPlan& plan, const std::vector<std::string>& arguments);

// Removes what an earlier update left beside the program's folder (the old folder after a
// restart, a half-unpacked package after a crash).
void clean_leftovers(const std::filesystem::path& program_folder);

}  // namespace velk::updater
