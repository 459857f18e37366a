#pragma once
// The table of remote base addresses. Every remote service the program talks to is named here;
// a test points a name at its loopback stub, and the environment can move any of them.
//
// base(name) takes, in this order:
//   1. the environment variable VELK_ENDPOINT_<NAME> (name upper-cased, "-" as "_");
//   2. an override set by set_override (tests);
//   3. the built-in address.
// An address from 1 or 2 that is neither https nor plain http to a loopback host is not used
// (logged once), so keys never travel in the clear to another machine.
#include <optional>
#include <string>
#include <string_view>

namespace velk::net::endpoints {

// Base address without a trailing "/"; empty for an unknown name.
std::string base(std::string_view name);

// The maker's cloud: VELK_CLOUD_URL when set (https, or http to loopback), else base("cloud");
// no trailing "/".
std::string cloud_base();

// Built-in address of a name, ignoring overrides; empty for an unknown name.
std::string builtin(std::string_view name);

void set_override(std::string_view name, std::string address);
void clear_override(std::string_view name);
void clear_overrides();

// Overrides one name for the life of the object (tests).
class ScopedOverride {
 public:
  ScopedOverride(std::string name, std::string address);
  ~ScopedOverride();
  ScopedOverride(const ScopedOverride&) = delete;
  ScopedOverride& operator=(const ScopedOverride&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

// The previous override of a name, if any (used by ScopedOverride).
std::optional<std::string> current_override(std::string_view name);

}  // namespace velk::net::endpoints
