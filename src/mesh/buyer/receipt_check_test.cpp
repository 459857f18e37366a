/*
 * Runs check_receipt over one table of cases, each holding a reservation, two receipts, two byte
 * counts and the expected error, if there is one. The rows for the token limits set both prices to
 * 0, so the cost stays 0 and cannot hide a limit that fails. The last rows break two rules at once
 * and so pin down the order of the checks.
 */
#include "mesh/buyer/receipt_check.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>

namespace velk::mesh::buyer {
namespace {

// The third amount caps the cost: the row with 15 expects 15 where the prices alone would give 20.
Reservation reservation(std::int64_t price_in, std::int64_t price_out, std::int64_t tokens) {
  return Reservation{"r1", "b", "h", "m", price_in, price_out, tokens, 900};
}

// The default reservation matches the id that reservation() sets, so a row names another one only
// to break that rule.
Receipt receipt(std::uint32_t seq, std::uint64_t prompt, std::uint64_t answer, std::int64_t cost,
                std::string reservation = "r1") {
  return Receipt{std::move(reservation), "c1", seq, prompt, answer, cost, 0};
}

TEST(CheckReceipt, RulesInOrder) {
  // With counts and prices this large the products go far beyond 64 bits, yet the cost must still
  // come out as the cap: kMax passes and kMax - 1 fails.
  constexpr std::uint64_t kU = std::numeric_limits<std::uint64_t>::max();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const Reservation cheap = reservation(1'000'000, 2'000'000, 100);
  const Receipt zero = zero_receipt("r1");
  // By price this would cost 1000 + 200 = 1200, so the cap of 100 applies. One token less still
  // costs 100, which lets the rows with a falling total carry a correct cost.
  const Receipt second = receipt(1, 1000, 100, 100);
  struct Case {
    const char* name;
    Reservation reservation;
    Receipt previous;
    Receipt next;
    std::uint64_t answer_bytes;
    std::uint64_t chat_bytes;
    // Empty means the receipt must pass; otherwise the whole text has to match, numbers included.
    std::optional<std::string> error;
  };
  // Prices are per million tokens: (10 * 1'000'000 + 5 * 2'000'000) / 1'000'000 is 20. In the
  // rounding rows 999'999 / 1'000'000 is cut to 0, so a cost of 1 is refused.
  const Case cases[] = {
      {"first receipt", cheap, zero, receipt(1, 10, 5, 20), 100, 1000, std::nullopt},
      {"budget caps the cost", reservation(1'000'000, 2'000'000, 15), zero, receipt(1, 10, 5, 15), 100, 1000, std::nullopt},
      {"cost over the cap", reservation(1'000'000, 2'000'000, 15), zero, receipt(1, 10, 5, 20), 100, 1000,
       "receipt does not follow the price"},
      {"rounds toward zero", reservation(1, 1, 100), zero, receipt(1, 999'999, 0, 0), 0, 1'000'000, std::nullopt},
      {"rounded up", reservation(1, 1, 100), zero, receipt(1, 999'999, 0, 1), 0, 1'000'000,
       "receipt does not follow the price"},
      {"seq skipped", cheap, zero, receipt(2, 10, 5, 20), 100, 1000, "receipt out of order"},
      {"seq repeated", cheap, second, receipt(1, 1000, 100, 100), 100, 1000, "receipt out of order"},
      {"other reservation", cheap, zero, receipt(1, 10, 5, 20, "r2"), 100, 1000, "receipt out of order"},
      {"seq wraps in 32 bits", cheap, receipt(0xFFFFFFFFu, 0, 0, 0), receipt(0, 0, 0, 0), 0, 0, std::nullopt},
      {"answer total went down, cost right", cheap, second, receipt(2, 1000, 99, 100), 100, 1000,
       "receipt total went down"},
      {"prompt total went down", cheap, second, receipt(2, 999, 100, 100), 100, 1000, "receipt total went down"},
      {"133 answer tokens for 100 bytes", reservation(0, 0, 100), zero, receipt(1, 0, 133, 0), 100, 0,
       "133 answer tokens for 100 bytes"},
      {"132 answer tokens for 100 bytes", reservation(0, 0, 100), zero, receipt(1, 0, 132, 0), 100, 0, std::nullopt},
      {"3049 prompt tokens for 1000 bytes", reservation(0, 0, 100), zero, receipt(1, 3049, 0, 0), 0, 1000,
       "3049 prompt tokens for a 1000 byte chat"},
      {"3048 prompt tokens for 1000 bytes", reservation(0, 0, 100), zero, receipt(1, 3048, 0, 0), 0, 1000, std::nullopt},
      {"rise counted from the previous totals", reservation(0, 0, 100), receipt(1, 5000, 500, 0),
       receipt(2, 5000 + 2048, 500 + 32, 0), 0, 0, std::nullopt},
      {"byte counts at the top of the range", reservation(0, 0, 100), zero, receipt(1, kU, kU, 0), kU, kU, std::nullopt},
      {"products beyond 64 bits", reservation(kMax, kMax, kMax), zero, receipt(1, kU, kU, kMax), kU, kU, std::nullopt},
      {"products beyond 64 bits, wrong cost", reservation(kMax, kMax, kMax), zero, receipt(1, kU, kU, kMax - 1), kU,
       kU, "receipt does not follow the price"},
      {"order before totals", cheap, second, receipt(3, 0, 0, 0), 0, 0, "receipt out of order"},
      {"totals before price", cheap, second, receipt(2, 0, 0, 12345), 0, 0, "receipt total went down"},
      {"price before answer bytes", reservation(0, 0, 100), zero, receipt(1, 0, 1000, 1), 0, 0,
       "receipt does not follow the price"},
      {"answer bytes before chat bytes", reservation(0, 0, 100), zero, receipt(1, 99999, 1000, 0), 0, 0,
       "1000 answer tokens for 0 bytes"},
  };
  for (const Case& c : cases) {
    auto r = check_receipt(c.reservation, c.previous, c.next, c.answer_bytes, c.chat_bytes);
    if (c.error) {
      // ASSERT ends the test here, because error() must not be read from a result that succeeded.
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), *c.error) << c.name;
    } else {
      // The message is built only when the expectation fails, so error() is not touched on a pass.
      EXPECT_TRUE(r) << c.name << ": " << r.error();
    }
  }
}

}  // namespace
}  // namespace velk::mesh::buyer
