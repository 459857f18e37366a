/*
 * Checks claims_attr with a small normaliser of its own, so the splitting and joining are tested
 * apart from the real one.
 */
#include "code/exec/claims.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace velk::code::exec {
namespace {

using Views = std::vector<std::string_view>;

using Strings = std::vector<std::string>;

TEST(ClaimsAttr, NormalisesClaimedPaths) {
  // Stands in for the code agent's normaliser: "~" to the home folder, trailing "/" removed.
  code::exec::NormalizePath normalize = [](std::string_view p) {
    std::string s(p);
    if (s.starts_with("~")) s = "/home/velk" + s.substr(1);
    while (s.size() > 1 && s.ends_with('/')) s.pop_back();
    return s;
  };
  // Covers spaces around pieces, an empty piece between two commas, and the three path forms:
  // relative, home and absolute.
  EXPECT_EQ(code::exec::claims_attr(" ./src/a.cpp , ~/notes/,, /etc/x", "/home/velk/proj", normalize),
            (Strings{"/home/velk/proj/src/a.cpp", "/home/velk/notes", "/etc/x"}));
  // Both pieces end up as the same path and both stay.
  EXPECT_EQ(code::exec::claims_attr("././b,b", "/s", normalize), (Strings{"/s/b", "/s/b"}));
  EXPECT_EQ(code::exec::claims_attr(std::nullopt, "/s", normalize), Strings{});
  EXPECT_EQ(code::exec::claims_attr(" , ", "/s", normalize), Strings{});
}

}  // namespace
}  // namespace velk::code::exec
