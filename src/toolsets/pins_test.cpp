// A build that pins creative-app packages: this binary's own definition stands for the build value
// VELK_ZORV_PACKAGES, and the pinned version and digest are what the install downloads and checks
// and what the sandbox's update service is told to accept; an app without a pin is still refused.
#include <gtest/gtest.h>

#include "toolsets/catalogue.hpp"
#include "toolsets/scripts.hpp"
#include "zorvo/apps.hpp"

extern "C" {
extern const char velk_zorv_package_pins[] =
    "zorv-photo:2.0.1:bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb, "
    "zorvo-launcher:1.4.0:CCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCC";
}

namespace velk::toolsets {
namespace {

TEST(BuiltPackagePins, ThePinnedPackagesAreDownloadedCheckedAndRecorded) {
  const std::string photo(64, 'b'), launcher(64, 'c');
  EXPECT_EQ(recorded_package_sums(), photo + "  zorv-photo-2.0.1-linux-x86_64.deb\n" + launcher +
                                         "  zorvo-launcher-1.4.0-linux-x86_64.deb\n");
  const std::string script = install_script(*find_toolset("zorv-photo"), "en");
  EXPECT_NE(script.find("/zorv-photo/releases/download/v2.0.1/zorv-photo-2.0.1-linux-x86_64.deb"), std::string::npos)
      << script;
  EXPECT_NE(script.find("echo '" + photo + "  /var/cache/velk/zorv/zorv-photo-2.0.1-linux-x86_64.deb' | sha256sum -c -"),
            std::string::npos)
      << script;
  const std::string cad = install_script(*find_toolset("zorv-cad"), "en");
  EXPECT_NE(cad.find("zorv-cad: no verified package digest"), std::string::npos) << "an app without a pin is refused";
}

}  // namespace
}  // namespace velk::toolsets
