/*
 * Counts the tokens of the given texts and turns the counts into upper bounds with some headroom.
 * A text that cannot be encoded counts as kMax, and the saturating steps carry that value through
 * to the bound, so it refuses nothing instead of wrapping to a small number.
 */
#include "mesh/buyer/token_estimate.hpp"

#include <cmath>
#include <limits>

#include "util/tasks.hpp"

namespace velk::mesh::tokens {

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Comparing with kMax - b avoids the very overflow being tested for, since that subtraction cannot
// wrap.
std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) { return a > kMax - b ? kMax : a + b; }

// The test for 0 comes first because the next one divides by a.
std::uint64_t mul_sat(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > kMax / a) return kMax;
  return a * b;
}

}  // namespace

std::uint64_t count_tokens(const tokenizer::Tokenizer& tokenizer, std::string_view text) {
  if (text.empty()) return 0;
  auto ids = tokenizer.encode(text, false);
  if (!ids) return kMax;
  return ids->size();
}

std::uint64_t scaled_bound(std::uint64_t count) {
  // Doubles hold every whole number only up to 2^53, so larger counts may be rounded before they
  // are scaled.
  double product = std::ceil(static_cast<double>(count) * 1.03);
  // 2^64 is the first double that no longer fits; everything from there on saturates.
  if (!(product >= 0.0)) return 0;
  // This has to come before the cast, as converting a double outside the target's range is
  // undefined.
  if (product >= 18446744073709551616.0) return kMax;
  return static_cast<std::uint64_t>(product);
}

TokenBounds estimate_tokens(std::shared_ptr<const tokenizer::Tokenizer> tokenizer, std::string answer,
                            std::string reasoning, std::optional<std::string> prompt,
                            std::uint64_t message_count) {
  TokenBounds bounds;
  std::uint64_t a = count_tokens(*tokenizer, answer);
  std::uint64_t b = count_tokens(*tokenizer, reasoning);
  // The texts are summed before scaling, so rounding up happens once: 60 and 40 tokens give 103,
  // then 119.
  bounds.answer = add_sat(scaled_bound(add_sat(a, b)), 16);
  if (prompt) {
    std::uint64_t p = count_tokens(*tokenizer, *prompt);
    // For 1000 tokens in 4 messages this is 1030 + 32 + 64 = 1126.
    bounds.prompt = add_sat(add_sat(scaled_bound(p), mul_sat(8, message_count)), 64);
  }
  return bounds;
}

std::future<TokenBounds> start_estimate_tokens(std::shared_ptr<const tokenizer::Tokenizer> tokenizer,
                                               std::string answer, std::string reasoning,
                                               std::optional<std::string> prompt, std::uint64_t message_count) {
  // The lambda is mutable so that the captured texts can be moved on; const captures would be
  // copied.
  return util::run_blocking("token estimate", [tokenizer = std::move(tokenizer), answer = std::move(answer),
                                               reasoning = std::move(reasoning), prompt = std::move(prompt),
                                               message_count]() mutable {
    return estimate_tokens(std::move(tokenizer), std::move(answer), std::move(reasoning), std::move(prompt),
                           message_count);
  });
}

}  // namespace velk::mesh::tokens
