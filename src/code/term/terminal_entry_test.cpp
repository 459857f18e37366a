/*
 * Compares the dumped text instead of the object, which fixes the key order too.
 */
#include "code/term/terminal_entry.hpp"

#include <gtest/gtest.h>

namespace velk::code::term {
namespace {

TEST(TerminalEntry, IdAndRoot) {
  EXPECT_EQ(terminal_entry("t1", "/home/velk/p").dump(), R"({"id":"t1","root":"/home/velk/p"})");
}

}  // namespace
}  // namespace velk::code::term
