#pragma once
// The compute-mesh buyer's upper bounds for the token counts a host may claim in a receipt.
// Runs processor-bound encoding; the buyer starts it on the blocking pool (util::run_blocking)
// and awaits it.
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tokenizer/tokenizer.hpp"

namespace velk::mesh::tokens {

struct TokenBounds {
  std::uint64_t answer = 0;
  std::optional<std::uint64_t> prompt;  // present exactly when a prompt text was given
};

// Tokens of `text` without the post-processor's special tokens; 0 for an empty text (the
// tokenizer is not consulted); UINT64_MAX when the text cannot be encoded.
std::uint64_t count_tokens(const tokenizer::Tokenizer& tokenizer, std::string_view text);

// ceil(count * 1.03) in double arithmetic, converted back with saturation.
std::uint64_t scaled_bound(std::uint64_t count);

// answer = ceil((tokens(answer) + tokens(reasoning)) * 1.03) + 16;
// prompt = ceil(tokens(prompt) * 1.03) + 8 * messages + 64; all sums saturate at UINT64_MAX.
// Never fails. The shared handle keeps the tokenizer alive for the count.
TokenBounds estimate_tokens(std::shared_ptr<const tokenizer::Tokenizer> tokenizer, std::string answer,
                            std::string reasoning, std::optional<std::string> prompt,
                            std::uint64_t message_count);

// The same estimate as blocking work on the shared pool; the buyer awaits the future. The task
// owns the texts and one reference to the tokenizer until it has counted.
std::future<TokenBounds> start_estimate_tokens(std::shared_ptr<const tokenizer::Tokenizer> tokenizer,
                                               std::string answer, std::string reasoning,
                                               std::optional<std::string> prompt, std::uint64_t message_count);

}  // namespace velk::mesh::tokens
