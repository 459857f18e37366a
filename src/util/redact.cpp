/*
 * Replaces personal and secret parts of a text with placeholders. redact_user first swaps the home
 * folder and the user names found in the environment, then hands the string through three passes,
 * for known key prefixes, labelled values and long unbroken runs, each scanning left to right and
 * rebuilding the string. looks_secret reuses that whole chain and takes a newly appearing "***" as
 * its first sign, so the mask text must stay the same in the passes and in that check.
 * redact_emails stands apart and is not called by redact_user.
 */
#include "util/redact.hpp"

#include "util/ascii.hpp"

#include <array>
#include <cctype>
#include <cstdlib>

namespace velk::util {
namespace {

bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool word_char(char c) { return ascii_alnum(c) || c == '_' || c == '-'; }
bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Byte length of the Unicode white-space character at `i`, 0 when there is none.
std::size_t space_at(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (c == 0xC2 && i + 1 < s.size() && (b(i + 1) == 0x85 || b(i + 1) == 0xA0)) return 2;
  if (i + 2 >= s.size()) return 0;
  // White space of three bytes begins with E1, E2 or E3 only; other lead bytes give 0, which
  // matches nothing below. E2 80 AF, for example, becomes 0x2000 | 0 | 0x2F = 0x202F.
  const unsigned cp = (c == 0xE1 || c == 0xE2 || c == 0xE3) ? ((c & 0x0Fu) << 12) | ((b(i + 1) & 0x3Fu) << 6) | (b(i + 2) & 0x3Fu) : 0;
  const bool continuation = (b(i + 1) & 0xC0) == 0x80 && (b(i + 2) & 0xC0) == 0x80;
  if (!continuation) return 0;
  if (cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
      cp == 0x205F || cp == 0x3000)
    return 3;
  return 0;
}

// A word begins at `i`: the character before it is no ASCII letter, digit or "_". (Bytes of other
// scripts count as a boundary, which only ever masks more.)
bool word_start(std::string_view s, std::size_t i) {
  if (i == 0) return true;
  // In "task-12345678" the "sk-" follows an "a" and is left alone. A dash is a boundary here,
  // although word_char counts it as part of a run.
  char c = s[i - 1];
  return !(ascii_alnum(c) || c == '_');
}

enum class KeyChars { alnum, alnum_dash_underscore, alnum_underscore };

// at_least counts the characters after the prefix, and chars says which characters extend the key.
struct KeyShape {
  std::string_view prefix;
  std::size_t at_least;
  KeyChars chars;
};

// The providers' published key prefixes and GitHub's token prefixes.
constexpr std::array<KeyShape, 11> kKeyShapes = {{
    {"sk-", 8, KeyChars::alnum_dash_underscore},          // OpenAI-style secret keys
    {"AIza", 20, KeyChars::alnum_dash_underscore},        // Google API keys
    {"xai-", 10, KeyChars::alnum},                        // xAI
    {"gsk_", 10, KeyChars::alnum},                        // Groq
    {"ghp_", 20, KeyChars::alnum},                        // GitHub personal,
    {"gho_", 20, KeyChars::alnum},                        //   OAuth,
    {"ghu_", 20, KeyChars::alnum},                        //   user-to-server,
    {"ghs_", 20, KeyChars::alnum},                        //   server-to-server
    {"ghr_", 20, KeyChars::alnum},                        //   and refresh tokens
    {"github_pat_", 20, KeyChars::alnum_underscore},      // GitHub fine-grained tokens
    {"csk-", 10, KeyChars::alnum},                        // Cerebras
}};

bool key_char(char c, KeyChars kind) {
  switch (kind) {
    case KeyChars::alnum: return ascii_alnum(c);
    case KeyChars::alnum_dash_underscore: return ascii_alnum(c) || c == '-' || c == '_';
    case KeyChars::alnum_underscore: return ascii_alnum(c) || c == '_';
  }
  return false;
}

void redact_keys(std::string& s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    bool replaced = false;
    if (word_start(s, i)) {
      for (const KeyShape& shape : kKeyShapes) {
        if (s.compare(i, shape.prefix.size(), shape.prefix) != 0) continue;
        std::size_t end = i + shape.prefix.size();
        while (end < s.size() && key_char(s[end], shape.chars)) ++end;
        // "sk-abcd1234" has 8 characters after its prefix and is masked whole; with 7 it is copied
        // unchanged and left to the later passes.
        if (end - i - shape.prefix.size() >= shape.at_least) {
          out += "***";
          i = end;
          replaced = true;
          break;
        }
      }
    }
    if (!replaced) out.push_back(s[i++]);
  }
  s = std::move(out);
}

bool label_at(std::string_view s, std::size_t i, std::string_view word) {
  // Needs i <= s.size(), or the subtraction would wrap. `word` must be lower case, since only the
  // text is lowered.
  if (s.size() - i < word.size()) return false;
  for (std::size_t k = 0; k < word.size(); ++k) {
    if (std::tolower(static_cast<unsigned char>(s[i + k])) != word[k]) return false;
  }
  return true;
}

// The end of "bearer<space>+", "token[=:]<space>*", "key[=:]<space>*" or "password[=:]<space>*"
// at `i`, or 0 when no label begins there.
std::size_t label_end(std::string_view s, std::size_t i) {
  if (label_at(s, i, "bearer")) {
    std::size_t j = i + 6, n = 0;
    while (j < s.size() && (n = space_at(s, j)) > 0) j += n;
    return j > i + 6 ? j : 0;
  }
  // No word boundary is asked for, so "api_key=abc" is caught at its "key". The separator must
  // follow directly: "tokens=5" is no label. A label's end is never 0, which leaves 0 free to mean
  // none.
  for (std::string_view word : {std::string_view("token"), std::string_view("key"), std::string_view("password")}) {
    if (!label_at(s, i, word)) continue;
    std::size_t j = i + word.size();
    if (j >= s.size() || (s[j] != '=' && s[j] != ':')) continue;
    ++j;
    std::size_t n = 0;
    while (j < s.size() && (n = space_at(s, j)) > 0) j += n;
    return j;
  }
  return 0;
}

void redact_labels(std::string& s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t value = label_end(s, i);
    // A quoted value ("key='…'") is masked inside its quotes; a quote ends the value too, so a
    // labelled value inside JSON or a quoted text keeps its closing quote.
    std::size_t start = value;
    if (value != 0 && start < s.size() && (s[start] == '"' || s[start] == '\'')) ++start;
    std::size_t end = start;
    while (value != 0 && end < s.size() && s[end] != ',' && s[end] != ';' && s[end] != '"' && s[end] != '\'' &&
           space_at(s, end) == 0) {
      ++end;
    }
    // With no label, or a label with nothing after it, one byte is copied and the search goes on
    // at the next.
    if (value == 0 || end == start) {
      out.push_back(s[i++]);
      continue;
    }
    // Label, spaces and opening quote are kept. For key='abc' the value begins at 4, start is 5
    // and end is 8, giving key='***'.
    out.append(s, i, start - i);
    out += "***";
    i = end;
  }
  s = std::move(out);
}

