#include "testkit/test_root.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>

#include "util/test_tempdir.hpp"

namespace velk::testkit {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The root's library step (ldd over the host programs) with an ldd that hangs or fails: the build
// fails naming the step, rather than giving a root without its loader.
TEST(TestRoot, AStepThatTimesOutOrFailsFailsTheBuildNamingIt) {
  struct Case {
    std::string ldd;  // the stand-in ldd's script
    std::string says;
  };
  const Case cases[] = {
      {"exec sleep 30", "took longer than 1 s"},
      {"echo 'ldd: broken' >&2; exit 1", "failed with exit code 1: ldd: broken"},
  };
  for (const auto& c : cases) {
    util::testing::TempDir dir;
    fs::create_directories(dir.path() / "bin");
    const fs::path ldd = dir.path() / "bin" / "ldd";
    std::ofstream(ldd) << "#!/bin/sh\n" << c.ldd << "\n";
    ::chmod(ldd.c_str(), 0755);
    const char* path = std::getenv("PATH");
    util::testing::ScopedEnv search("PATH", (dir.path() / "bin").string() + ":" + (path ? path : "/usr/bin:/bin"));
    auto built = build_test_root(dir.path() / "root", mint_os_release(), current_release(), 1s);
    ASSERT_FALSE(built) << c.ldd;
    EXPECT_NE(built.error().find("the test root's libraries (ldd"), std::string::npos) << built.error();
    EXPECT_NE(built.error().find(c.says), std::string::npos) << built.error();
  }
}

// With the real ldd the root holds the loader its shell needs.
TEST(TestRoot, HoldsTheLoaderOfItsShell) {
  util::testing::TempDir dir;
  auto built = build_test_root(dir.path() / "root", mint_os_release(), current_release());
  ASSERT_TRUE(built) << built.error();
  bool loader = false;
  for (const auto& entry : fs::directory_iterator(dir.path() / "root" / "usr" / "lib64")) {
    loader = loader || entry.path().filename().string().starts_with("ld-linux");
  }
  EXPECT_TRUE(loader) << "no ld-linux* in usr/lib64";
}

}  // namespace
}  // namespace velk::testkit
