#pragma once
// The route judge log route_judge.jsonl: one compact JSON line per decision-model judgement and
// per outcome of a task that was judged. Appends are serialised; above 2 MiB the older half of
// the lines is dropped before the next append.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace velk::route_judge {

struct Verdict {
  std::string kind;
  std::string model;
  std::string reason;
  std::uint8_t tier = 0;
};

inline constexpr std::uintmax_t kTrimAbove = 2'097'152;

std::filesystem::path file_path();
void set_file_path(std::optional<std::filesystem::path> path);

// Appends one compact line (keys in byte order); never fails.
void append(const nlohmann::json& line);
void log_judgement(std::string_view judge_id, std::string_view purpose, std::string_view task,
                   std::optional<std::pair<std::uint8_t, std::string>> rules, const std::optional<Verdict>& verdict,
                   std::string_view judge_model, std::uint64_t elapsed_ms);
void log_escalation(std::string_view judge_id, std::string_view outcome, std::uint8_t tier, std::string_view model,
                    std::uint32_t escalations, std::uint32_t steps);

}  // namespace velk::route_judge
