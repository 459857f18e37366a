#pragma once
// Cleaning texts for reports that leave the machine (crash and problem reports, diagnosis
// archives).
#include <string>
#include <string_view>

namespace velk::util {

// In this order: the user's home folder path (at least 4 characters; written with "/" and with
// "\") becomes "~"; the values of USERNAME and USER (at least 3 characters) become "<user>"; the
// key shapes of the model providers and GitHub's tokens become "***"; the value after "bearer"
// and white space, or after "token", "key" or "password" and "=" or ":" (any letter case), up to
// the next white space, quote, "," or ";" becomes "***" with the label kept; every run of 40 or more
// letters, digits, "_" or "-" becomes "***".
std::string redact_user(std::string_view text);

// Every e-mail address (local part of letters, digits and "._%+-", "@", a domain of letters,
// digits, "." and "-" ending in "." and at least two letters) becomes "<email>".
std::string redact_emails(std::string_view text);

// Whether a typed text looks like a secret: a key shape, a labelled value ("token=…"), a long
// random run, or a single password-like word (letters with digits and a capital or a symbol,
// 8 to 128 bytes, no blank, "/" or "@"). Such texts are shown and logged as a mask.
bool looks_secret(std::string_view text);

}  // namespace velk::util
