// The tool calls of one model reply in a code turn: each alone or several at once, a team of
// sub-agents with claimed files, the background jobs that ended since, and what the calls mean
// for the turn (stop, give up, a final answer).
#include "code/agent/reply_calls.hpp"

#include "code/agent/lists.hpp"

#include <fmt/format.h>

#include <mutex>
#include <thread>

#include "code/agent/advisor.hpp"
#include "code/agent/checks.hpp"
#include "code/agent/turn_helpers.hpp"
#include "code/exec/runner.hpp"
#include "code/mod/paths.hpp"
#include "code/mod/sandbox.hpp"
#include "code/tools/labels.hpp"
#include "code/tools/text_helpers.hpp"
#include "helpers/text.hpp"
#include "helpers/unicode.hpp"
#include "i18n/i18n.hpp"
#include "util/tasks.hpp"

namespace velk::code::agent {
namespace {

using helpers::join;

using helpers::shell_quote;
using tools::ToolCall;

// "<result tool=… path=… error=…>\ntext\n</result>", the text cut to 30000 bytes.
std::string result_block(const ToolCall& call, std::string_view text, bool error) {
  // The path attribute is left out when the call has none, and error="true" appears only on
  // failures, which is what is_error_block looks for.
  std::string path(tools::path_attr(call));
  return fmt::format("<result tool=\"{}\"{}{}>\n{}\n</result>", call.name,
                     path.empty() ? std::string() : " path=\"" + path + "\"", error ? " error=\"true\"" : "",
                     tools::cut_middle(text, 30000));
}

// Reads the verdict back from the text by searching only the opening line, so tool output that
// happens to contain error="true" further down does not count as a failure. Without a newline the
// whole block is searched.
bool is_error_block(std::string_view block) {
  auto nl = block.find('\n');
  return block.substr(0, nl).find(" error=\"true\"") != std::string_view::npos;
}

// Takes the name from "agent", then "subagent_type", then falls back to "explore", and compares
// without regard to case; the first match wins. The pointer leads into the given vector, so it
// holds only while that vector stays unchanged. An unknown name gives nullptr.
const SubagentDef* find_subagent(const std::vector<SubagentDef>& agents, const ToolCall& call) {
  std::string name(tools::attr(call, "agent"));
  if (name.empty()) name = std::string(tools::attr(call, "subagent_type"));
  if (name.empty()) name = "explore";
  std::string lower = helpers::to_lower(name);
  for (const auto& a : agents)
    if (helpers::to_lower(a.name) == lower) return &a;
  return nullptr;
}

// Turns the comma-separated claims into full paths. With project /p, "./src/a.cpp, ,~/n" hands
// /p/src/a.cpp and ~/n to normalize_path; the blank piece is skipped, and so is a path that
// normalize_path gives no result for.
std::vector<std::string> claims_of(const ToolCall& call, std::string_view project) {
  std::vector<std::string> out;
  std::string_view claims = tools::attr(call, "claims");
  for (auto piece : helpers::split_on(claims, ",")) {
    std::string p(helpers::trim(piece));
    if (p.empty()) continue;
    if (!p.starts_with("~") && !p.starts_with("/")) {
      while (p.starts_with("./")) p.erase(0, 2);
      p = std::string(project) + "/" + p;
    }
    if (auto n = normalize_path(p)) out.push_back(*n);
  }
  return out;
}

CallResult run_one(TurnContext& ctx, const ToolCall& call, const std::string& model) {
  return exec::run_tool_call(ctx, call, model);
}

// Tells of each ended job of this session once: the script picks the .meta files whose first line
// is the session id, wants an .exit file and no .told file, and creates .told as it prints. The
// "@@P id code" line starts each job's entry for finished_jobs, followed by the last five log
// lines. A missing bg folder ends the script quietly with no output.
std::string background_report(TurnContext& ctx) {
  auto out = sandbox_sh(*ctx.env.sandbox,
                        fmt::format("cd {}/bg 2>/dev/null || exit 0\nfor m in *.meta; do [ -f \"$m\" ] || continue; "
                                    "id=${{m%.meta}}; [ \"$(sed -n 1p \"$m\")\" = {} ] || continue; [ -f \"$id.exit\" ] || "
                                    "continue; [ -f \"$id.told\" ] && continue; touch \"$id.told\"; printf '@@P %s %s\\n' "
                                    "\"$id\" \"$(cat \"$id.exit\")\"; tail -n 5 \"$id.log\"; done; true",
                                    kUserConfig, shell_quote(ctx.session_id)),
                        20);
  // A failed look adds nothing to the reply instead of turning it into an error.
  if (!out) return {};
  std::string text;
  for (const auto& job : finished_jobs(*out)) {
    text += fmt::format("\n[background process {} ended{} – last lines:\n{}]", job.id,
                        job.exit_code.empty() ? std::string() : " with exit code " + job.exit_code, job.tail);
  }
  return text;
}

// One call through the runner, with the follow-ups of a call run on its own.
std::string single_call(TurnContext& ctx, const ToolCall& call, const std::string& model, bool& stop,
                        std::optional<std::string>& stuck) {
  CallResult r = run_one(ctx, call, model);
  // Only ever raised here, so a stop from an earlier call survives a later call that does not ask
  // for one.
  stop = stop || r.stop;
  std::string block = std::move(r.block);
  // Judged before any notice is appended, on the block as the runner returned it.
  const bool error = is_error_block(block);
  if (error) {
    GuardVerdict v;
    {
      std::lock_guard lock(ctx.guards_lock);
      v = repeated_error_notice(ctx.guards, block);
    }
    // A notice goes to the model with the result, while a stop verdict only fills stuck;
    // run_reply_calls acts on that after the remaining calls have run.
    if (v.kind == GuardVerdict::Kind::notice) block += v.text;
    else if (v.kind == GuardVerdict::Kind::stop) stuck = v.text;
  } else if (exec::changes_files(call.name)) {
    std::lock_guard lock(ctx.guards_lock);
    ease_error_counts(ctx.guards);
  }
  // Updates of the task list do not count as work. The reminder hangs on the count being exactly
  // 12, so calls 13 and later do not repeat it, and it needs at least one step that is not
  // completed.
  if (call.name != "todos") {
    std::uint32_t n = ++ctx.tool_calls;
    if (n == 12) {
      auto session = ctx.env.store.get(ctx.session_id);
      if (session && std::any_of(session->todos.begin(), session->todos.end(),
                                 [](const Todo& t) { return t.status != "completed"; }))
        block += "\n[Reminder: your task list has open steps. Tick off what is done and mark the step you are on with "
                 "<todos>.]";
    }
  }
  return block;
}

// Runs several calls at once, at most `batch` together; results in call order.
std::vector<std::string> run_parallel(TurnContext& ctx, const std::vector<const ToolCall*>& calls,
                                      const std::string& model, std::size_t batch, bool& stop) {
  // Sized up front so that results[i] belongs to calls[i] whatever order the workers finish in.
  std::vector<std::string> results(calls.size());
  std::vector<bool> stops(calls.size(), false);
  // The workers carry the turn's task values (use, private project, session), as its own calls do.
  for (std::size_t start = 0; start < calls.size(); start += batch) {
    // A batch is joined before the next starts: five calls with a batch of 2 run as 2, 2 and 1.
    // The batch must be at least 1, or start would never advance; the callers see to that.
    std::vector<std::jthread> workers;
    for (std::size_t i = start; i < calls.size() && i < start + batch; ++i) {
      // The index is captured by value because the loop moves on while the worker runs; the rest
      // is captured by reference and outlives the workers, which are joined below.
      workers.push_back(util::start_thread("tool call", [&, i] {
        CallResult r = run_one(ctx, *calls[i], model);
        results[i] = std::move(r.block);
        stops[i] = r.stop;
      }));
    }
    for (auto& w : workers) w.join();
  }
  for (bool s : stops) stop = stop || s;
  return results;
}

// Has the calls planned into waves, runs the waves one after another, then adds the team's
// messages and a warning about unclaimed changes to the last result. It returns one result per
// call, in call order, and expects at least one call, since the additions go to results.back().
std::vector<std::string> run_team(TurnContext& ctx, const std::vector<const ToolCall*>& calls, const std::string& model,
                                  const settings::AppSettings& settings, bool& stop) {
  std::vector<TeamPart> parts;
  for (const ToolCall* c : calls) {
    TeamPart p;
    std::string_view id = helpers::trim(tools::attr(*c, "id"));
    // An id counts only if it yields exactly one number and holds no comma: "3" is taken, "3,4"
    // leaves the part with its default id.
    if (auto n = number_list(id); n.size() == 1 && !id.empty() && id.find(',') == std::string_view::npos) p.id = n[0];
    p.description = std::string(tools::attr(*c, "description"));
    p.needs = number_list(tools::attr(*c, "needs"));
    p.claims = claims_of(*c, ctx.project);
    const SubagentDef* def = find_subagent(ctx.agents, *c);
    p.agent = def ? def->name : std::string(tools::attr(*c, "agent"));
    p.instructions = c->body;
    parts.push_back(std::move(p));
  }
  std::expected<std::vector<std::vector<std::size_t>>, std::string> waves =
      ctx.env.services.plan_team ? ctx.env.services.plan_team(parts)
                                 : std::unexpected(std::string("teams are not available in this build"));
  std::vector<std::string> results(calls.size());
  // When planning fails no part runs, and each call gets the planner's reason as its error.
  if (!waves) {
    for (std::size_t i = 0; i < calls.size(); ++i)
      results[i] = result_block(*calls[i], "Team not started: " + waves.error(), true);
    return results;
  }
  set_status_and_emit(ctx, fmt::format(fmt::runtime(i18n::pick("Team of {} at work…", "Team aus {} arbeitet…",
                                                                "Equipo de {} trabajando…")),
                                       parts.size()));
  auto& svc = ctx.env.services;
  // Must be taken before the first worker starts, because the comparison at the end treats every
  // difference from it as the team's work. Without a snapshot that check is skipped.
  std::optional<std::string> before = svc.take_snapshot ? svc.take_snapshot(ctx.project) : std::nullopt;
  // Keeps the group between 1 and 8: a setting of 0 gives 1, 5 stays 5 and 20 becomes 8. A group
  // of 0 would keep the loop below from advancing.
  std::size_t group = settings.swarm_max_workers == 0 ? 1 : std::min<std::size_t>(settings.swarm_max_workers, 8);
  std::vector<bool> started(calls.size(), false);
  for (const auto& wave : *waves) {
    for (std::size_t g = 0; g < wave.size(); g += group) {
      // This leaves only the current wave, but the later waves meet the same test before starting
      // anything.
      if (ctx.cancelled()) break;
      std::vector<const ToolCall*> members;
      // Maps a place in the group back to its call. With groups of 2, the wave {0, 2, 3} runs
      // calls 0 and 2 together, then 3; the second result of the first group goes to results[2].
      std::vector<std::size_t> index;
      for (std::size_t k = g; k < wave.size() && k < g + group; ++k) {
        if (wave[k] >= calls.size()) continue;
        members.push_back(calls[wave[k]]);
        index.push_back(wave[k]);
        started[wave[k]] = true;
      }
      auto done = run_parallel(ctx, members, model, members.size() ? members.size() : 1, stop);
      for (std::size_t k = 0; k < index.size(); ++k) results[index[k]] = std::move(done[k]);
    }
  }
  // Parts that a cancel kept from starting, or that no wave named, still get an answer, so no
  // result stays empty.
  for (std::size_t i = 0; i < calls.size(); ++i)
    if (!started[i]) results[i] = result_block(*calls[i], "Not started (stopped).", true);
  std::vector<std::string> notes;
  {
    std::lock_guard lock(ctx.mailbox_lock);
    // Messages are cleared as they are copied, under the same lock, so a later team does not
    // deliver them again.
    for (const char* to : {"main", "coordinator"}) {
      auto it = ctx.mailbox.find(to);
      if (it == ctx.mailbox.end()) continue;
      notes.insert(notes.end(), it->second.begin(), it->second.end());
      it->second.clear();
    }
  }
  if (!notes.empty()) results.back() += "\n<team_messages>\n" + join(notes, "\n") + "\n</team_messages>";
  if (before && svc.take_snapshot && svc.diff_stats) {
    if (auto after = svc.take_snapshot(ctx.project)) {
      if (auto diff = svc.diff_stats(ctx.project, *before, *after)) {
        // The claims of all parts are pooled: a file claimed by any part passes, whichever part
        // changed it. The diff's paths are relative to the project, so they get its folder in
        // front before they are compared with the full claim paths.
        auto claims = flatten_lists(parts, [](const auto& part) -> const auto& { return part.claims; });
        std::vector<std::string> outside;
        for (const auto& c : *diff)
          if (!path_in_list(ctx.project + "/" + c.path, claims)) outside.push_back(c.path);
        if (!outside.empty())
          results.back() += "\n<team_warning>\nThese files changed although no part claimed them: " + join(outside, ", ") +
                            ". Check them.\n</team_warning>";
      }
    }
  }
  return results;
}

}  // namespace

// Gathers one result per answered call and stores them together as a single user message in the
// history, then settles how the turn goes on. A cancel returns early with the results so far; a
// stop still stores them but skips the advisor and the escalation.
CallsOutcome run_reply_calls(TurnContext& ctx, const std::vector<ToolCall>& calls, std::string_view visible,
                             std::uint32_t step, const std::string& model, TurnState& state) {
  CallsOutcome outcome;
  std::vector<std::string> results;
  std::vector<const ToolCall*> ready;
  std::optional<std::string> stuck;
  bool done = false;
  for (const auto& c : calls) {
    // A file-changing call that was cut off is answered with an error and never run, since its
    // body may be incomplete. These answers are collected first, so they precede the results of
    // the calls that ran.
    if (c.unclosed && exec::changes_files(c.name)) {
      results.push_back(fmt::format(
          "<result tool=\"{0}\" path=\"{1}\" error=\"true\">\nYour reply was cut off at the output limit before </{0}> – "
          "NOTHING was written. Write long files in parts: first <write> with the beginning (up to ~300 lines), then "
          "add the rest with further <edit> blocks that append after the last lines.\n</result>",
          c.name, tools::path_attr(c)));
    } else {
      ready.push_back(&c);
    }
  }
  for (std::size_t i = 0; i < ready.size(); ++i) {
    if (ctx.cancelled()) break;
    const ToolCall& call = *ready[i];
    if (call.name == "done") {
      // Only noted here: calls after it in the same reply still run, and the turn is declared
      // final at the end. A body with text becomes a chat message, and the call itself adds no
      // result.
      done = true;
      std::string text(helpers::trim(call.body));
      if (!text.empty()) {
        Msg m;
        m.id = new_id();
        m.kind = "assistant";
        m.text = std::move(text);
        m.model = model;
        m.state = "done";
        m.ts = now_ms();
        ctx.env.store.push_msg(ctx.session_id, m);
      }
      continue;
    }
    if (call.name == "task") {
      // Finds the unbroken run of tasks from i up to j. For task, task, read it gives j = 2 and k
      // = 2; after the group has run, i is set to 1 and the loop's own step leads to the read.
      std::size_t j = i;
      while (j < ready.size() && ready[j]->name == "task") ++j;
      std::size_t k = j - i;
      if (k >= 2) {
        settings::AppSettings settings = read_settings(ctx.env);
        auto session = ctx.env.store.get(ctx.session_id);
        bool free = settings.autonomy == "free" || (session && session->mode == "auto");
        std::vector<const ToolCall*> run(ready.begin() + static_cast<std::ptrdiff_t>(i),
                                         ready.begin() + static_cast<std::ptrdiff_t>(j));
        bool claims = std::any_of(run.begin(), run.end(),
                                  [](const ToolCall* c) { return !helpers::trim(tools::attr(*c, "claims")).empty(); });
        if (settings.swarm_enabled && free && claims) {
          for (auto& r : run_team(ctx, run, model, settings, outcome.stop)) results.push_back(std::move(r));
          i = j - 1;
          if (outcome.stop) break;
          continue;
        }
        // Running together needs a known agent for every task and, unless the session is free,
        // read-only tools throughout. Otherwise this one task runs alone and the next pass tests
        // the shorter remaining run again.
        bool all_known = std::all_of(run.begin(), run.end(), [&](const ToolCall* c) {
          const SubagentDef* d = find_subagent(ctx.agents, *c);
          return d && (free || tools::all_read_only(d->tools));
        });
        if (all_known) {
          set_status_and_emit(ctx, fmt::format(fmt::runtime(i18n::pick("{} sub-agents at work…", "{} Sub-Agenten arbeiten…",
                                                                        "{} subagentes trabajando…")),
                                               k));
          std::size_t batch = settings.subagents_max == 0 ? 1 : std::min<std::size_t>(settings.subagents_max, 10);
          for (auto& r : run_parallel(ctx, run, model, batch, outcome.stop)) results.push_back(std::move(r));
          i = j - 1;
          if (outcome.stop) break;
          continue;
        }
      }
    }
    results.push_back(single_call(ctx, call, model, outcome.stop, stuck));
    if (outcome.stop) break;
  }
  if (ctx.cancelled()) {
    // The history keeps what was already done, so the next turn can know of it.
    if (!results.empty()) {
      std::string content = join(results, "\n\n") + "\n\n[The user stopped the turn here.]";
      ctx.env.store.update(ctx.session_id, [&](CodeSession& s) { s.history.push_back({"user", content}); });
    }
    outcome.cancelled = true;
    return outcome;
  }
  // Background jobs that ended are told once per reply, not once per call: each look is a shell
  // in the sandbox.
  if (!results.empty()) results.back() += background_report(ctx);
  for (auto& note : check_changes(ctx)) results.push_back(std::move(note));
  if (!outcome.stop) {
    if (step == 0 && !done) {
      if (auto advice = consult_advisor(ctx, "", AdvisorTrigger::kickoff)) results.push_back("\n<advisor>\n" + *advice + "\n</advisor>");
    }
    if (stuck) {
      std::string current = ctx.route_copy().model;
      bool ask = false;
      {
        // The lock covers only the test and the mark, not the slow consultation. Advice on a
        // problem is asked for once in a row per model; a different model may ask again.
        std::lock_guard lock(ctx.route->lock);
        if (!ctx.last_advised_model || *ctx.last_advised_model != current) {
          ctx.last_advised_model = current;
          ask = true;
        }
      }
      if (ask) {
        if (auto advice = consult_advisor(ctx, *stuck, AdvisorTrigger::problem)) {
          results.push_back("\n<advisor>\n" + *advice + "\n</advisor>");
          // With advice given, the error counts start afresh and stuck is dropped, so the
          // escalation below is not reached.
          std::lock_guard lock(ctx.guards_lock);
          ctx.guards.errors.clear();
          stuck.reset();
        }
      }
    }
  }
  if (!results.empty()) {
    std::string content = join(results, "\n\n");
    ctx.env.store.update(ctx.session_id, [&](CodeSession& s) { s.history.push_back({"user", content}); });
  }
  // Taken before the stop check, so a stopped reply hands its picture over too.
  if (auto picture = ctx.take_picture()) state.pending_image = std::move(*picture);
  if (outcome.stop) return outcome;
  if (stuck) {
    // Reached when no new advice was had. A successful escalation clears the counts and the turn
    // goes on; otherwise the user is told and the turn gives up.
    if (escalate_turn(ctx, *stuck)) {
      std::lock_guard lock(ctx.guards_lock);
      ctx.guards.errors.clear();
    } else {
      ctx.env.store.push_msg(ctx.session_id, info_msg(tokens_stopped_text(*stuck)));
      outcome.gave_up = true;
      return outcome;
    }
  }
  if (done) {
    outcome.final_answer = true;
  } else if (std::all_of(calls.begin(), calls.end(), [](const ToolCall& c) { return c.name == "todos"; }) &&
             visible.size() >= 41) {
    // A reply with nothing but task list updates and at least 41 bytes of visible text ends the
    // turn if no step is open. An empty list passes, a missing session does not.
    auto session = ctx.env.store.get(ctx.session_id);
    outcome.final_answer = session && std::all_of(session->todos.begin(), session->todos.end(),
                                                  [](const Todo& t) { return t.status == "completed"; });
  }
  return outcome;
}
settings::AppSettings read_settings(const AgentEnv& env) {
  return env.settings ? env.settings() : settings::AppSettings{};
}

}  // namespace velk::code::agent
