#pragma once
// The process-wide panic hook: an uncaught exception, std::terminate, crash::panic or a fatal
// signal (SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL) writes "[VELK][PANIC] <message> @ <location>"
// to standard error (the log file) and the record logs/panic.log for the crash reporter, then the
// process ends as it would have without the hook.
//
// panic.log, replaced whole on every panic:
//   PANIC: <message>
//   LOCATION: <location>
//   VERSION: 1.2.10
//   BACKTRACE:
//   <one line per frame>
#include <filesystem>
#include <source_location>
#include <string>
#include <string_view>

namespace velk::crash {

// Installs the hook with panic.log in util::logs_dir(). Call once on the main thread, after the
// log file is set up; the main thread gets an alternate signal stack so that a stack overflow is
// still reported.
void install_panic_hook();

// The same with panic.log written into `logs_folder`.
void install_panic_hook_at(const std::filesystem::path& logs_folder);

// Reports `message` at `where` ("file:line:column") like any panic and ends the process.
[[noreturn]] void panic(std::string_view message,
                        std::source_location where = std::source_location::current());

// "file:line:column" of a source location.
std::string format_location(const std::source_location& where);

}  // namespace velk::crash
