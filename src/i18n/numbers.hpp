#pragma once
// Numbers and sizes in the core's own texts, written as the interface language writes them.
#include <cstdint>
#include <string>

#include "i18n/i18n.hpp"

namespace velk::i18n {

// A number with `decimals` decimals as the language writes it: a decimal comma in German, Spanish,
// French and Italian ("4,0"), a point in English and Chinese ("4.0"); no digit grouping.
std::string decimal_text(double value, int decimals, Lang lang);

// A size in bytes as the core's own texts show it to the user: from 1,048,576 bytes in MB with one
// decimal, from 1024 in KB with one decimal, else the bytes and " B" ("4,0 MB" in German).
std::string size_text(std::uint64_t bytes, Lang lang);

}  // namespace velk::i18n
