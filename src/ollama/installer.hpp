#pragma once
// Installing the local model server when it is missing: its Linux release archive is downloaded
// with progress into the data folder's "downloads", checked against the SHA-256 digest pinned in
// this program (the archive carries no signature of its own; the pinned digest, fetched over
// HTTPS, is what vouches for it), and unpacked under the install prefix (<home>/.local: bin/ollama
// and lib/ollama) without administrator rights.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "ollama/manager.hpp"

namespace velk::ollama {

// This computer's architecture as the release names it ("amd64", "arm64"; else the machine name).
std::string release_architecture();
// The release pinned in this program for this computer; none when no verified release is pinned.
std::optional<ReleasePin> pinned_release();
// <site>/ollama/ollama/releases/download/v<version>/<archive>
std::string release_address(const std::string& site, const ReleasePin& pin);

// Downloads, checks and installs; success once the program can be found. Every failure is a text
// in the user's language (or the system's words for file errors).
std::expected<void, std::string> download_installer(const LocalModels& local);

// Unpacks a release archive into `staging` and moves its bin/ollama and lib/ollama under `prefix`.
// Entries that would land outside the staging folder (absolute, "..", links pointing out) and
// special files are refused.
std::expected<void, std::string> unpack_release(const std::filesystem::path& archive,
                                                const std::filesystem::path& staging,
                                                const std::filesystem::path& prefix);

}  // namespace velk::ollama
