#pragma once
// Cleaning texts for reports that leave the machine (diagnosis archives, error reports).
#include <string>
#include <string_view>

namespace velk::util {

// The user's home folder path (at least 4 characters; with "/" or "\" as separator) becomes "~";
// the values of USERNAME and USER (at least 3 characters) become "<user>"; key shapes of the
// model providers become "***"; the value after "bearer", "token=", "token:", "key=", "key:",
// "password=" or "password:" (any letter case) becomes "***" with the label kept; every run of 40
// or more letters, digits, "_" or "-" becomes "***".
std::string redact_user(std::string_view text);

// Whether a typed text looks like a secret: a key shape, a labelled value ("token=…"), a long
// random run, or a single password-like word (letters with digits and a capital or a symbol,
// 8 to 128 bytes, no blank, "/" or "@"). Such texts are shown and logged as a mask.
bool looks_secret(std::string_view text);

}  // namespace velk::util
