#include "util/redact.hpp"

#include <array>
#include <cctype>
#include <cstdlib>

namespace velk::util {
namespace {

bool word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return out;
}

// Provider key shapes: a prefix and at least 16 key characters after it.
constexpr std::array<std::string_view, 10> kKeyPrefixes = {"sk-ant-", "sk-proj-", "sk-or-", "sk-", "AIza",  "gsk_",
                                                           "xai-",    "hf_",      "ghp_",  "github_pat_"};

void redact_keys(std::string& s) {
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    bool at_start = i == 0 || !word_char(s[i - 1]);
    bool replaced = false;
    if (at_start) {
      for (std::string_view prefix : kKeyPrefixes) {
        if (s.compare(i, prefix.size(), prefix) != 0) continue;
        std::size_t end = i + prefix.size();
        while (end < s.size() && word_char(s[end])) ++end;
        if (end - i - prefix.size() >= 16) {
          out += "***";
          i = end;
          replaced = true;
        }
        break;
      }
    }
    if (!replaced) out.push_back(s[i++]);
  }
  s = std::move(out);
}

void redact_labels(std::string& s) {
  static constexpr std::array<std::string_view, 7> kLabels = {"bearer", "token=", "token:", "key=",
                                                              "key:",   "password=", "password:"};
  std::string low = lower(s);
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t matched = 0;
    for (std::string_view label : kLabels) {
      if (low.compare(i, label.size(), label) == 0) {
        matched = label.size();
        break;
      }
    }
    if (matched == 0) {
      out.push_back(s[i++]);
      continue;
    }
    out.append(s, i, matched);
    std::size_t j = i + matched;
    while (j < s.size() && (s[j] == ' ' || s[j] == '\t')) out.push_back(s[j++]);
    std::size_t end = j;
    while (end < s.size() && s[end] != ' ' && s[end] != '\t' && s[end] != '\n' && s[end] != '\r' && s[end] != '"' &&
           s[end] != '\'' && s[end] != ',' && s[end] != ';') {
      ++end;
    }
    if (end > j) out += "***";
    i = end;
  }
  s = std::move(out);
}

void redact_long_runs(std::string& s) {
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    if (!word_char(s[i])) {
      out.push_back(s[i++]);
      continue;
    }
    std::size_t end = i;
    while (end < s.size() && word_char(s[end])) ++end;
    if (end - i >= 40) {
      out += "***";
    } else {
      out.append(s, i, end - i);
    }
    i = end;
  }
  s = std::move(out);
}

}  // namespace

std::string redact_user(std::string_view text) {
  std::string s(text);
  if (const char* home = std::getenv("HOME"); home && std::string_view(home).size() >= 4) {
    std::string slashes(home);
    while (slashes.size() > 1 && slashes.back() == '/') slashes.pop_back();
    std::string backslashes = slashes;
    for (char& c : backslashes) c = c == '/' ? '\\' : c;
    replace_all(s, slashes, "~");
    replace_all(s, backslashes, "~");
  }
  for (const char* var : {"USERNAME", "USER"}) {
    if (const char* v = std::getenv(var); v && std::string_view(v).size() >= 3) replace_all(s, v, "<user>");
  }
  redact_keys(s);
  redact_labels(s);
  redact_long_runs(s);
  return s;
}

bool looks_secret(std::string_view text) {
  std::size_t a = 0, b = text.size();
  while (a < b && std::isspace(static_cast<unsigned char>(text[a]))) ++a;
  while (b > a && std::isspace(static_cast<unsigned char>(text[b - 1]))) --b;
  const std::string_view t = text.substr(a, b - a);
  if (t.empty()) return false;
  const std::string cleaned = redact_user(t);
  if (cleaned.find("***") != std::string::npos && t.find("***") == std::string_view::npos) return true;
  if (t.size() < 8 || t.size() > 128) return false;
  bool lowr = false, upper = false, digit = false, symbol = false;
  for (unsigned char c : t) {
    if (std::isspace(c) || c == '/' || c == '@') return false;
    if (c >= 'a' && c <= 'z') lowr = true;
    else if (c >= 'A' && c <= 'Z') upper = true;
    else if (c >= '0' && c <= '9') digit = true;
    else if (c < 0x80) symbol = true;
  }
  if (t.starts_with("www.")) return false;
  return (lowr || upper) && digit && ((lowr && upper) || symbol);
}

}  // namespace velk::util
