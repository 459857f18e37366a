#include "platform/opener.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace velk::platform {
namespace {
namespace fs = std::filesystem;

TEST(Opener, ChecksTargets) {
  struct Case {
    std::string target;
    bool accepted;
  };
  const Case cases[] = {
      {"https://example.org/a?b=c", true},
      {"HTTP://example.org", true},
      {"mailto:someone@example.org", true},
      {"velk://open/chat?id=1", true},
      {"/", true},
      {"/does/not/exist/velk-xyz", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"ftp://example.org", false},
      {"https:example.org", false},
      {"https://", false},
      {"mailto:", false},
      {"-e", false},
      {"--help", false},
      {"relative/path", false},
      {"", false},
      {"https://example.org/\nrm", false},
      {"https://example.org/ x", false},
      {std::string("https://example.org/\0x", 22), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto result = check_open_target(c.target);
    EXPECT_EQ(result.has_value(), c.accepted);
    if (result) {
      EXPECT_EQ(*result, c.target);
    } else {
      EXPECT_EQ(result.error(), "unsupported_target");
    }
  }
}

TEST(Opener, HandsTheTargetOverAsOneArgument) {
  std::string tmpl = (fs::temp_directory_path() / "velk-opener-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  fs::path root = tmpl;
  fs::path script = root / "fake-open";
  fs::path record = root / "record";
  {
    std::ofstream out(script);
    out << "#!/bin/sh\nfor a in \"$@\"; do printf '<%s>' \"$a\"; done > '" << (root / "partial").string()
        << "'\nmv '" << (root / "partial").string() << "' '" << record.string() << "'\n";
  }
  fs::permissions(script, fs::perms::owner_all);
  std::string target = "https://example.org/a b$(touch x);`id`";  // blank refused
  EXPECT_FALSE(open_external(target, {script.string()}).has_value());
  target = "https://example.org/$(touch%20x);`id`&q='1'";
  ASSERT_TRUE(open_external(target, {script.string()}).has_value());
  // The opener runs detached; wait for its record with a deadline.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!fs::exists(record) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::ifstream in(record);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "<" + target + ">");
  EXPECT_FALSE(fs::exists(root / "x"));
  EXPECT_EQ(open_external("https://example.org", {(root / "missing-opener").string()}).error(), "not_found");
  fs::remove_all(root);
}

}  // namespace
}  // namespace velk::platform
