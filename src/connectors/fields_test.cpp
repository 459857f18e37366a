#include "connectors/fields.hpp"

#include <gtest/gtest.h>

#include "helpers/regex.hpp"

namespace velk::connectors {
namespace {

TEST(AttachmentNames, FallBackInOrder) {
  std::vector<connectors::AttachmentPart> parts = {
      {"report.pdf", "other.pdf"}, {std::nullopt, "pic.png"}, {std::nullopt, std::nullopt}, {std::nullopt, std::nullopt}};
  EXPECT_EQ(connectors::attachment_names(parts),
            (std::vector<std::string>{"report.pdf", "pic.png", "attachment", "attachment"}));
}

TEST(FieldSplitters, PipeCommaAndNumbers) {
  EXPECT_EQ(connectors::pipe_fields(" to@x | subject || body "),
            (std::vector<std::string_view>{"to@x", "subject", "", "body"}));
  EXPECT_EQ(settings::comma_items("a,,b"), (std::vector<std::string_view>{"a", "", "b"}));
  EXPECT_EQ(settings::comma_items(" a "), (std::vector<std::string_view>{" a "}));

  std::vector<std::pair<std::string, std::vector<std::int64_t>>> cases = {
      {"3\t1", {3, 1}},
      {"3 x", {3, 0}},
      {"+7 -8 99999999999999999999 -9223372036854775808", {7, -8, 0, INT64_MIN}},
      {"+-5 1.5 ", {0, 0}},
      {"", {}},
  };
  for (const auto& [text, nums] : cases) EXPECT_EQ(code::git::numbers(text), nums) << text;
}

}  // namespace
}  // namespace velk::connectors
