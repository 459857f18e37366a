// A small program that panics in the way its first argument names, for the hook's tests. The
// second argument, when given, is the logs folder: the log file is set up there and the hook
// writes panic.log there; without it the hook uses the normal logs folder.
#include <csignal>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

#include "crash/panic.hpp"
#include "util/log_file.hpp"
#include "util/tasks.hpp"

namespace {

// The faults are deliberate: the sanitizers of the checking build must let them through.
__attribute__((noinline, no_sanitize("address", "undefined"))) int recurse(int depth) {
  volatile char frame[4096];
  frame[0] = static_cast<char>(depth);
  if (depth < 0) return 0;  // never: the recursion is meant to exhaust the stack
  int below = recurse(depth + 1);
  return below + frame[0];
}

__attribute__((noinline, no_sanitize("address", "undefined"))) void store_to_null() {
  // The pointer itself is volatile, so the compiler cannot see it is null and drop the store.
  volatile int* volatile nowhere = nullptr;
  *nowhere = 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string mode = argv[1];
  if (argc >= 3) {
    velk::util::setup_log_file_at(argv[2], velk::util::kLogRotateAbove, 2);
    velk::crash::install_panic_hook_at(argv[2]);
  } else {
    velk::crash::install_panic_hook();
  }
  if (mode == "throw") throw std::runtime_error("boom from probe");
  if (mode == "throw-int") throw 42;
  if (mode == "thread") {
    std::thread t([] { throw std::logic_error("thrown in a thread"); });
    t.join();
  }
  if (mode == "panic") velk::crash::panic("explicit panic");
  if (mode == "segv") store_to_null();
  if (mode == "abort") std::abort();
  if (mode == "overflow") return recurse(0);
  if (mode == "task-overflow") {
    velk::util::spawn_task("probe", [](std::stop_token) { recurse(0); });
    velk::util::wait_all(std::chrono::seconds(30));
  }
  if (mode == "fine") return 0;
  return 2;
}
