#pragma once
// What the update check and install take from the rest of the program. The program fills it from
// its configuration and state (commands/update_commands.cpp); tests point it at loopback stubs, a
// folder of their own and their own clocks.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include "net/http_client.hpp"
#include "updater/status.hpp"

namespace velk::updater {

// Where a verified package went and how to undo it, handed to the restart.
struct RestartPlan {
  std::filesystem::path program;   // the program file to start, inside `folder`
  std::filesystem::path folder;    // the program's folder, now holding the new version
  std::filesystem::path previous;  // the old folder, kept beside it until the new one runs
};

struct Environment {
  std::string manifest_url;  // the update server's latest.json
  std::string public_key;    // the minisign key (configuration form)
  std::string platform;      // the manifest's platform entry; platform_key() by default
  std::string current_version;

  // Receives a copy of the status after every change (the window's "update-event").
  std::function<void(const UpdateStatus&)> emit;
  std::function<std::chrono::system_clock::time_point()> wall_clock = [] { return std::chrono::system_clock::now(); };
  std::function<std::chrono::steady_clock::time_point()> monotonic = [] { return std::chrono::steady_clock::now(); };

  net::Limits manifest_limits = [] {
    net::Limits l;
    l.connect = std::chrono::seconds(15);
    l.total = std::chrono::seconds(30);
    l.max_body = 1u << 20;
    return l;
  }();
  net::Limits download_limits = [] {
    net::Limits l;
    l.connect = std::chrono::seconds(15);
    l.head = std::chrono::seconds(30);
    l.idle = std::chrono::seconds(60);
    return l;
  }();
  std::chrono::milliseconds progress_every{100};
  // A package larger than this is refused while it arrives (when the manifest names no size).
  std::uint64_t max_package = std::uint64_t{2} << 30;

  // Install: whether an agent task runs, stopping the sandbox desktop, where downloads go, the
  // running program's file, and the hand-over to the restart (which ends the program).
  std::function<bool()> agent_busy;
  std::function<void()> stop_desktop;
  std::filesystem::path downloads_dir;
  std::filesystem::path program_file;
  std::chrono::milliseconds version_probe_limit{15'000};
  std::function<std::expected<void, std::string>(const RestartPlan&)> restart;
};

// The name of the file that marks a folder as an installed VELK package: the update replaces only
// such a folder, and only with a package that carries the mark too.
inline constexpr std::string_view kPackageMark = ".velk-package";

}  // namespace velk::updater
