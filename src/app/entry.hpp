#pragma once
// The program's entry: deep links to the inbox, one instance per user session, the log file, the
// panic hook, then the application run.
#include <functional>
#include <string>
#include <vector>

#include "platform/single_instance.hpp"

namespace velk::app {

struct Arguments {
  std::vector<std::string> links;  // arguments after the program path that begin with "velk://"
  bool headless = false;           // "--headless"
  bool version = false;            // "--version": print the version and end
  // "--outside-programs": print the table of outside programs and end (the set-up check reads it).
  bool list_programs = false;
  std::vector<std::string> all;    // every argument, the program path first
};

// Reads the command line; argv[0] (the program path) is never taken as a link.
Arguments parse_arguments(int argc, const char* const* argv);

// What the application run gets from the entry.
struct RunContext {
  platform::PrimaryInstance& instance;  // set its on_activate to hear from later starts
  const Arguments& arguments;
  // A signalfd that becomes readable on SIGINT or SIGTERM (both are blocked for every thread, so
  // they arrive only here). The run ends the program when it fires.
  int quit_signal_fd = -1;
};

// The application run: returns the process's exit code.
using RunFn = std::function<int(RunContext&)>;

// With "--version" the entry prints the program's version and returns 0 at once; with
// "--outside-programs" it prints the table of outside programs and returns 0 at once.
// Otherwise the entry steps, in order: queue the link arguments; if another instance runs, hand it the links
// and a "show yourself" request and return 0 without opening the log file; else open the log file,
// install the panic hook and return what `run` returns.
int run_entry(int argc, const char* const* argv, const RunFn& run);

// The log text for a request of a later start; counts only the links the inbox would accept.
std::string describe_activation(const platform::ActivationRequest& request);

}  // namespace velk::app
