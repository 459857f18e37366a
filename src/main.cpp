// The program's entry. Start-up order and the single-instance rule live in the app module.
#include <malloc.h>

#include "app/entry.hpp"
#include "app/run.hpp"
#include "updater/install.hpp"
#include "util/log.hpp"

int main(int argc, char** argv) {
  // The program runs for days with many threads: a buffer of 128 KiB or more goes back to the
  // system when freed (the allocator would otherwise raise that bound after each one and keep the
  // largest a thread ever held), and threads share a few heaps instead of each growing its own.
  // A burst of work, such as a mesh peer's stream after stream of large requests, then leaves
  // nothing behind.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  mallopt(M_ARENA_MAX, 4);
  int code = velk::app::run_entry(argc, argv, velk::app::run_app);
  // An installed update ended the run: its new version takes over this process.
  if (auto plan = velk::updater::take_pending_restart()) {
    std::vector<std::string> arguments(argv, argv + argc);
    velk::util::log("UPDATE", velk::updater::restart_into(*plan, arguments));
    return 1;
  }
  return code;
}
