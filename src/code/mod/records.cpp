/*
 * Turns session records into file text and back, and into the JSON values handed to the window,
 * and derives small facts from them: a checkpoint by id, its label, token estimates and reply
 * counts. The conversions rest on the `fields` templates of the records, so a new member is
 * declared there and not here. The functions keep no state; count_reply alone changes an argument.
 */
#include "code/mod/records.hpp"

#include <algorithm>
#include <cmath>

#include "helpers/unicode.hpp"

namespace velk::code {

std::string write_session_file(const CodeSession& session) { return json::write_record(session); }

std::expected<CodeSession, std::string> read_session_file(std::string_view text) {
  return json::read_record<CodeSession>(text, json::ArrayForm::allowed);
}

Json msg_to_value(const Msg& msg) { return json::to_free(json::to_value(msg)); }


Json stats_to_value(const Stats& stats) {
  Json value = json::to_free(json::to_value(stats));
  // A cost that is not a number has no JSON form.
  if (!std::isfinite(stats.cost_usd)) value["cost_usd"] = nullptr;
  return value;
}

Json session_to_value(const CodeSession& session) {
  Json value = json::to_free(json::to_value(session));
  // Replaces the generic form of the statistics, which lacks the null for a cost that is not
  // finite.
  value["stats"] = stats_to_value(session.stats);
  return value;
}

std::optional<Checkpoint> find_checkpoint(const std::vector<Checkpoint>& checkpoints, const Json& params) {
  std::string wanted;
  if (params.is_object()) {
    auto it = params.find("checkpoint");
    if (it != params.end() && it->is_string()) wanted = it->get<std::string>();
  }
  // The result is a copy, so changing it leaves the session's own checkpoint as it was.
  for (const Checkpoint& c : checkpoints) {
    if (c.id == wanted) return c;
  }
  return std::nullopt;
}

std::string checkpoint_label(std::string_view prompt) { return std::string(helpers::first_chars(prompt, 80)); }

ContextUse history_context_use(const std::vector<HistMsg>& history) {
  ContextUse use;
  for (const HistMsg& h : history) {
    // Integer division: 10 bytes cost 2 + 4 = 6, an empty entry still 4.
    std::uint64_t cost = h.content.size() / 4 + 4;
    std::string_view content = h.content;
    if (content.starts_with("Summary of our session so far:"))
      use.summary += cost;
    else if (h.role == "user" && content.size() > 6 && content.starts_with("<result"))
      use.tools += cost;
    else
      use.conversation += cost;
  }
  return use;
}

void count_reply(Stats& stats, std::string_view model, std::size_t reply_bytes, const std::vector<HistMsg>& sent) {
  stats.requests += 1;
  stats.chars_out += reply_bytes;
  // The whole history counts again with each reply, in bytes.
  for (const HistMsg& h : sent) stats.chars_in += h.content.size();
  stats.last_model = std::string(model);
  if (std::find(stats.models.begin(), stats.models.end(), model) == stats.models.end())
    stats.models.emplace_back(model);
}

}  // namespace velk::code
