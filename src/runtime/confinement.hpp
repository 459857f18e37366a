#pragma once
// What a non-root process of the sandbox may do: the seccomp filter it runs under, with
// no-new-privileges. Both classes refuse the kernel keyring, performance events, kernel modules and
// kexec, BPF programs, userfaultfd and typing into another program's terminal. `command` (the
// agents' and the program's own commands) also refuses mounts, chroot, new namespaces, setns and
// attaching to other processes, which nothing run there needs. `desktop` (the desktop session and
// the programs it starts) keeps those: Chromium's own sandbox builds user, PID and network
// namespaces and chroots into them, the confinement wrapper's bubblewrap mounts, and a crash
// handler attaches to its own children.
#include <expected>
#include <string>
#include <string_view>

namespace velk::runtime {

enum class Confinement { command, desktop };
std::string_view confinement_name(Confinement confinement);

// How a task's container sees the code projects' git settings (their configuration, hooks and the
// rest through which git runs a program): read-only, as the sandbox keeps them for every task, or
// writable, for the one line the user allowed to change them.
enum class GitSettings { read_only, writable };

// The filter as the classic BPF program the kernel loads (PR_SET_SECCOMP), built with libseccomp.
std::expected<std::string, std::string> seccomp_program(Confinement confinement);

// Inside the sandbox, kConfineProgram applies a confinement and becomes the program: "confine
// <command|desktop> -- <program> [args]". It reads <confinement>.bpf beside itself. A static
// program of ours, so a root without Python or a C library is confined all the same.
inline constexpr const char* kConfineFolder = "/usr/local/lib/velk-confine";
inline constexpr const char* kConfineProgram = "/usr/local/lib/velk-confine/confine";
// The bytes of that program.
std::string_view confine_program_text();

}  // namespace velk::runtime
