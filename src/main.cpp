// The program's entry. Start-up order and the single-instance rule live in the app module.
#include "app/entry.hpp"
#include "app/run.hpp"
#include "updater/install.hpp"
#include "util/log.hpp"

int main(int argc, char** argv) {
  int code = velk::app::run_entry(argc, argv, velk::app::run_app);
  // An installed update ended the run: its new version takes over this process.
  if (auto plan = velk::updater::take_pending_restart()) {
    std::vector<std::string> arguments(argv, argv + argc);
    velk::util::log("UPDATE", velk::updater::restart_into(*plan, arguments));
    return 1;
  }
  return code;
}
