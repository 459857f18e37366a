#include "delegate/team_run.hpp"

#include <fmt/format.h>

#include <atomic>
#include <thread>

#include "agent/team_texts.hpp"
#include "helpers/text.hpp"
#include "helpers/unicode.hpp"
#include "llm_client/messages.hpp"
#include "memory/note.hpp"
#include "team/mailbox.hpp"
#include "team/plan.hpp"
#include "util/tasks.hpp"
#include "team/plan_parts.hpp"

namespace velk::delegate {
namespace {

using Clock = std::chrono::steady_clock;

std::int64_t now_of(const TeamRun& run) {
  if (run.now_ms) return run.now_ms();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}


// The reports of the parts a part needs, in the order of its needs.
std::string needed_reports(const std::vector<team::TeamPart>& plan,
                           const std::vector<std::optional<TeamHelperOutcome>>& results, std::size_t index) {
  std::vector<team::PlanPart> parts;
  std::vector<std::optional<std::string>> reports;
  for (std::size_t i = 0; i < plan.size(); ++i) {
    parts.push_back({plan[i].number, {plan[i].needs.begin(), plan[i].needs.end()}});
    reports.push_back(results[i] ? std::optional<std::string>(results[i]->report) : std::nullopt);
  }
  return team::needed_results(parts, reports, index);
}

std::string state_of(const TeamHelperOutcome& r) {
  return r.done ? "done" : r.report.starts_with("Stopped") ? "stopped" : "failed";
}

}  // namespace

ToolOutcome run_team(TeamRun& run, std::string_view input) {
  if (auto refused = team_refusal(run.enabled, run.requested_tier)) return *refused;
  auto plan = team::parse_plan(input);
  if (!plan) return {plan.error(), false};
  const auto& parts = *plan;

  // The helpers' task texts ("<n>. <goal>", each cut to 160 characters with "…") and the parts'
  // labels in the step list ("Part <n>: <goal>").
  const std::vector<std::string> tasks = agent::format_numbered_items(parts);
  const std::vector<std::string> labels = agent::format_team_parts(parts);
  HelperList& list = *run.helpers;
  {
    std::unique_lock l(list.lock);
    list.entries.clear();
    for (const auto& task : tasks) {
      HelperEntry& entry = list.entries.emplace_back();
      entry.task = llm_client::truncate_chars(task, 160);
      entry.state = "waiting";
    }
  }
  if (run.set_note) run.set_note(team_note(parts.size()));
  std::vector<HelperEntry> shown = list.copy();
  if (run.publish_helpers) run.publish_helpers(shown);
  auto last_publish = Clock::now();

  TeamContext team;
  team.model = run.model;
  team.sandbox = run.sandbox;
  team.fetch_page = run.fetch_page;
  team.search_base = run.search_base;
  team.autonomy = run.autonomy;
  team.budget = run.budget;
  team.cancelled = run.cancelled;
  team.stop = run.stop;
  team.now_ms = run.now_ms;

  if (run.measure) run.measure(run);
  const std::uint32_t width = team_parallel(run.team_size, run.cpus, run.memory);
  team.mailbox = fmt::format("/home/velk/.velk/teams/t{}", now_of(run));

  // Done and failed parts each get one step record; stopped ones none.
  std::vector<bool> reported(parts.size(), false);
  auto refresh = [&] {
    auto current = list.copy();
    for (std::size_t i = 0; i < current.size() && i < parts.size(); ++i) {
      const auto& e = current[i];
      if (reported[i] || (e.state != "done" && e.state != "failed")) continue;
      reported[i] = true;
      agent::AgentStep step;
      step.step = 100000 + 16 * run.lead_step + static_cast<std::uint32_t>(i);
      step.kind = "info";
      step.tool = "team_part";
      step.input = labels[i];
      step.output = e.report;
      step.ok = e.state == "done";
      if (run.record_step) run.record_step(std::move(step));
    }
    bool changed = current.size() != shown.size();
    for (std::size_t i = 0; !changed && i < current.size(); ++i) changed = current[i].state != shown[i].state;
    if (changed || Clock::now() - last_publish >= run.refresh_every) {
      shown = std::move(current);
      if (run.publish_helpers) run.publish_helpers(shown);
      last_publish = Clock::now();
    }
  };

  std::vector<std::string> states(parts.size(), "waiting");
  std::vector<std::optional<TeamHelperOutcome>> results(parts.size());
  std::vector<std::string> warnings;
  for (;;) {
    if (run.cancelled && run.cancelled()) break;
    auto ready = team::ready_parts(parts, states);
    if (ready.empty()) break;
    if (ready.size() > width) ready.resize(width);
    std::vector<TeamHelperInput> inputs;
    for (auto i : ready) {
      states[i] = "working";
      const std::int64_t started = now_of(run);
      list.update(i, [started](HelperEntry& e) {
        e.state = "working";
        e.started = started;
      });
      inputs.push_back({parts[i], i, run.task_text, needed_reports(parts, results, i)});
    }
    {
      // The whole wave ends before the next starts; the status follows it meanwhile.
      std::atomic<std::size_t> running{ready.size()};
      std::vector<std::jthread> wave;
      // Each helper keeps the lead task's values (its private mark above all).
      for (std::size_t k = 0; k < ready.size(); ++k)
        wave.push_back(util::start_thread("team helper", [&, k] {
          auto outcome = run_team_helper(team, inputs[k], list);
          const std::string state = state_of(outcome);
          list.update(ready[k], [&](HelperEntry& e) {
            e.report = outcome.report;
            e.state = state;
            if (!outcome.done) e.line = std::string(helpers::first_chars(outcome.report, 140));
          });
          results[ready[k]] = std::move(outcome);
          --running;
        }));
      while (running > 0) {
        auto until = Clock::now() + run.tick;
        while (running > 0 && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        refresh();
      }
    }
    for (auto i : ready) {
      states[i] = state_of(*results[i]);
      warnings.insert(warnings.end(), results[i]->warnings.begin(), results[i]->warnings.end());
    }
    refresh();
  }

  std::vector<std::string> messages;
  if (run.sandbox.run) {
    auto drained = run.sandbox.run(team::mailbox_command(team.mailbox, "coordinator"), std::chrono::seconds(15), run.stop);
    messages = team::split_messages(drained.stdout_text);
    run.sandbox.run("rm -rf " + team::shell_quote(team.mailbox), std::chrono::seconds(15), run.stop);
  }
  std::vector<team::PartResult> paired;
  bool any_done = false;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (results[i]) {
      any_done = any_done || results[i]->done;
      paired.push_back({parts[i].goal, results[i]->model, results[i]->report, results[i]->done});
    } else {
      paired.push_back({parts[i].goal, "", "Not started: a part it needs did not finish.", false});
    }
  }
  // What the helpers' models cost belongs to the lead's task.
  double cost = 0;
  for (const auto& e : list.copy()) cost += e.cost_usd;
  if (run.add_cost && cost > 0) run.add_cost(cost);
  {
    std::unique_lock l(list.lock);
    list.entries.clear();
  }
  if (run.publish_helpers) run.publish_helpers({});
  return {memory::shorten_middle(team::lead_report(parts, paired, messages, warnings), 12000), any_done};
}

}  // namespace velk::delegate
