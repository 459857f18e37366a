#pragma once
// The singular and plural forms of the core's counted texts ("1 sandbox process", "3 sandbox
// processes"), by each interface language's own rules.
#include <cstdint>

#include "i18n/i18n.hpp"

namespace velk::i18n {

// Whether a count of `n` takes the language's singular ("one") form, by its plural rules for whole
// numbers: 1 in German, English, Spanish and Italian, 0 and 1 in French; Chinese writes every
// count alike (its only form is "other").
bool plural_one(std::uint64_t n, Lang lang);

}  // namespace velk::i18n