void redact_long_runs(std::string& s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    if (!word_char(s[i])) {
      out.push_back(s[i++]);
      continue;
    }
    std::size_t end = i;
    while (end < s.size() && word_char(s[end])) ++end;
    // The run is measured whole, dashes included: a 40-digit hex hash is masked, while a
    // 36-character UUID stays readable.
    if (end - i >= 40) {
      out += "***";
    } else {
      out.append(s, i, end - i);
    }
    i = end;
  }
  s = std::move(out);
}

bool email_local_char(char c) { return ascii_alnum(c) || c == '.' || c == '_' || c == '%' || c == '+' || c == '-'; }
bool email_domain_char(char c) { return ascii_alnum(c) || c == '.' || c == '-'; }

}  // namespace

std::string redact_user(std::string_view text) {
  std::string s(text);
  // A very short home such as "/" would turn every slash in the text into "~". The length is
  // tested again after trimming, because "/a//" passes here but shrinks to "/a".
  if (const char* home = std::getenv("HOME"); home && std::string_view(home).size() >= 4) {
    std::string slashes(home);
    while (slashes.size() > 1 && slashes.back() == '/') slashes.pop_back();
    std::string backslashes = slashes;
    for (char& c : backslashes) c = c == '/' ? '\\' : c;
    if (slashes.size() >= 4) {
      s = replace_all(s, slashes, "~");
      s = replace_all(s, backslashes, "~");
    }
  }
  // Must come after the home folder. With USER=dev, "/home/dev/x" becomes "~/x"; replacing the
  // name first would give "/home/<user>/x" and the home path would no longer match. Names under
  // three characters are skipped because they turn up inside ordinary words.
  for (const char* var : {"USERNAME", "USER"}) {
    if (const char* v = std::getenv(var); v && std::string_view(v).size() >= 3) s = replace_all(s, v, "<user>");
  }
  redact_keys(s);
  redact_labels(s);
  redact_long_runs(s);
  return s;
}

