/*
 * Pins the fallback order of attachment names and the trimming of pipe fields.
 */
#include "connectors/fields.hpp"

#include <gtest/gtest.h>

namespace velk::connectors {
namespace {

TEST(AttachmentNames, FallBackInOrder) {
  // The first part has both names, so it shows which one wins; the last two show that the fallback
  // name is not numbered.
  std::vector<connectors::AttachmentPart> parts = {
      {"report.pdf", "other.pdf"}, {std::nullopt, "pic.png"}, {std::nullopt, std::nullopt}, {std::nullopt, std::nullopt}};
  EXPECT_EQ(connectors::attachment_names(parts),
            (std::vector<std::string>{"report.pdf", "pic.png", "attachment", "attachment"}));
}

TEST(PipeFields, TrimmedEmptyPartsKept) {
  EXPECT_EQ(connectors::pipe_fields(" to@x | subject || body "),
            (std::vector<std::string_view>{"to@x", "subject", "", "body"}));
}

}  // namespace
}  // namespace velk::connectors
