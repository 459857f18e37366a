#pragma once
// The sandbox as a QEMU virtual machine: its folder and files, the process-wide slots of the
// running QEMU and of the last confirmed readiness, the SSH key pair and the SSH command line into
// the guest, the start with its readiness wait, the power-offs, and finding QEMU and its
// accelerator. On Linux QEMU is Debian's (qemu-system-x86, qemu-utils) and runs with KVM where
// /dev/kvm can be opened, else with QEMU's own emulation (TCG).
//
// The guest image (installed by provisioning) lies outside this program: it boots from the first
// virtio disk, takes the SSH key from the kernel command line ("velk.ssh_key=<base64>"), writes
// "VELK-HOSTKEY ssh-ed25519 <key>" and then "VELK-READY" to its first serial port, and uses the
// second virtio disk as its home.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hardware/hardware.hpp"
#include "util/process.hpp"

namespace velk::qemu {

// Ports and limits; tests shorten and move them. The ports can also come from the environment
// (VELK_VM_SSH_PORT, VELK_DESKTOP_PORT, VELK_VM_DEVTOOLS_PORT).
struct Options {
  std::uint16_t ssh_port = 16022;
  std::uint16_t viewer_port = 16080;
  std::uint16_t devtools_port = 19223;
  std::chrono::milliseconds ready_memory{10'000};
  std::chrono::milliseconds home_disk_limit{60'000};
  std::chrono::milliseconds ready_wait{90'000};
  std::chrono::milliseconds ready_interval{250};
  std::chrono::milliseconds ssh_probe_limit{8'000};
  std::chrono::milliseconds probe_limit{15'000};
  std::chrono::milliseconds poweroff_wait{20'000};
  std::chrono::milliseconds exit_poweroff_wait{15'000};
  // The programs; empty: ssh and ssh-keygen of OpenSSH.
  std::string ssh_program;
  std::string ssh_keygen_program;
  // The hardware record for the sizing; none: hardware::probe().
  std::optional<hardware::HardwareInfo> hardware;
};
void set_options(Options options);
Options options();

// ---- the folder --------------------------------------------------------------------------------
// VELK_VM_DIR when set (read at every call), else sandbox_vm in the data folder.
std::filesystem::path vm_dir();
std::filesystem::path ssh_key_path();
std::filesystem::path known_hosts_path();
std::filesystem::path serial_log_path();
// system.qcow2, vmlinuz and initrd.img all exist as files.
bool vm_image_present();
bool vm_process_running();

// ---- SSH ---------------------------------------------------------------------------------------
// "/usr/bin/<name>" when that file exists, else the bare name (found on PATH).
std::string openssh_path(std::string_view name);
// The 18 options: key, port, batch mode, strict host key checking against known_hosts, ...
std::vector<std::string> ssh_options(std::string_view user);
// ssh with the options and one remote command "cd / && exec 'arg' 'arg' ..." (not started).
util::Command ssh_command(std::string_view user, const std::vector<std::string>& argv);
// The public key text (created once with ssh-keygen), or an error text. Blocking.
std::expected<std::string, std::string> ensure_ssh_key();
// Makes an ed25519 key pair at `key` and `key`.pub unless both are there. Callers at the same time
// wait for one another, and a pair cut short by a kill is made anew: ssh-keygen itself would stop
// at its overwrite question.
std::expected<void, std::string> make_ssh_key(const std::filesystem::path& key, const std::string& keygen,
                                              const std::string& comment);
// One SSH login as root running "true" within the probe limit.
bool vm_ssh_ready();
// The power-off while the program runs, and the blocking one of the exit path.
void vm_systemctl();
void poweroff();
// Forgets the last confirmed readiness.
void clear_last_ready();

// ---- QEMU ----------------------------------------------------------------------------------
// VELK_QEMU (a file), beside the program (qemu/qemu-system-x86_64), in the data folder
// (qemu/qemu-system-x86_64), then qemu-system-x86_64 on PATH.
std::optional<std::filesystem::path> find_qemu();
// qemu-img beside the QEMU program, else on PATH beside a QEMU found there.
std::optional<std::filesystem::path> qemu_img_path();
// "kvm" when /dev/kvm can be opened for reading and writing, else "tcg".
std::string accelerator();
// A short QEMU run over QMP with the accelerator: true when QEMU answers and accepts it.
bool probe_accelerator();

// ---- the start -------------------------------------------------------------------------------
// Memory in MiB: half the RAM, 2048 to 8192. Processors: half the threads, 2 to 8.
std::uint32_t memory_mib(double ram_total_gb);
std::uint32_t processors(unsigned cpu_threads);
// The 38 arguments of the machine.
std::vector<std::string> vm_args(const std::filesystem::path& dir, std::uint32_t memory, std::uint32_t cpus,
                                 std::string_view public_key, const std::vector<std::pair<std::uint16_t, std::uint16_t>>& forwards,
                                 std::string_view accel);
// The forwards of Options: ssh → 22, viewer → 16080, DevTools → 19224.
std::vector<std::pair<std::uint16_t, std::uint16_t>> forwards();
// "ssh-ed25519 <base64>" of the first valid "VELK-HOSTKEY " line.
std::optional<std::string> parse_host_key(std::string_view serial_text);
// Makes sure the machine runs and answers over SSH. Two callers at once start one machine: the
// start holds a lock on the machine's folder.
std::expected<void, std::string> start_vm();

// Hands these operations to the runtime's virtual-machine seam.
void install_seam();

}  // namespace velk::qemu
