/*
 * Prepares what goes into a spoken conversation and reads what comes out of it, working on text
 * alone. On the way in, a prompt is split into context and the user's words, and long histories
 * are folded into a summary plus recent turns. On the way out, a reply is searched for three
 * things: sentences to say, a "DO" line naming one tool, and a "START:" line handing over a task.
 * The speech readers also accept a reply that is still growing, so they can be run again on each
 * longer piece of it.
 */
#include "agent/talk.hpp"

#include <algorithm>
#include <array>

#include "agent/prompt_parts.hpp"
#include "agent/reply_parse.hpp"
#include "agent/step_helpers.hpp"
#include "helpers/unicode.hpp"
#include "llm_client/messages.hpp"

namespace velk::agent {
namespace {

constexpr std::string_view kTalkMarker = "[velk:talk]";

std::string_view first_line(std::string_view text) { return text.substr(0, text.find('\n')); }

// Erasing moves the rest of the text down, so the search continues at the same position. `what`
// must not be empty.
void remove_all(std::string& s, std::string_view what) {
  for (auto at = s.find(what); at != std::string::npos; at = s.find(what, at)) s.erase(at, what.size());
}

}  // namespace

TalkRequest strip_markers_suffix(std::string_view prompt) {
  std::string plain = strip_route_markers(prompt);
  std::string body = style_and_effort(prompt, [](std::string_view) { return false; }).text;
  std::string message = body;
  if (auto at = body.find(kTalkMarker); at != std::string::npos) {
    std::string_view after = std::string_view(body).substr(at + kTalkMarker.size());
    if (auto blank = after.find("\n\n"); blank != std::string_view::npos) after = after.substr(blank + 2);
    message = std::string(helpers::trim(after));
  }
  // The context is whatever precedes the message in the marker-free prompt. If the message is not
  // its exact ending, nothing is split and the whole prompt becomes the message.
  if (!message.empty() && plain.ends_with(message)) {
    return {std::string(helpers::trim(std::string_view(plain).substr(0, plain.size() - message.size()))), message};
  }
  return {std::string(), plain};
}

TalkHistory talk_history(const std::vector<ChatTurn>& turns) {
  std::vector<ChatTurn> kept;
  for (const auto& t : turns) {
    if (!helpers::trim(t.prompt).empty()) kept.push_back(t);
  }
  TalkHistory out;
  const std::size_t n = kept.size();
  if (n < 12) {
    out.recent = std::move(kept);
    return out;
  }
  // Moves in steps of eight, so the summary stays the same for several turns: 12 to 19 turns
  // summarise 8 and keep 4 to 11, and at 20 it becomes 16 and 4.
  const std::size_t older = (n - 4) / 8 * 8;
  std::string summary = "Earlier in this conversation (summary, oldest first):\n";
  if (older > 40) summary += "- … " + std::to_string(older - 40) + " earlier exchanges left out\n";
  // At most 40 lines are written: with 52 turns older is 48, so the first 8 are only counted and
  // the loop starts at index 8.
  for (std::size_t i = older > 40 ? older - 40 : 0; i < older; ++i) {
    std::string prompt(first_line(strip_route_markers(kept[i].prompt)));
    std::string answer = kept[i].answer;
    // Removed before the first line is taken, or an answer starting on the line below the marker
    // would be summarised as empty.
    remove_all(answer, "Final Answer:");
    std::string answer_line(first_line(helpers::trim(answer)));
    summary += "- ";
    summary += helpers::first_chars(prompt, 120);
    summary += " → ";
    summary += llm_client::truncate_chars(answer_line, 160);
    summary += '\n';
  }
  out.summary = std::move(summary);
  out.recent.assign(kept.begin() + static_cast<std::ptrdiff_t>(older), kept.end());
  return out;
}

std::optional<std::string> reply_thought_text(std::string_view reply) {
  ParsedReply parsed = parse_react_reply(reply);
  if (!parsed.action.empty()) return std::nullopt;
  std::string_view rest = reply;
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t' || rest.front() == '\n' ||
                           rest.front() == '\r' || rest.front() == '#' || rest.front() == '*'))
    rest.remove_prefix(1);
  std::string lower = helpers::to_lower(rest);
  constexpr std::string_view kThought = "thought";
  // The second test catches a reply still arriving: "Tho" could become "Thought", so nothing is
  // spoken yet. An empty reply counts as well.
  const bool thought = lower.starts_with(kThought) || kThought.starts_with(lower);
  if (thought && !find_final_answer(reply)) return std::nullopt;
  if (!parsed.final_answer || helpers::trim(*parsed.final_answer).empty()) return std::nullopt;
  return parsed.final_answer;
}

std::string split_answer_parts(std::string_view answer) {
  std::string out;
  for (auto part : helpers::split_on(answer, kSpokenPartSeparator)) {
    // A part that is itself only a tool instruction says nothing.
    if (helpers::trim_start(part).starts_with("DO ")) continue;
    std::string said = split_on_do(part);
    if (said.empty()) continue;
    if (!out.empty()) out += ' ';
    out += said;
  }
  return out;
}

std::pair<std::string, std::optional<std::string>> text_after_start_marker(std::string_view answer) {
  constexpr std::string_view kStart = "START:";
  auto at = find_line_marker(answer, kStart);
  if (!at) return {std::string(helpers::trim(answer)), std::nullopt};
  std::string task(helpers::trim(answer.substr(*at + kStart.size())));
  std::optional<std::string> started;
  // A bare "START:" is still cut from the speech but starts no task.
  if (!task.empty()) started = std::move(task);
  return {std::string(helpers::trim(answer.substr(0, *at))), std::move(started)};
}

std::optional<TalkTool> talk_tool_filter(std::string_view answer) {
  static constexpr std::array<std::string_view, 17> kAllowed{
      "click",     "search",     "scroll",    "open_url",    "open_app",     "point_at",     "read_file",    "read_page",
      "type_text", "press_key",  "open_file", "write_file",  "run_command",  "read_screen",  "list_windows", "close_window",
      "focus_window"};
  auto lines = helpers::split_on(answer, "\n");
  std::size_t at = 0;
  while (at < lines.size() && !helpers::trim_start(lines[at]).starts_with("DO ")) ++at;
  // Only the first "DO" line is looked for; without one the reply is pure speech.
  if (at == lines.size()) return std::nullopt;
  std::string_view line = helpers::trim_start(lines[at]).substr(3);
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string tool = normalise_tool_name(helpers::to_lower(helpers::trim(line.substr(0, colon))));
  // Checked after normalising, so the name that is compared is the same one that is returned.
  if (std::find(kAllowed.begin(), kAllowed.end(), tool) == kAllowed.end()) return std::nullopt;
  std::string input(helpers::trim(line.substr(colon + 1)));
  // The input may run over several lines, as the content of write_file does, and ends before a
  // "START:" line.
  for (std::size_t i = at + 1; i < lines.size(); ++i) {
    if (helpers::trim_start(lines[i]).starts_with("START:")) break;
    input += '\n';
    input += lines[i];
  }
  input = std::string(helpers::trim(input));
  // These three tools work without input; for the others an empty input means no command.
  if (input.empty() && tool != "read_page" && tool != "read_screen" && tool != "list_windows") return std::nullopt;
  return TalkTool{std::move(tool), std::move(input)};
}

}  // namespace velk::agent
