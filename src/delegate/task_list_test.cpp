/*
 * Checks task_list with a table of inputs and their expected lists, then checks the cap on the
 * number of tasks separately.
 */
#include "delegate/task_list.hpp"

#include <gtest/gtest.h>

namespace velk::delegate {
namespace {

using Strings = std::vector<std::string>;

TEST(TaskList, CutsAndCleansTasks) {
  struct Case {
    std::string name, input;
    Strings tasks;
  };
  // Several cases fix the order of the steps: bullets go before numbers, so "- 1. Prices of A"
  // loses both, while "- * word" keeps its star because a blank ends the bullet run. In "7.\n" the
  // trimmed piece has no blank after the dot, so it falls to the length limit instead.
  std::vector<Case> cases = {
      {"pipes with numbers", "1. write the tests|||2. run them|||ab", {"write the tests", "run them"}},
      {"only the leading bullet run", "- * word\n*-\xE2\x80\xA2 task one", {"* word", "task one"}},
      {"decimal number kept", "12.5 kg flour\n7.\n", {"12.5 kg flour"}},
      {"lines with crlf", "  one task \r\n\r\n two tasks\r\n", {"one task", "two tasks"}},
      {"three characters are too short", "abc\n\xC3\xA4\xC3\xB6\xC3\xBC\xC3\x9F", {"\xC3\xA4\xC3\xB6\xC3\xBC\xC3\x9F"}},
      {"dot without digits before", "a. task here\n. lone dot", {"a. task here", "lone dot"}},
      {"numbered lines, a short bullet", "1. Prices of A\n2. Prices of B\n- ok", {"Prices of A", "Prices of B"}},
      {"a number after a bullet", "- 1. Prices of A\n\xE2\x80\xA2 2) Prices of B", {"Prices of A", "2) Prices of B"}},
      {"pipes win over lines", "abc ||| line one\nline two |||  ", {"line one\nline two"}},
      {"a number without its blank", "12. twelve\n3.no space", {"twelve", "3.no space"}},
  };
  for (const auto& c : cases) EXPECT_EQ(task_list(c.input), c.tasks) << c.name;

  // One line more than the limit: the list must keep the first twelve and drop "task 13".
  std::string thirteen;
  for (int i = 1; i <= 13; ++i) thirteen += "task " + std::to_string(i) + "\n";
  auto tasks = task_list(thirteen);
  ASSERT_EQ(tasks.size(), 12u);
  EXPECT_EQ(tasks.back(), "task 12");
}

}  // namespace
}  // namespace velk::delegate
