#include "webfetch/webfetch.hpp"

#include <gtest/gtest.h>

namespace velk::webfetch {
namespace {

TEST(HtmlToText, Placeholder) { EXPECT_EQ(html_to_text("<p>a</p>"), "a"); }

}  // namespace
}  // namespace velk::webfetch