std::string redact_emails(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t copied = 0;  // s[0, copied) is in `out`
  std::size_t at = s.find('@');
  while (at != std::string_view::npos) {
    std::size_t start = at;
    while (start > copied && email_local_char(s[start - 1])) --start;
    std::size_t domain_end = at + 1;
    while (domain_end < s.size() && email_domain_char(s[domain_end])) ++domain_end;
    // The domain reaches the last "." inside it that is followed by two letters; the letters after
    // that dot end the address.
    std::size_t end = 0;
    if (start < at) {
      for (std::size_t dot = domain_end; dot > at + 2; --dot) {
        const std::size_t d = dot - 1;
        if (s[d] == '.' && d + 2 < s.size() && ascii_letter(s[d + 1]) && ascii_letter(s[d + 2])) {
          end = d + 1;
          while (end < s.size() && ascii_letter(s[end])) ++end;
          break;
        }
      }
    }
    // Not an address: `copied` stays put, so this text is still written by a later append.
    if (end == 0) {
      at = s.find('@', at + 1);
      continue;
    }
    out.append(s, copied, start - copied);
    out += "<email>";
    copied = end;
    at = s.find('@', end);
  }
  out.append(s, copied, std::string_view::npos);
  return out;
}

bool looks_secret(std::string_view text) {
  std::size_t a = 0, b = text.size();
  while (a < b && std::isspace(static_cast<unsigned char>(text[a]))) ++a;
  while (b > a && std::isspace(static_cast<unsigned char>(text[b - 1]))) --b;
  const std::string_view t = text.substr(a, b - a);
  if (t.empty()) return false;
  const std::string cleaned = redact_user(t);
  // Only a mask that redaction added counts; text that already held "***" goes on to the checks
  // below. A replaced home folder or user name does not count either.
  if (cleaned.find("***") != std::string::npos && t.find("***") == std::string_view::npos) return true;
  if (t.size() < 8 || t.size() > 128) return false;
  bool lowr = false, upper = false, digit = false, symbol = false;
  for (unsigned char c : t) {
    // Inner white space, "/" or "@" points to a sentence, path or address rather than a single
    // password.
    if (std::isspace(c) || c == '/' || c == '@') return false;
    if (c >= 'a' && c <= 'z') lowr = true;
    else if (c >= 'A' && c <= 'Z') upper = true;
    else if (c >= '0' && c <= '9') digit = true;
    else if (c < 0x80) symbol = true;
  }
  if (t.starts_with("www.")) return false;
  // "Abcdef12" and "abc-def1" qualify, "abcdef12" does not. Bytes outside ASCII set none of the
  // flags.
  return (lowr || upper) && digit && ((lowr && upper) || symbol);
}

}  // namespace velk::util
