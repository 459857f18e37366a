#include "team/plan_parts.hpp"

#include <array>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "helpers/unicode.hpp"

namespace velk::team {

namespace {

// ASCII letters, digits and - . _ ~ stay; a blank becomes `blank` when given; every other byte "%XX".
std::string encode(std::string_view text, char blank) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (unsigned char c : text) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                 c == '.' || c == '_' || c == '~';
    if (plain) {
      out += static_cast<char>(c);
    } else if (c == ' ' && blank) {
      out += blank;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

}  // namespace

std::vector<std::size_t> ready_parts(const std::vector<PlanPart>& parts, const std::vector<std::string>& states) {
  auto state_of_number = [&](std::uint64_t number) -> std::string_view {
    for (std::size_t i = 0; i < parts.size(); ++i)
      if (parts[i].number == number) return i < states.size() ? std::string_view(states[i]) : std::string_view();
    return {};
  };
  std::vector<std::size_t> ready;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i >= states.size() || states[i] != "waiting") continue;
    bool all_done = true;
    for (auto need : parts[i].needs)
      if (state_of_number(need) != "done") all_done = false;
    if (all_done) ready.push_back(i);
  }
  return ready;
}

std::string needed_results(const std::vector<PlanPart>& plan,
                           const std::vector<std::optional<std::string>>& results, std::size_t index) {
  std::string out;
  if (index >= plan.size()) return out;
  for (auto need : plan[index].needs) {
    for (std::size_t i = 0; i < plan.size(); ++i) {
      if (plan[i].number != need) continue;
      if (i < results.size() && results[i]) {
        if (!out.empty()) out += "\n\n";
        out += "Part " + std::to_string(need) + ": " + *results[i];
      }
      break;
    }
  }
  return out;
}

}  // namespace velk::team
