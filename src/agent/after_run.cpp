/*
 * Handles what surrounds an agent run: answering a question asked while it works, offering
 * follow-up requests once it ends, and opening a research answer's sources as browser tabs. Each
 * function works on copies of the agent's state, so model calls never hold the history lock. Model
 * calls are made inside a task scope that carries the private mark and a purpose. Only the side
 * question reports failure to its caller; the other two carry on with whatever they have.
 */
#include "agent/after_run.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "agent/after_parsers.hpp"
#include "i18n/i18n.hpp"
#include "agent/check_texts.hpp"
#include "agent/research.hpp"
#include "util/log.hpp"
#include "agent/turn_messages.hpp"
#include "helpers/unicode.hpp"
#include "llm_client/messages.hpp"
#include "llm_client/model_ids.hpp"
#include "llm_client/task_scope.hpp"
#include "router/router.hpp"

namespace velk::agent {
namespace {

// Falls back to the code when the message is empty.
std::string error_text(const llm_client::LlmError& e) { return e.message.empty() ? e.code : e.message; }

llm_client::TaskValues call_values(bool private_task, std::string_view purpose) {
  llm_client::TaskValues v;
  v.private_task = private_task;
  v.purpose = std::string(purpose);
  return v;
}

}  // namespace

// Answers from a local copy of the conversation; neither the question nor the reply is written
// back to the history, so the running task goes on without seeing them. It fails on a blank
// question, when no task is under way, or when the model call fails.
std::expected<std::string, std::string> side_answer(const AgentShared& agent, const llm_client::ModelClient& client,
                                                    std::string_view question) {
  std::string q(helpers::trim(question));
  if (q.empty()) return std::unexpected(std::string("empty question"));
  std::vector<llm_client::ChatMessage> conversation;
  {
    // The lock covers only the copy and is released before the slow model call.
    std::lock_guard lock(agent.state().history_lock);
    conversation = agent.state().history;
  }
  AgentStatus status = status_copy(agent);
  const bool busy = status.status == "paused" || status.status == "asking" || status.status == "running" ||
                    status.status == "waiting";
  // Both tests are needed: a history can outlast its run, so a non-empty conversation alone does
  // not prove that a task is active.
  if (conversation.empty() || !busy) return std::unexpected(check_text("no_task_running"));
  std::vector<AgentStep> steps = steps_copy(agent);
  std::string lines;
  // Newest step first: with five steps the indices are 4, 3 and 2. The second condition keeps the
  // subtraction from wrapping when there are fewer than three steps.
  for (std::size_t n = 0; n < 3 && n < steps.size(); ++n) {
    const auto& s = steps[steps.size() - 1 - n];
    lines += (n ? "\n" : "") + fmt::format("- {} {}", s.tool, llm_client::truncate_chars(s.thought, 200));
  }
  std::string side = fmt::format(
      "[Side question from the user while you work – answer it in one to three plain sentences, in the user's language. "
      "No tool, no Action, no Final Answer: the task goes on afterwards.]\nWhat you are doing now: {}\nLast steps:\n{}\n\n"
      "Question: {}",
      llm_client::truncate_chars(status.last_thought, 300), lines, q);
  // A rough measure, one unit per three characters, rounded down for each message. A single
  // message of 90,000 characters gives exactly 30000 and is not yet large; 90,003 is.
  std::uint64_t estimate = 0;
  for (const auto& m : conversation) estimate += helpers::char_count(m.content) / 3;
  const bool large = estimate > 30000;

  // Asked from the window while the run works: the running task's flag, set at its start.
  const bool is_private = agent.state().run_private.load();
  // Declared at function level, so it stays in force for the routing and for whichever of the two
  // calls below is made.
  llm_client::TaskScope scope(call_values(is_private, "side_question"));
  llm_client::ChatCompletionRequest request;
  request.temperature = 0.2f;
  request.max_tokens = 400;
  std::expected<llm_client::Completion, llm_client::LlmError> done;
  // A private task's question may only go to its own model when the private rule allows that model.
  bool own = status.route && !status.route->model.empty() && (!large || status.route->tier < 3);
  if (own && is_private) {
    // For a private task, tier 1 passes directly and tier 3 only if the configuration allows that
    // model. Any other tier, 2 included, takes the routed path below.
    own = status.route->tier == 1 ||
          (status.route->tier == 3 && router::private_model_allowed(client.config(), status.route->model));
  }
  if (own) {
    conversation.push_back({"user", side, std::nullopt, 0, 0});
    // The history may already end with a user message, so adding the question can leave two in a
    // row; they are merged before sending.
    request.messages = merge_same_role_messages(conversation);
    done = router::complete_with_model(client, request, status.route->model, status.route->tier);
  } else {
    // The conversation is left out here. The model sees the task, cut to 1500 characters, and the
    // side text, which already holds the current thought and the last steps.
    request.messages = {
        {"system", "You help a user who watches an AI agent at work. Answer briefly from what is given.", std::nullopt, 0, 0},
        {"user", fmt::format("Task: {}\n\n{}", llm_client::truncate_chars(status.task, 1500), side), std::nullopt, 0, 0}};
    router::RouteDecision decision = router::route_prompt(client, std::nullopt);
    done = router::complete(client, request, decision);
  }
  if (!done) return std::unexpected(error_text(done.error()));
  std::string text(helpers::trim(done->text));
  // The model may use the agent format although told not to. The offset 13 is the length of the
  // marker, so "Thought: x Final Answer: Yes" becomes "Yes".
  if (auto at = text.find("Final Answer:"); at != std::string::npos) text = std::string(helpers::trim(text.substr(at + 13)));
  return text;
}

// Fixed labels come first and a model is asked only to top them up. Must be called within the
// run's own task scope, since the private mark is read from there.
void suggest_next_requests(const AgentStatus& final_status, std::string_view title, std::string_view chat,
                           const AgentShared& agent, const llm_client::ModelClient& client) {
  const i18n::Lang lang = i18n::current_language();
  std::vector<AgentStep> steps = steps_copy(agent);
  std::vector<std::string> list = follow_up_labels(final_status.status, steps, final_status.verification,
                                                   final_status.undo_files, lang);
  // Two or more labels are enough without a model call, and a run that did not complete or has a
  // blank answer offers nothing to build on.
  if (list.size() <= 1 && final_status.status == "completed" && !helpers::trim(final_status.answer).empty()) {
    // Languages other than German and Spanish share the English instruction; each text itself asks
    // for the user's language.
    std::string_view instruction =
        lang == i18n::Lang::de
            ? "Schlage die zwei wahrscheinlichsten nächsten Bitten des Nutzers nach dieser Antwort vor, je höchstens sechs "
              "Wörter, in der Sprache des Nutzers, nur als JSON-Liste von Texten."
        : lang == i18n::Lang::es
            ? "Sugiere las dos peticiones siguientes más probables del usuario tras esta respuesta, de seis palabras como "
              "máximo, en su idioma, solo como lista JSON de textos."
            : "Suggest the user's two most likely next requests after this answer, each at most six words, in the user's "
              "language, as a JSON list of strings only.";
    llm_client::ChatCompletionRequest request;
    request.messages = {{"system", std::string(instruction), std::nullopt, 0, 0},
                        {"user",
                         "Request: " + llm_client::truncate_chars(title, 1500) + "\n\nAnswer: " +
                             llm_client::truncate_chars(final_status.answer, 2500),
                         std::nullopt, 0, 0}};
    request.temperature = 0.3f;
    request.max_tokens = 120;
    // Inside the run's own scope: its private mark, never the shared flag, which the next task's
    // start may already have changed.
    llm_client::TaskScope scope(call_values(llm_client::task_values().private_task, "suggestions"));
    router::RouteDecision decision = router::route_prompt(client, std::nullopt);
    // A failed call is passed over, so the fixed labels still go out.
    if (auto done = router::complete(client, request, decision)) {
      for (auto& text : parse_suggestions(done->text)) {
        // Caps the list at three, fixed labels included: one label leaves room for two
        // suggestions. Exact repeats are skipped and take no place.
        if (list.size() > 2) break;
        if (std::find(list.begin(), list.end(), text) == list.end()) list.push_back(std::move(text));
      }
    }
  }
  // No event is sent for an empty list.
  if (list.empty()) return;
  emit_event(agent, "suggestions", nlohmann::json{{"chat", chat}, {"run", final_status.run}, {"suggestions", list}});
}

// Returns the tab addresses it worked out, even when opening them failed; that failure is only
// logged.
std::vector<std::string> show_research_sources(const SandboxPort& sandbox, const OpenTabs& open_tabs, std::string_view task,
                                               std::string_view answer) {
  std::vector<std::string> entries = source_urls(answer, 12);
  const std::string path = "/home/velk/Recherche/" + research_page_name(task);
  // The port's function may be unset, so it is tested before the call. The page is listed only
  // after a successful write, so no tab points at a file that was not created, and it comes after
  // the sources.
  if (sandbox.write_file) {
    if (auto written = sandbox.write_file(path, html_page(task, answer))) entries.push_back("file://" + path);
  }
  std::vector<std::string> tabs;
  for (const auto& e : entries) {
    // Entries for which no tab address can be formed are left out.
    if (auto tab = source_tab_address(kSandboxDevtoolsPort, e)) tabs.push_back(*tab);
  }
  // Leaves before the opener is called, so it never receives an empty list.
  if (tabs.empty()) return tabs;
  // An absent opener is turned into an ordinary error, so the one check below logs both cases.
  auto opened = open_tabs ? open_tabs(tabs) : std::expected<void, std::string>(std::unexpected(std::string(kDesktopMissing)));
  if (!opened) util::logf("AGENT", "Quellen nicht geöffnet: {}", opened.error());
  return tabs;
}

}  // namespace velk::agent
