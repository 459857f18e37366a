#pragma once
// The platform key a release manifest lists this machine under ("linux-x86_64"), as the update
// tests serve it. Test code only.
#include <sys/utsname.h>

#include <string>

namespace velk::app::testing {

inline std::string update_platform() {
  utsname name{};
  ::uname(&name);
  return std::string("linux-") + name.machine;
}

}  // namespace velk::app::testing
