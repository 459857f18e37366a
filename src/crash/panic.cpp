// The reporting path runs inside signal handlers, so it uses only async-signal-safe calls:
// fixed buffers, write/writev/open/rename/close, and backtrace() after it has been warmed up at
// installation (its first call loads the unwinder, which allocates).
#include "crash/panic.hpp"

#include "util/signal_stack.hpp"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/uio.h>
#include <ucontext.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <typeinfo>

#include <fmt/format.h>

#include "util/paths.hpp"
#include "util/version.hpp"

namespace velk::crash {
namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL};
constexpr int kMaxFrames = 128;

// Filled once at installation; read-only afterwards.
char g_record_path[PATH_MAX];
char g_record_tmp_prefix[PATH_MAX];  // "<logs>/panic.log."; the thread id and ".tmp" follow
bool g_have_path = false;

// A small fixed text buffer for use in signal handlers.
struct Text {
  char data[256];
  std::size_t len = 0;
  void add(const char* s) {
    while (*s && len < sizeof data) data[len++] = *s++;
  }
  void add_hex(std::uintptr_t v) {
    add("0x");
    char digits[2 * sizeof v];
    int n = 0;
    do {
      digits[n++] = "0123456789abcdef"[v & 0xF];
      v >>= 4;
    } while (v != 0);
    while (n > 0 && len < sizeof data) data[len++] = digits[--n];
  }
  const char* c_str() {
    data[len < sizeof data ? len : sizeof data - 1] = '\0';
    return data;
  }
};

iovec iov(const char* s) { return iovec{const_cast<char*>(s), std::strlen(s)}; }

void write_all(int fd, iovec* parts, int count) {
  while (count > 0) {
    ssize_t n = ::writev(fd, parts, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    auto left = static_cast<std::size_t>(n);
    while (count > 0 && left >= parts->iov_len) {
      left -= parts->iov_len;
      ++parts;
      --count;
    }
    if (count > 0) {
      parts->iov_base = static_cast<char*>(parts->iov_base) + left;
      parts->iov_len -= left;
    }
  }
}

// Writes the standard-error line and panic.log. Async-signal-safe.
void report(const char* message, const char* location) {
  const int saved_errno = errno;
  iovec line[] = {iov("[VELK][PANIC] "), iov(message), iov(" @ "), iov(location), iov("\n")};
  write_all(STDERR_FILENO, line, 5);

  void* frames[kMaxFrames];
  const int depth = ::backtrace(frames, kMaxFrames);

  if (g_have_path) {
    // Written beside the record and renamed over it, so a reader never sees half a record; the
    // thread id in the temporary name keeps two panics at once from mixing their lines.
    char tmp_path[PATH_MAX + 32];
    std::size_t len = std::strlen(g_record_tmp_prefix);
    std::memcpy(tmp_path, g_record_tmp_prefix, len);
    char digits[24];
    int count = 0;
    auto tid = static_cast<unsigned long>(::gettid());
    do {
      digits[count++] = static_cast<char>('0' + tid % 10);
      tid /= 10;
    } while (tid != 0);
    while (count > 0) tmp_path[len++] = digits[--count];
    std::memcpy(tmp_path + len, ".tmp", 5);
    int fd = ::open(tmp_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) {
      static constexpr char kVersionLine[] = "\nVERSION: ";
      char version[32] = {};
      const std::string_view running = util::version();
      std::memcpy(version, running.data(), running.size() < sizeof version - 1 ? running.size() : sizeof version - 1);
      iovec head[] = {iov("PANIC: "),     iov(message),      iov("\nLOCATION: "), iov(location),
                      iov(kVersionLine), iov(version),      iov("\nBACKTRACE:\n")};
      write_all(fd, head, 7);
      ::backtrace_symbols_fd(frames, depth, fd);
      ::close(fd);
      ::rename(tmp_path, g_record_path);
    }
  }
  errno = saved_errno;
}

const char* signal_name(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV (segmentation fault)";
    case SIGABRT: return "SIGABRT (abort)";
    case SIGBUS: return "SIGBUS (bus error)";
    case SIGFPE: return "SIGFPE (arithmetic error)";
    case SIGILL: return "SIGILL (illegal instruction)";
    default: return "unknown signal";
  }
}

std::uintptr_t program_counter(void* context) {
  if (context == nullptr) return 0;
  auto* uc = static_cast<ucontext_t*>(context);
#if defined(__x86_64__)
  return static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  return static_cast<std::uintptr_t>(uc->uc_mcontext.pc);
#else
  (void)uc;
  return 0;
#endif
}

void on_fatal_signal(int sig, siginfo_t* info, void* context) {
  Text message;
  message.add("fatal signal ");
  message.add(signal_name(sig));
  if ((sig == SIGSEGV || sig == SIGBUS) && info != nullptr) {
    message.add(" at address ");
    message.add_hex(reinterpret_cast<std::uintptr_t>(info->si_addr));
  }
  Text location;
  if (std::uintptr_t pc = program_counter(context)) {
    location.add("pc ");
    location.add_hex(pc);
  } else {
    location.add("unknown");
  }
  report(message.c_str(), location.c_str());
  // The handler was reset to the default by SA_RESETHAND; the signal is blocked while we run and
  // ends the process with its usual status as soon as the handler returns.
  ::raise(sig);
}

[[noreturn]] void end_after_report() {
  // The report is written; abort without reporting a second time.
  ::signal(SIGABRT, SIG_DFL);
  std::abort();
}

void on_terminate() {
  std::string message = "Unknown panic payload";
  if (std::exception_ptr current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      message = e.what();
    } catch (const char* text) {
      message = text;
    } catch (const std::string& text) {
      message = text;
    } catch (...) {
    }
  }
  report(message.c_str(), "unknown");
  end_after_report();
}

void copy_path(char* into, const std::string& from, bool& ok) {
  if (from.size() >= PATH_MAX) {
    ok = false;
    return;
  }
  std::memcpy(into, from.c_str(), from.size() + 1);
}

}  // namespace

std::string format_location(const std::source_location& where) {
  return fmt::format("{}:{}:{}", where.file_name(), where.line(), where.column());
}

void install_panic_hook_at(const std::filesystem::path& logs_folder) {
  bool ok = true;
  copy_path(g_record_path, (logs_folder / "panic.log").string(), ok);
  copy_path(g_record_tmp_prefix, (logs_folder / "panic.log.").string(), ok);
  g_have_path = ok;

  void* warm[4];
  ::backtrace(warm, 4);

  util::ensure_signal_stack();
  struct sigaction action {};
  action.sa_sigaction = on_fatal_signal;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
  sigemptyset(&action.sa_mask);
  for (int sig : kFatalSignals) ::sigaction(sig, &action, nullptr);
  std::set_terminate(on_terminate);
}

void install_panic_hook() { install_panic_hook_at(util::logs_dir()); }

void panic(std::string_view message, std::source_location where) {
  const std::string text(message);
  report(text.c_str(), format_location(where).c_str());
  end_after_report();
}

}  // namespace velk::crash
