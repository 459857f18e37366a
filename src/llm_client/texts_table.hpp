#pragma once
#include <cstddef>

namespace velk::llm_client::detail {

struct TextRow {
  const char* key;
  const char* texts[6];  // de, en, es, fr, it, zh
};
extern const TextRow kTextRows[];
extern const std::size_t kTextRowCount;

}  // namespace velk::llm_client::detail
