#pragma once
// Moving the Linux sandbox into the virtual machine: the home of the sandbox user travels as one
// checked tar archive, the programs installed later travel as the program list, and the machine
// comes from the signed image. The old sandbox is only stopped, never removed, so a move that
// fails at any step leaves the user where they were.
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "provision/provision.hpp"
#include "sandbox/state.hpp"
#include "util/process.hpp"

namespace velk::provision {

inline constexpr std::string_view kMoveArchiveName = "sandbox_move_home.tar";
inline constexpr std::string_view kProgramListName = ".velk-packages";

// What the move needs of the virtual machine. The real members reach QEMU, the image server and
// the machine over SSH; tests put a machine of their own in its place.
struct VmMachine {
  // QEMU and qemu-img are present (on this platform Debian's packages; nothing is downloaded).
  std::function<std::expected<void, std::string>()> qemu_present;
  // QEMU accepts the accelerator.
  std::function<bool()> accelerator_usable;
  // The signed image for the machine, and the finishing of the new system (both run after the
  // runtime switched to the machine).
  std::function<std::expected<ImageOutcome, std::string>(const sandbox::SandboxHandle&, const std::filesystem::path&)>
      install_image;
  std::function<std::expected<std::string, std::string>(const sandbox::SandboxHandle&)> finish_build;
  // A program inside the machine as `user` (not started), and a script run there.
  std::function<util::Command(std::string_view user, std::vector<std::string> argv)> command;
  std::function<std::expected<util::CommandOutput, std::string>(std::string_view user, const std::string& script,
                                                                std::chrono::milliseconds limit)>
      run_script;
  // Powers a machine off that a failed move may have started.
  std::function<void()> poweroff;
};
VmMachine real_vm_machine();
// The machine the move uses (the real one until a test sets another).
void set_vm_machine(VmMachine machine);
VmMachine vm_machine();

// The move, with its busy checks, the set-up lock and the ending that restores the real status.
// `stop_desktop` runs once the move is not refused as busy, before the lock is taken. The result is
// the localized success text or the failure text; on failure the Linux sandbox is the runtime again.
std::expected<std::string, std::string> move_to_vm(const sandbox::SandboxHandle& sandbox,
                                                   const std::filesystem::path& dir,
                                                   const std::function<void()>& stop_desktop);

}  // namespace velk::provision
