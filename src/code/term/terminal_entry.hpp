#pragma once
// The listing entry of one open terminal.
#include <nlohmann/json.hpp>
#include <string_view>

namespace velk::code::term {

// {"id": <id>, "root": <root>}
nlohmann::ordered_json terminal_entry(std::string_view id, std::string_view root);

}  // namespace velk::code::term
