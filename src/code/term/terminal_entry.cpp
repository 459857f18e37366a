#include "code/term/terminal_entry.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

namespace velk::code::term {

nlohmann::ordered_json terminal_entry(const Terminal& terminal) {
  return {{"id", terminal.id}, {"root", terminal.root}};
}

}  // namespace velk::code::term
