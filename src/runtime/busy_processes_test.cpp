/*
 * Feeds sample process lists to busy_process_names and compares what remains, including order and
 * duplicates.
 */
#include "runtime/busy_processes.hpp"

#include <gtest/gtest.h>

namespace velk::runtime {
namespace {

using Strings = std::vector<std::string>;

TEST(BusyProcessNames, DesktopDaemonsDoNotCount) {
  struct Case {
    std::string output;
    Strings busy;
  };
  // Near misses matter here: gvfsd-fuse falls under the prefix gvfsd but gvfs does not, and
  // velk-runner is compared whole, so velk-runner2 still counts as work.
  std::vector<Case> cases = {
      {"dbus-daemon\npulseaudio\ngvfsd-fuse\nat-spi-bus-laun\n", {}},
      {"bash\npython3\nsleep\ngvfs\n", {"bash", "python3", "sleep", "gvfs"}},
      {"dconf-service\ndconf\n", {"dconf"}},
      {"  gpg-agent\r\n\r\n  \n", {}},
      {"python3\npython3\n", {"python3", "python3"}},
      {"velk-runner\nvelk-runner2\nmake\n", {"velk-runner2", "make"}},
      {"chrome_crashpad\nxdg-permission-\nat-spi2-registr\ndbus-launch\nDbus-daemon\n", {"Dbus-daemon"}},
  };
  for (const auto& c : cases) EXPECT_EQ(busy_process_names(c.output), c.busy) << c.output;
}

}  // namespace
}  // namespace velk::runtime
