#include "code/agent/lists.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

namespace velk::code::agent {
namespace {

namespace fs = std::filesystem;

using Strings = std::vector<std::string>;

// A fresh folder under the system's temporary folder, removed at the end of the test.
class TempDir {
 public:
  TempDir() {
    path_ = fs::temp_directory_path() /
            ("velk_helpers_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

TEST(FlattenLists, CopiesAllTexts) {
  struct Record {
    Strings paths;
  };
  std::vector<Record> records = {{{"a", "b"}}, {{}}, {{"c"}}};
  EXPECT_EQ(code::agent::flatten_lists(records, [](const Record& r) -> const Strings& { return r.paths; }),
            (Strings{"a", "b", "c"}));
}

}  // namespace
}  // namespace velk::code::agent
