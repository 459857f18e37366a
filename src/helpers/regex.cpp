/*
 * Compiles PCRE2 patterns and runs them over byte strings under a match limit. The compiled
 * pattern sits behind a shared pointer, so copies of a Regex use the same one and the last copy
 * frees it. find_all allocates its working blocks for each call and returns views into the
 * subject, which must outlive the matches. search keeps its blocks per thread and answers only yes
 * or no.
 */
#include "helpers/regex.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <fmt/format.h>

namespace velk::helpers {

namespace {
// Enough for every pattern here on large pages; a runaway pattern stops instead of hanging.
constexpr std::uint32_t kMatchLimit = 10'000'000;
}

struct Regex::Code {
  pcre2_code* code = nullptr;
  ~Code() { pcre2_code_free(code); }
};

std::expected<Regex, std::string> Regex::compile(std::string_view pattern) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  auto* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                             PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &error, &offset, nullptr);
  if (code == nullptr) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(error, message, sizeof message);
    return std::unexpected(fmt::format("bad pattern at offset {}: {}", offset,
                                       reinterpret_cast<const char*>(message)));
  }
  // The result is not checked because pcre2_match falls back to the interpreter when there is no
  // JIT code.
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  auto holder = std::make_shared<Code>();
  holder->code = code;
  return Regex(std::move(holder));
}

std::expected<std::vector<Regex::Match>, std::string> Regex::find_all(std::string_view subject) const {
  std::vector<Match> found;
  auto* data = pcre2_match_data_create_from_pattern(code_->code, nullptr);
  auto* context = pcre2_match_context_create(nullptr);
  if (data == nullptr || context == nullptr) {
    // Both free functions accept null, so whichever block was created is released.
    pcre2_match_data_free(data);
    pcre2_match_context_free(context);
    return std::unexpected(std::string("out of memory"));
  }
  pcre2_set_match_limit(context, kMatchLimit);
  std::size_t at = 0;
  std::optional<std::string> failure;
  // The end itself is a valid start, so x* on "ab" gives empty matches at 0, 1 and 2.
  while (at <= subject.size()) {
    int rc = pcre2_match(code_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), at,
                         0, data, context);
    if (rc == PCRE2_ERROR_NOMATCH) break;
    if (rc < 0) {
      // Kept until after the loop so that both blocks are freed; matches found so far are then
      // discarded.
      failure = fmt::format("pattern match failed ({})", rc);
      break;
    }
    auto* ov = pcre2_get_ovector_pointer(data);
    Match m;
    m.start = ov[0];
    m.end = ov[1];
    if (rc >= 2 && ov[2] != PCRE2_UNSET) m.group1 = subject.substr(ov[2], ov[3] - ov[2]);
    std::uint32_t group_count = 0;
    pcre2_pattern_info(code_->code, PCRE2_INFO_CAPTURECOUNT, &group_count);
    m.groups.resize(group_count);
    // rc is the highest group that took part plus one. For (a)|(b) on "a" it is 2, so groups[1] is
    // left empty.
    for (std::uint32_t g = 1; g <= group_count && static_cast<int>(g) < rc; ++g) {
      if (ov[2 * g] != PCRE2_UNSET) m.groups[g - 1] = subject.substr(ov[2 * g], ov[2 * g + 1] - ov[2 * g]);
    }
    found.push_back(m);
    if (m.end > m.start) {
      at = m.end;
    } else {  // an empty match: step over one character
      if (m.end >= subject.size()) break;
      // Continuation bytes are skipped too, so the next match starts on a whole character: from 0
      // before a two-byte character, at goes to 1 and then 2.
      at = m.end + 1;
      while (at < subject.size() && (static_cast<unsigned char>(subject[at]) & 0xC0) == 0x80) ++at;
    }
  }
  pcre2_match_data_free(data);
  pcre2_match_context_free(context);
  if (failure) return std::unexpected(*failure);
  return found;
}

bool Regex::search(std::string_view subject) const {
  // One match-data block per thread, grown to the largest pattern seen.
  thread_local pcre2_match_data* data = pcre2_match_data_create(32, nullptr);
  thread_local pcre2_match_context* context = [] {
    auto* c = pcre2_match_context_create(nullptr);
    pcre2_set_match_limit(c, kMatchLimit);
    return c;
  }();
  if (data == nullptr || context == nullptr) return false;
  int rc = pcre2_match(code_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, 0, data, context);
  // 0 is also a match: it means the block had too few pairs for the pattern's groups, which are
  // not read here.
  return rc >= 0;
}

}  // namespace velk::helpers
