// The sandbox's confine program: "confine <command|desktop> -- <program> [args]" turns on
// no-new-privileges, loads the seccomp filter of that confinement (<confinement>.bpf beside itself,
// compiled by the program with libseccomp) and becomes the program. Nothing runs when either step
// fails. Built static, so it works in any root, whatever libraries (or interpreters) it holds.
// "confine hold" is the sandbox's holding process: not dumpable (no process of the sandbox can
// trace it to borrow what it holds), it waits until it is ended. Being dumpable again after an
// exec, it cannot become another program.
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// The kernel's bound on a classic BPF program (BPF_MAXINSNS).
constexpr std::size_t kMaxInstructions = 4096;
sock_filter g_program[kMaxInstructions + 1];

void say(const char* text) {
  std::size_t left = std::strlen(text);
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, text, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text += n;
    left -= static_cast<std::size_t>(n);
  }
}

int refuse(const char* why, const char* detail = "") {
  char line[1024];
  std::snprintf(line, sizeof line, "confine: the sandbox's confinement could not be applied: %s%s\n", why, detail);
  say(line);
  return 126;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "hold") == 0) {
    if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) return refuse("not dumpable: ", std::strerror(errno));
    for (;;) ::pause();
  }
  if (argc < 4 || (std::strcmp(argv[1], "command") != 0 && std::strcmp(argv[1], "desktop") != 0) ||
      std::strcmp(argv[2], "--") != 0) {
    say("usage: confine <command|desktop> -- <program> [args] | confine hold\n");
    return 2;
  }
  char path[4096];
  ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 32);
  if (n <= 0) return refuse("its own folder: ", std::strerror(errno));
  path[n] = '\0';
  char* slash = std::strrchr(path, '/');
  if (slash == nullptr) return refuse("its own folder is unknown");
  std::snprintf(slash + 1, sizeof path - static_cast<std::size_t>(slash + 1 - path), "%s.bpf", argv[1]);

  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return refuse("no filter: ", std::strerror(errno));
  std::size_t got = 0;
  auto* bytes = reinterpret_cast<char*>(g_program);
  for (;;) {
    ssize_t r = ::read(fd, bytes + got, sizeof g_program - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
    if (got == sizeof g_program) break;
  }
  ::close(fd);
  if (got == 0 || got % sizeof(sock_filter) != 0 || got / sizeof(sock_filter) > kMaxInstructions) {
    char why[64];
    std::snprintf(why, sizeof why, "the %s filter is damaged", argv[1]);
    return refuse(why);
  }
  sock_fprog fprog{};
  fprog.len = static_cast<unsigned short>(got / sizeof(sock_filter));
  fprog.filter = g_program;
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return refuse("no_new_privs: ", std::strerror(errno));
  if (::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &fprog, 0, 0) != 0) return refuse("seccomp: ", std::strerror(errno));
  ::execvp(argv[3], argv + 3);
  char line[1024];
  std::snprintf(line, sizeof line, "confine: %s: %s\n", argv[3], std::strerror(errno));
  say(line);
  return 127;
}
