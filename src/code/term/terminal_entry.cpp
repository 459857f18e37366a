/*
 * Builds the entry as an ordered object, keeping "id" before "root".
 */
#include "code/term/terminal_entry.hpp"

namespace velk::code::term {

nlohmann::ordered_json terminal_entry(std::string_view id, std::string_view root) {
  return {{"id", id}, {"root", root}};
}

}  // namespace velk::code::term
