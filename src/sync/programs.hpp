#pragma once
// Programs between devices: before each home sync the sandbox writes its program list into the
// home (".velk-packages"); the other device's list arrives from the cloud (".velk-packages-cloud")
// and, after a home sync that brought files, its packages are installed and its starters written.
#include <chrono>
#include <string>

namespace velk::sync {

std::string program_list_script();
std::string package_script();
// The starter installer (Python) and the command that runs it on the cloud's list.
std::string starter_installer();
std::string starter_command();

struct ProgramLimits {
  std::chrono::milliseconds list{120'000};
  std::chrono::milliseconds packages{3'600'000};
  std::chrono::milliseconds starters{120'000};
};

// Writes this device's program list; a channel failure is logged, nothing reaches the caller.
void list_local_programs(const ProgramLimits& limits = {});
// Installs the other device's programs and starters; returns at once when a call is running.
// What happened goes to the log.
void install_cloud_programs(const ProgramLimits& limits = {});

}  // namespace velk::sync
