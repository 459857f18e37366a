#pragma once
// The listing entry of one open terminal.
#include <cstdint>
#include <deque>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velk::code::term {

struct Terminal {
  std::string id;
  std::string root;
};
// {"id": <id>, "root": <root>}
nlohmann::ordered_json terminal_entry(const Terminal& terminal);

}  // namespace velk::code::term
