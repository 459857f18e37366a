#pragma once
#include <cstddef>

namespace velk::llm_client::detail {

struct TextRow {
  const char* key;
  const char* texts[6];  // de, en, es, fr, it, zh
};
extern const TextRow kTextRows[];
extern const std::size_t kTextRowCount;
// The texts of the paid and free routes, the rate gate and routing.
extern const TextRow kRoutingTextRows[];
extern const std::size_t kRoutingTextRowCount;

}  // namespace velk::llm_client::detail
