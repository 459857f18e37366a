/*
 * Writes a file, reads it back through `read_text`, and also tries paths that give no bytes and a
 * live /proc file.
 */
#include "runtime/read_text.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "util/test_tempdir.hpp"

namespace velk::runtime {
namespace {

TEST(ReadText, WholeBytesOrNothing) {
  util::testing::TempDir dir;
  // The length is passed because the embedded NUL would end the string early: 24 characters are
  // written out, and the literal's own terminator is the 25th.
  const std::string bytes("root:100000:65536\r\n\0tail", 25);
  std::ofstream(dir.path() / "subuid", std::ios::binary) << bytes;
  struct Case {
    std::filesystem::path path;
    std::string text;
    const char* why;
  };
  for (const auto& c : {Case{dir.path() / "subuid", bytes, "bytes as they are, NUL and CR kept"},
                        Case{dir.path() / "missing", "", "a file that is not there"},
                        // Opens, then fails its read as a /proc file of an ended process does.
                        Case{dir.path(), "", "a folder"}}) {
    EXPECT_EQ(read_text(c.path), c.text) << c.why;
  }
}

TEST(ReadText, KernelFilesOfSizeZeroAreReadToTheirEnd) {
  // /proc files report size 0, so a reader trusting the size would return nothing here.
  const std::string status = read_text("/proc/self/status");
  EXPECT_NE(status.find("\nPid:\t"), std::string::npos) << status;
  EXPECT_EQ(status.back(), '\n');
}

}  // namespace
}  // namespace velk::runtime
