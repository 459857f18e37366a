/*
 * Checks the header for no epoch, for small ones and for the largest 64-bit value, then takes
 * check_epoch through a table of statuses and bodies. Rows with an empty error expect the response
 * back with its body unchanged.
 */
#include "sync/epoch.hpp"

#include <gtest/gtest.h>

namespace velk::sync {
namespace {

TEST(EpochHeader, OnlyAGrantedEpochTravels) {
  EXPECT_TRUE(epoch_header(0).empty());
  struct Case {
    std::uint64_t epoch;
    std::string text;
  } cases[] = {{1, "1"}, {7, "7"}, {18446744073709551615ull, "18446744073709551615"}};
  for (const auto& c : cases) {
    auto h = epoch_header(c.epoch);
    ASSERT_EQ(h.size(), 1u);
    EXPECT_EQ(h[0].name, "x-velk-epoch");
    EXPECT_EQ(h[0].value, c.text);
  }
}

TEST(CheckEpoch, TurnsRefusalsIntoTheirTexts) {
  // The umlaut is one character in two bytes, the 200th and 201st. A cut after 200 bytes would
  // split it, while a cut after 200 characters keeps both bytes and drops every b.
  const std::string long_body = std::string(199, 'a') + "\xc3\xa4" + std::string(100, 'b');
  struct Case {
    int status;
    std::string body;
    std::string error;  // empty: usable
  } cases[] = {
      {200, "{}", ""},
      {204, "", ""},
      {299, "x", ""},
      {409, R"({"error":"stale_epoch"})", "stale_epoch"},
      {409, "", "cloud_busy"},
      {409, "busy", "cloud_busy"},
      {500, "oops", "HTTP 500: oops"},
      {401, "", "HTTP 401: "},
      // 200 characters, not bytes: the umlaut is the 200th.
      {500, long_body, "HTTP 500: " + std::string(199, 'a') + "\xc3\xa4"},
      {300, "moved", "HTTP 300: moved"},
  };
  for (const auto& c : cases) {
    net::Response r;
    r.status = c.status;
    r.body = c.body;
    auto checked = check_epoch(r);
    if (c.error.empty()) {
      ASSERT_TRUE(checked) << c.status;
      EXPECT_EQ(checked->body, c.body);
    } else {
      ASSERT_FALSE(checked) << c.status;
      EXPECT_EQ(checked.error(), c.error);
    }
  }
}

}  // namespace
}  // namespace velk::sync
