#include <linux/sched.h>
#include <seccomp.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <initializer_list>

#include <fmt/format.h>

#include "runtime/confinement.hpp"

namespace velk::runtime {
namespace {

struct Context {
  scmp_filter_ctx ctx = nullptr;
  ~Context() {
    if (ctx) seccomp_release(ctx);
  }
};

std::string failed(std::string_view what, int rc) { return fmt::format("seccomp: {}: {}", what, std::strerror(-rc)); }

// The namespace flags of clone and unshare.
constexpr std::uint64_t kNamespaceFlags[] = {CLONE_NEWNS,  CLONE_NEWUSER, CLONE_NEWPID,    CLONE_NEWNET,
                                             CLONE_NEWIPC, CLONE_NEWUTS,  CLONE_NEWCGROUP, 0x00000080 /* NEWTIME */};

}  // namespace

std::string_view confinement_name(Confinement confinement) {
  return confinement == Confinement::desktop ? "desktop" : "command";
}

std::expected<std::string, std::string> seccomp_program(Confinement confinement) {
  Context c;
  c.ctx = seccomp_init(SCMP_ACT_ALLOW);
  if (!c.ctx) return std::unexpected(std::string("seccomp: no filter context"));
  // 32-bit calls of the same machine are filtered alike; any other architecture is killed.
  if (seccomp_arch_native() == SCMP_ARCH_X86_64) {
    for (std::uint32_t arch : {SCMP_ARCH_X86, SCMP_ARCH_X32}) {
      if (int rc = seccomp_arch_add(c.ctx, arch); rc < 0 && rc != -EEXIST) return std::unexpected(failed("arch", rc));
    }
  }
  const auto refuse = SCMP_ACT_ERRNO(EPERM);
  auto deny = [&](std::initializer_list<const char*> names) -> std::expected<void, std::string> {
    for (const char* name : names) {
      const int nr = seccomp_syscall_resolve_name(name);
      // A call this system does not know cannot be made either.
      if (nr == __NR_SCMP_ERROR) continue;
      if (int rc = seccomp_rule_add(c.ctx, refuse, nr, 0); rc < 0) return std::unexpected(failed(name, rc));
    }
    return {};
  };
  auto deny_arg = [&](const char* name, int nr, scmp_arg_cmp cmp) -> std::expected<void, std::string> {
    if (int rc = seccomp_rule_add(c.ctx, refuse, nr, 1, cmp); rc < 0) return std::unexpected(failed(name, rc));
    return {};
  };
  // Large, often-attacked parts of the kernel that nothing in the sandbox uses.
  if (auto r = deny({"add_key", "keyctl", "request_key", "perf_event_open", "bpf", "userfaultfd", "kexec_load",
                     "kexec_file_load", "init_module", "finit_module", "delete_module", "acct", "swapon", "swapoff",
                     "uselib"});
      !r) {
    return std::unexpected(r.error());
  }
  // Typing into the terminal of another program (the classic escape of a confined shell).
  for (unsigned long request : {static_cast<unsigned long>(TIOCSTI), static_cast<unsigned long>(TIOCLINUX)}) {
    if (auto r = deny_arg("ioctl", SCMP_SYS(ioctl), SCMP_A1(SCMP_CMP_MASKED_EQ, 0xFFFFFFFFu, request)); !r) return std::unexpected(r.error());
  }
  if (confinement == Confinement::command) {
    if (auto r = deny({"mount", "umount", "umount2", "pivot_root", "chroot", "fsopen", "fsconfig", "fsmount", "fspick",
                       "move_mount", "open_tree", "mount_setattr", "setns", "process_vm_readv", "process_vm_writev"});
        !r) {
      return std::unexpected(r.error());
    }
    for (std::uint64_t flag : kNamespaceFlags) {
      if (auto r = deny_arg("unshare", SCMP_SYS(unshare), SCMP_A0(SCMP_CMP_MASKED_EQ, flag, flag)); !r) return std::unexpected(r.error());
      if (auto r = deny_arg("clone", SCMP_SYS(clone), SCMP_A0(SCMP_CMP_MASKED_EQ, flag, flag)); !r) return std::unexpected(r.error());
    }
    // clone3 passes its flags in memory the filter cannot read: it answers "not implemented", and
    // the C library falls back to clone, whose flags are checked above.
    if (int rc = seccomp_rule_add(c.ctx, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3), 0); rc < 0) {
      return std::unexpected(failed("clone3", rc));
    }
    // Attaching to another process (gdb -p, strace -p); a debugger's own child (PTRACE_TRACEME)
    // stays possible.
    for (long request : {static_cast<long>(PTRACE_ATTACH), static_cast<long>(PTRACE_SEIZE)}) {
      if (auto r = deny_arg("ptrace", SCMP_SYS(ptrace), SCMP_A0(SCMP_CMP_EQ, static_cast<scmp_datum_t>(request)));
          !r) {
        return std::unexpected(r.error());
      }
    }
  }
  const int fd = ::memfd_create("velk-seccomp", MFD_CLOEXEC);
  if (fd < 0) return std::unexpected(fmt::format("memfd_create: {}", std::strerror(errno)));
  if (int rc = seccomp_export_bpf(c.ctx, fd); rc < 0) {
    ::close(fd);
    return std::unexpected(failed("export", rc));
  }
  std::string program;
  char buf[4096];
  ::lseek(fd, 0, SEEK_SET);
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    program.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (program.empty() || program.size() % 8 != 0) return std::unexpected(std::string("seccomp: no program"));
  return program;
}

std::string_view confine_program_text() {
  return R"(#!/usr/bin/python3 -I
# VELK: runs a program of the sandbox with no-new-privileges and the seccomp filter of its
# confinement ("confine <command|desktop> -- <program> [args]"); nothing runs when either fails.
import ctypes
import os
import sys


class SockFprog(ctypes.Structure):
    _fields_ = [("len", ctypes.c_ushort), ("filter", ctypes.c_void_p)]


def main(args):
    if len(args) < 3 or args[0] not in ("command", "desktop") or args[1] != "--":
        sys.stderr.write("usage: confine <command|desktop> -- <program> [args]\n")
        return 2
    try:
        with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), args[0] + ".bpf"), "rb") as f:
            program = f.read()
        if not program or len(program) % 8 or len(program) // 8 > 4096:
            raise OSError("the %s filter is damaged" % args[0])
        libc = ctypes.CDLL(None, use_errno=True)
        buf = ctypes.create_string_buffer(program, len(program))
        fprog = SockFprog(len(program) // 8, ctypes.cast(buf, ctypes.c_void_p))
        if libc.prctl(38, 1, 0, 0, 0) != 0:  # PR_SET_NO_NEW_PRIVS
            raise OSError(ctypes.get_errno(), "no_new_privs: " + os.strerror(ctypes.get_errno()))
        if libc.prctl(22, 2, ctypes.byref(fprog), 0, 0) != 0:  # PR_SET_SECCOMP, SECCOMP_MODE_FILTER
            raise OSError(ctypes.get_errno(), "seccomp: " + os.strerror(ctypes.get_errno()))
    except OSError as e:
        sys.stderr.write("confine: the sandbox's confinement could not be applied: %s\n" % e)
        return 126
    try:
        os.execvp(args[2], args[2:])
    except OSError as e:
        sys.stderr.write("confine: %s: %s\n" % (args[2], e.strerror))
        return 127


sys.exit(main(sys.argv[1:]))
)";
}

}  // namespace velk::runtime
