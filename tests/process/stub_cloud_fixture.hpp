#pragma once
// A run of the built program signed in to the stub cloud: the device login's browser step does
// nothing, and the cloud's timers run at one percent of their length.
#include <filesystem>
#include <fstream>
#include <string>

#include "process/program_harness.hpp"
#include "testkit/cloud_stub.hpp"

namespace velk::app::testing {

class StubCloudProgram : public ProgramFixture {
 protected:
  // After make_home(prefix, true): the program reaches stub_ as its cloud.
  void use_stub_cloud() {
    const auto opener = home_ / "bin" / "xdg-open";
    std::ofstream(opener) << "#!/bin/sh\nexit 0\n";
    std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
    env_.push_back("VELK_CLOUD_URL=" + stub_.base_url());
    env_.push_back("VELK_CLOUD_TIME_PERCENT=1");
  }
  bool log_in(const Page& page) {
    if (invoke(page, "cloud_login") != stub_.base_url() + "/verify") return false;
    return wait_until([&] { return invoke(page, "cloud_status")["logged_in"] == true; });
  }
  testkit::CloudLinkStub stub_;
};

}  // namespace velk::app::testing
