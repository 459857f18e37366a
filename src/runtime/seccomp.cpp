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

}  // namespace velk::runtime
