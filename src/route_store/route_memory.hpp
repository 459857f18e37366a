#pragma once
// The route memory, route_memory.json: preference rules (which model-id fragments routing should
// prefer for a surface, effort and class) and counted outcomes per model. One process-wide record,
// loaded on first use and saved whole after every change under one lock.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::route_memory {

struct Rule {
  std::string surface;
  std::string effort;
  std::string kind;
  std::uint8_t tier = 0;
  std::vector<std::string> prefer;
  std::string why;
  bool operator==(const Rule&) const = default;
};

struct Outcome {
  std::uint32_t ok = 0;
  std::uint32_t failed = 0;
  std::int64_t last = 0;
  bool operator==(const Outcome&) const = default;
};

struct Memory {
  std::vector<Rule> rules;
  std::map<std::string, Outcome> learned;
};

std::vector<Rule> builtin_rules();
std::string outcome_key(std::string_view surface, std::string_view effort, std::string_view detail,
                        std::string_view model);
std::optional<Memory> parse_file(std::string_view text, std::string* error = nullptr);
std::string file_text(const Memory& memory);

// data folder / route_memory.json; setting it (tests) also forgets the loaded record.
std::filesystem::path file_path();
void set_file_path(std::optional<std::filesystem::path> path);

// The process-wide learning switch (the setting `learning`).
void set_learning(bool on);
bool learning();

std::optional<Rule> find_rule(std::string_view surface, std::string_view effort, std::string_view kind);
// Preference bonus plus learned adjustment, -40 to 70. `now_secs` empty: the system clock.
std::int64_t score(std::string_view surface, std::string_view effort, std::string_view kind, std::string_view detail,
                   std::string_view model, std::optional<std::int64_t> now_secs = std::nullopt);
void record_outcome(std::string_view surface, std::string_view effort, std::string_view kind,
                    std::string_view detail, std::string_view model, bool success,
                    std::optional<std::int64_t> now_secs = std::nullopt);
std::size_t learned_count();
std::size_t forget_learned();

}  // namespace velk::route_memory
