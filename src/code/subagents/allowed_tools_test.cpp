/*
 * Checks the filter's counts and order against its twenty names, with "task" missing whether or
 * not the caller lists it.
 */
#include "code/subagents/allowed_tools.hpp"

#include <gtest/gtest.h>

namespace velk::code::subagents {
namespace {

using nlohmann::json;

using Strings = std::vector<std::string>;

TEST(AllowedTools, NeverTheTaskTool) {
  auto without_bash_write = code::subagents::allowed_tools({"bash", "write"});
  // Twenty names less bash, write and the ever-missing task.
  EXPECT_EQ(without_bash_write.size(), 17u);
  for (auto t : without_bash_write) EXPECT_TRUE(t != "bash" && t != "write" && t != "task") << t;
  auto only_task = code::subagents::allowed_tools({"task"});
  EXPECT_EQ(only_task.size(), 19u);
  EXPECT_EQ(only_task.front(), "read");
  EXPECT_EQ(only_task.back(), "done");
  EXPECT_EQ(code::subagents::allowed_tools({}), only_task);
}

}  // namespace
}  // namespace velk::code::subagents
