/*
 * Checks the exact layout of the record file, that it reads back equal, and which texts are
 * refused as records.
 */
#include "skills/package.hpp"

#include <gtest/gtest.h>

namespace velk::skills {
namespace {

TEST(Package, FileFormRoundTrip) {
  PackageInfo p;
  p.version = "1.0";
  p.digest = "d";
  p.domains = {"example.com"};
  std::string text = package_to_json(p);
  EXPECT_NE(text.find("\n  \"permissions\": [],\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\"domains\": [\n    \"example.com\"\n  ]"), std::string::npos) << text;
  EXPECT_FALSE(text.ends_with("\n"));
  EXPECT_EQ(parse_package(text), p);
  // Missing keys keep their defaults, but a value of the wrong type rejects the whole record.
  EXPECT_EQ(parse_package(R"({"digest": "x"})")->reviewed, false);
  EXPECT_FALSE(parse_package(R"({"reviewed": "yes"})"));
  EXPECT_FALSE(parse_package("[]"));
}

}  // namespace
}  // namespace velk::skills
