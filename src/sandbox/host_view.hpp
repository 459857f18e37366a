#pragma once
// What the host itself sees of a file in the sandbox's home, without running anything in the
// sandbox: enough to tell that a file changed since it was last read through the sandbox.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velk::sandbox {

struct HostStamp {
  bool exists = false;  // false: no such file (nor a folder on its way)
  std::uint64_t dev = 0, ino = 0;
  std::int64_t size = 0, mtime_ns = 0;
  bool operator==(const HostStamp&) const = default;
};

// The stamp of the sandbox file at `path` (absolute, below /home/velk, without "." or ".."
// components), looked at on the host. None where the host cannot tell: a runtime whose home the
// host does not hold (the virtual machine, local mode), another path, or a symbolic link anywhere
// on the way (inside the sandbox it may point elsewhere): then only a read tells.
std::optional<HostStamp> host_stamp(std::string_view path);

// The host folder that holds the sandbox's home (kHome); none on a runtime whose home the host
// does not hold.
std::optional<std::string> host_home_folder();

}  // namespace velk::sandbox
