#pragma once
// The desktop session's message bus refuses a task's programs some calls: handing a copy of a
// program that already runs a command line, or having the session start something. Such a
// program reports the refusal only in D-Bus words on its error output and often still ends with
// 0, which reads as success; these turn it into words for the model.
#include <optional>
#include <string>
#include <string_view>

namespace velk::helpers {

struct BusRefusal {
  std::string call;  // "<interface>.<member>" as the bus named it, or "" when it did not
};

// The first refusal ("org.freedesktop.DBus.Error.AccessDenied") in a program's output, if any.
std::optional<BusRefusal> bus_refusal(std::string_view output);

// `output` without its lines that carry a refusal.
std::string without_bus_refusals(std::string_view output);

// What a tool answers, in the current language: the desktop did not open it, and why.
std::string bus_refusal_text(const BusRefusal& refusal);

}  // namespace velk::helpers
