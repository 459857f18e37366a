/*
 * Runs the command-line reader over a table of argument lists and compares the log text for a
 * later start's request with fixed strings, calling both functions directly so that no instance is
 * claimed.
 */
#include "app/entry.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velk::app {
namespace {

TEST(Arguments, TakesDeepLinksAfterTheProgramPath) {
  struct Case {
    std::vector<const char*> argv;
    std::vector<std::string> links;
    bool headless;
    bool list_programs = false;
  };
  const Case cases[] = {
      {{"velk://program-path"}, {}, false},
      {{"/usr/bin/velk", "velk://"}, {"velk://"}, false},
      {{"/usr/bin/velk", "velk://open/chat?id=1&x=2"}, {"velk://open/chat?id=1&x=2"}, false},
      {{"/usr/bin/velk", "velk:/x", "VELK://x", " velk://x", "velk:/", "velkx://"}, {}, false},
      {{"/usr/bin/velk", "velk://a", "--headless", "other", "velk://b "}, {"velk://a", "velk://b "}, true},
      {{"/usr/bin/velk", "--autostart"}, {}, false},
      {{"/usr/bin/velk", "--outside-programs"}, {}, false, true},
      {{"--outside-programs"}, {}, false, false},
  };
  for (const auto& c : cases) {
    // Names the failing row, since all rows share the same expectations below.
    SCOPED_TRACE(c.argv.size() > 1 ? c.argv[1] : c.argv[0]);
    Arguments parsed = parse_arguments(static_cast<int>(c.argv.size()), c.argv.data());
    EXPECT_EQ(parsed.links, c.links);
    EXPECT_EQ(parsed.headless, c.headless);
    EXPECT_EQ(parsed.list_programs, c.list_programs);
  }
}

TEST(Arguments, DescribesRequestsCountingOnlyValidLinks) {
  EXPECT_EQ(describe_activation({true, {}}), "Anfrage eines späteren Starts: zeigen=ja, 0 Link(s)");
  // Two of four count: the http address and the link with an inner line break drop out, trailing
  // blanks do not disqualify.
  EXPECT_EQ(describe_activation({false, {"velk://a", "http://b", "velk://c\nx", "velk://d  "}}),
            "Anfrage eines späteren Starts: zeigen=nein, 2 Link(s)");
}

}  // namespace
}  // namespace velk::app
