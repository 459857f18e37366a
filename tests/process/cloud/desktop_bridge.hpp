#pragma once
// The cloud tests' stand-in for the sandbox desktop, which cannot run in them. Test code only.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "testkit/cloud_stub.hpp"

namespace velk::app::testing {

// Serves the desktop's local bridge from `bridge` on the run's viewer port. Starting the real
// desktop then fails at once and a view goes on to the bridge. With the sandbox off, a computer
// with QEMU and KVM would choose the virtual machine and wait for it to boot: a QEMU without an
// accelerator (in the home's bin, first on PATH) keeps the choice on the sandbox.
inline void use_desktop_bridge(testkit::CloudLinkStub& bridge, const std::filesystem::path& home,
                               std::vector<std::string>& env) {
  bridge.ws_route("/websockify", {}, "binary");
  env.push_back("VELK_DESKTOP_PORT=" + std::to_string(bridge.port()));
  env.push_back("VELK_TEST_NO_SANDBOX=1");
  const auto qemu = home / "bin" / "qemu-system-x86_64";
  std::ofstream(qemu) << "#!/bin/sh\nexit 1\n";
  std::filesystem::permissions(qemu, std::filesystem::perms::owner_all);
  env.push_back("VELK_QEMU=" + qemu.string());
}

}  // namespace velk::app::testing
