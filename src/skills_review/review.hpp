#pragma once
// The skills review: a strong model looks over all saved skills and proposes keep, improve, merge
// or delete for each; the accepted verdicts are then carried out (apply_review_verdicts), with a
// copy of every changed skill in the trash.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "skills/store.hpp"

namespace velk::skills_review {

struct Verdict {
  std::string slug;
  std::string action;
  std::string into;
  std::string reason;
  std::uint8_t grade = 0;
  std::string name;
  std::string description;
  std::string body;
  bool pending = false;
  bool locked = false;
  bool operator==(const Verdict&) const = default;
};

template <class V>
void fields(V& v, Verdict& d) {
  v.required("slug", d.slug);
  v.required("action", d.action);
  v("into", d.into);
  v("reason", d.reason);
  v("grade", d.grade);
  v("name", d.name);
  v("description", d.description);
  v("body", d.body);
  v("pending", d.pending);
  v("locked", d.locked);
}

struct Message {
  std::string role;
  std::string content;
};

// What the review takes from model routing: the route for "Review and clean up the saved skills"
// at effort "ultra" (its model id), the call itself, and a price estimate. `private_task` is set
// when a skill of a private project is among those reviewed: the route and the call then keep to
// the routes a private project may use.
struct ReviewModel {
  std::function<std::string(bool private_task)> route_model;
  // The reply text, or the failure's message for the user.
  std::function<std::expected<std::string, std::string>(const std::vector<Message>& messages, double temperature,
                                                        std::uint32_t max_tokens, bool private_task)>
      complete;
  // Estimated cost in US dollars of one task of a kind on a model; none without a price.
  std::function<std::optional<double>(const std::string& model, const std::string& kind)> price;
};

// The fixed system instruction (English for every language).
std::string_view review_instruction();
std::string review_prompt(const std::vector<skills::Skill>& skills, const nlohmann::json& use_data);
// The JSON value between the first "{" and the last "}" of a reply, or none.
std::optional<nlohmann::json> extract_json_object(std::string_view reply);
std::vector<Verdict> check_verdicts(const std::vector<Verdict>& verdicts, const std::vector<skills::Skill>& skills);

std::expected<std::vector<Verdict>, std::string> review_skills(std::string_view lang, const ReviewModel& model);
// {"cost_usd", "model", "skills"}.
nlohmann::json review_estimate(const ReviewModel& model);

// Carries out accepted verdicts: {"deleted", "improved"}, or the first failing step's text.
std::expected<nlohmann::json, std::string> apply_review_verdicts(const std::vector<Verdict>& verdicts);

}  // namespace velk::skills_review
