// A team helper with a scripted model and a recording sandbox: its limits (steps, stop, budget),
// what it may write, what it reports about changes outside its part, and what it costs.
#include "delegate/team_helper.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include "shell_read/files.hpp"
#include "untrusted/untrusted.hpp"

namespace velk::delegate {
namespace {

using llm_client::ChatMessage;

struct Fixture {
  std::vector<std::string> replies;  // one per model call; past the end the call fails
  std::vector<std::vector<ChatMessage>> calls;
  std::vector<std::string> scripts;
  std::vector<std::pair<std::string, std::string>> writes;
  std::string find_output;  // what the change search prints
  std::string mailbox_output;
  double cost = 0.01;
  std::function<void(std::size_t call)> after_call;
  HelperList list;
  TeamContext ctx;

  explicit Fixture(std::vector<std::string> r) : replies(std::move(r)) {
    HelperEntry& entry = list.entries.emplace_back();
    entry.task = "1. part";
    entry.state = "working";
    ctx.mailbox = "/home/velk/.velk/teams/t1";
    ctx.search_base = "http://127.0.0.1:9";
    ctx.now_ms = [] { return std::int64_t{1700000000000}; };
    ctx.model = [this](const std::vector<ChatMessage>& m, std::string_view goal) -> std::expected<TeamAnswer, std::string> {
      EXPECT_EQ(goal, "Write the docs");
      calls.push_back(m);
      if (after_call) after_call(calls.size());
      if (calls.size() > replies.size()) return std::unexpected(std::string("model broke"));
      return TeamAnswer{replies[calls.size() - 1], "stub-model", cost};
    };
    ctx.sandbox.run = [this](std::string_view script, std::chrono::seconds, std::stop_token) {
      scripts.emplace_back(script);
      agent::SandboxOutput out;
      if (script.starts_with("find ")) out.stdout_text = find_output;
      if (script.find("@@MSG@@") != std::string_view::npos) out.stdout_text = std::exchange(mailbox_output, "");
      if (script == "false") out.code = 1, out.stderr_text = "failed\n";
      return out;
    };
    ctx.sandbox.write_file = [this](std::string_view path, std::string_view content) -> std::expected<std::string, std::string> {
      writes.emplace_back(path, content);
      return std::string(path);
    };
  }
  TeamHelperOutcome run(std::vector<std::string> claims = {"/home/velk/docs"}, std::string reports = "") {
    TeamHelperInput in;
    in.part = {3, "Write the docs", {}, std::move(claims)};
    in.index = 0;
    in.job = "Build a website";
    in.reports = std::move(reports);
    return run_team_helper(ctx, in, list);
  }
  std::string observation(std::size_t call) const { return calls.at(call).back().content; }
};

std::string act(std::string_view tool, std::string_view input) {
  return "Thought: next\nAction: " + std::string(tool) + "\nAction Input: " + std::string(input);
}

TEST(TeamHelper, PromptAndFirstMessage) {
  Fixture f({"Final Answer: done"});
  auto out = f.run({}, "Part 1: the base is there");
  ASSERT_TRUE(out.done);
  const auto& first = f.calls.at(0);
  EXPECT_TRUE(first[0].content.starts_with("You are helper-3 in a team of VELK's agent."));
  EXPECT_NE(first[0].content.find("your part: none – do not change files, only report. For anything"), std::string::npos);
  EXPECT_NE(first[0].content.find("coordinator\n\nReply format:\n"), std::string::npos);
  EXPECT_EQ(first[1].content,
            "The whole job (for context): Build a website\n\nYour part (helper-3): Write the docs\n\n"
            "Reports of the parts yours builds on:\nPart 1: the base is there");
  EXPECT_EQ(out.model, "stub-model");
  EXPECT_EQ(f.list.entries[0].step, 1u);
}

TEST(TeamHelper, EndConditions) {
  struct Case {
    std::vector<std::string> replies;
    std::string report;
    bool done;
    std::size_t calls;
    std::size_t commands;  // the user's commands that ran ("echo hi")
  } cases[] = {
      {{"Thought: both\nAction: run_command\nAction Input: echo hi\nFinal Answer: finished"}, "finished", true, 1, 0},
      {{"Final Answer:    ", "Final Answer: now"}, "now", true, 2, 0},
      {{"Thought: which format?"}, "The helper failed: model broke", false, 2, 0},
      {std::vector<std::string>(14, act("run_command", "echo hi")), "The helper ran out of steps without a report.", false,
       14, 14},
  };
  for (const auto& c : cases) {
    Fixture f(c.replies);
    auto out = f.run();
    EXPECT_EQ(out.report, c.report);
    EXPECT_EQ(out.done, c.done);
    EXPECT_EQ(f.calls.size(), c.calls) << c.report;
    // Each command reaches the sandbox as bash reads it.
    EXPECT_EQ(std::count(f.scripts.begin(), f.scripts.end(), shell_read::bash_invocation("echo hi")),
              static_cast<long>(c.commands))
        << c.report;
    if (c.calls == 14) {
      EXPECT_EQ(f.calls[13].back().content, "Last step: give your Final Answer now with what you have.");
    }
    if (c.report.starts_with("The helper failed")) {
      EXPECT_EQ(f.calls[1].back().content, "Reply with Thought/Action/Action Input or with Final Answer.");
    }
  }
}

TEST(TeamHelper, StopFlagAndCancelEndBeforeTheNextStep) {
  {
    Fixture f({act("run_command", "echo hi"), "Final Answer: never"});
    f.after_call = [&](std::size_t) { request_stop(f.list, 0); };
    auto out = f.run();
    EXPECT_EQ(out.report, "Stopped.");
    EXPECT_FALSE(out.done);
    EXPECT_EQ(f.calls.size(), 1u);  // the call under way finished; no further one
  }
  {
    Fixture f({"Final Answer: never"});
    bool cancel = true;
    f.ctx.cancelled = [&] { return cancel; };
    EXPECT_EQ(f.run().report, "Stopped.");
    EXPECT_TRUE(f.calls.empty());
  }
  // A stop for an index beyond the list changes nothing.
  HelperList list;
  list.entries.resize(2);
  request_stop(list, 5);
  EXPECT_FALSE(helper_stop_requested(list, 0) || helper_stop_requested(list, 1) || helper_stop_requested(list, 5));
}

TEST(TeamHelper, TokenBudgetIsSharedAndEndsTheHelper) {
  EXPECT_EQ(team_budget(0, 50), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(team_budget(1000, 400), 600u);
  EXPECT_EQ(team_budget(1000, 1400), 0u);
  {
    Fixture f({"Final Answer: never"});
    f.ctx.budget = 0;
    EXPECT_EQ(f.run().report, "Stopped: the team's token budget is used up.");
    EXPECT_TRUE(f.calls.empty());
  }
  Fixture f({act("read_file", "/home/velk/a"), "Final Answer: never"});
  f.ctx.budget = 10;
  auto out = f.run();
  EXPECT_EQ(out.report, "Stopped: the team's token budget is used up.");
  ASSERT_EQ(f.calls.size(), 1u);
  // Characters divided by 3 over the messages sent, plus the answer's.
  auto chars = [](std::string_view text) {
    return static_cast<std::uint64_t>(std::count_if(text.begin(), text.end(), [](char c) { return (c & 0xC0) != 0x80; }));
  };
  std::uint64_t want = 0;
  for (const auto& m : f.calls[0]) want += chars(m.content) / 3;
  want += chars(act("read_file", "/home/velk/a")) / 3;
  EXPECT_EQ(f.ctx.tokens.load(), want);
}

TEST(TeamHelper, EveryCallsCostLandsInTheEntry) {
  Fixture f({act("read_file", "/home/velk/a"), act("read_file", "/home/velk/b"), "Final Answer: ok"});
  f.cost = 0.25;
  f.run();
  EXPECT_DOUBLE_EQ(f.list.entries[0].cost_usd, 0.75);
  EXPECT_EQ(f.list.entries[0].step, 3u);
}

TEST(TeamHelper, WritesOnlyClaimedFiles) {
  struct Case {
    const char* input;
    const char* observation;
    bool written;
  } cases[] = {
      {"docs/a.md:::\n\n```md\n# Title\n```", "Written: /home/velk/docs/a.md (8 characters).", true},
      {"docs2/a.md:::x",
       "Refused: /home/velk/docs2/a.md is not one of your files (/home/velk/docs). Ask the coordinator with "
       "send_message if you need it.",
       false},
      {"../etc/passwd:::x", "../etc/passwd is outside the sandbox home.", false},
      {"docs/a.md", "write_file needs path:::content.", false},
  };
  for (const auto& c : cases) {
    Fixture f({act("write_file", c.input), "Final Answer: ok"});
    f.run();
    // What the tool brought back reaches the model marked as outside data.
    EXPECT_EQ(f.observation(1), "Observation: " + untrusted::wrap_tool_output("write_file", 1, c.observation)) << c.input;
    EXPECT_EQ(f.writes.size(), c.written ? 1u : 0u) << c.input;
    if (c.written) {
      EXPECT_EQ(f.writes[0].second, "# Title\n");  // leading breaks and the fence gone
    }
  }
  Fixture f({act("write_file", "docs/a.md:::x"), "Final Answer: ok"});
  f.run({});
  EXPECT_TRUE(f.writes.empty());
}

TEST(TeamHelper, CommandsReportChangesOutsideThePart) {
  Fixture f({act("run_command", "make docs"), "Final Answer: ok"});
  f.find_output = "/home/velk/docs/index.html\n  /home/velk/site/main.css \n\n/home/velk/notes.txt\n";
  auto out = f.run();
  ASSERT_EQ(out.warnings, std::vector<std::string>{"helper-3 changed files outside its part: /home/velk/site/main.css, "
                                                   "/home/velk/notes.txt"});
  EXPECT_NE(f.observation(1).find("exit 0\n\n\nWarning: this command changed files that are not yours: "
                                  "/home/velk/site/main.css, /home/velk/notes.txt. Put them back"),
            std::string::npos)
      << f.observation(1);
  // Mark, command, search, mark removal, in that order, with the mark quoted.
  std::vector<std::string> sandbox;
  for (const auto& s : f.scripts)
    if (s.find("@@MSG@@") == std::string::npos) sandbox.push_back(s);
  ASSERT_EQ(sandbox.size(), 4u);
  EXPECT_EQ(sandbox[0], "touch '/tmp/velk-team-helper-3-1700000000000.mark'");
  EXPECT_EQ(sandbox[1], shell_read::bash_invocation("make docs"));
  EXPECT_TRUE(sandbox[2].starts_with("find /home/velk -xdev -newer '/tmp/velk-team-helper-3-1700000000000.mark' -type f"));
  EXPECT_EQ(sandbox[3], "rm -f '/tmp/velk-team-helper-3-1700000000000.mark'");
  // A destructive command is refused at the careful level and nothing runs.
  Fixture careful({act("run_command", "rm -rf /home/velk/docs"), "Final Answer: ok"});
  careful.ctx.autonomy = "careful";
  careful.run();
  EXPECT_EQ(careful.observation(1),
            "Observation: " + untrusted::wrap_tool_output("run_command", 1,
                                                          "Refused: helpers cannot ask the user. Do it another way or "
                                                          "tell the coordinator in your report."));
  for (const auto& s : careful.scripts) EXPECT_EQ(s.find("rm -rf"), std::string::npos) << s;
}

TEST(TeamHelper, MessagesGoThroughTheMailbox) {
  Fixture f({act("send_message", "Koordinator: it's ready"), act("send_message", "boss: hi"),
             act("send_message", "no recipient"), "Final Answer: ok"});
  f.mailbox_output = "helper-1: use blue\n@@MSG@@\n";
  f.run();
  EXPECT_EQ(f.observation(1), "Observation: " + untrusted::wrap_tool_output("send_message", 1, "Sent to Koordinator."));
  EXPECT_EQ(f.observation(2), "Observation: " + untrusted::wrap_tool_output("send_message", 2, "Unknown recipient \"boss\": coordinator or helper-<number>."));
  EXPECT_EQ(f.observation(3), "Observation: " + untrusted::wrap_tool_output("send_message", 3, "send_message needs <recipient>: <text>."));
  // The first step read the helper's own mailbox and passed its message on.
  EXPECT_EQ(f.calls[0].back().content, "Messages for you:\nhelper-1: use blue");
  bool wrote = false;
  for (const auto& s : f.scripts)
    if (s.starts_with("mkdir -p '/home/velk/.velk/teams/t1/coordinator'")) wrote = true;
  EXPECT_TRUE(wrote);
}

TEST(TeamHelper, ResultLine) {
  EXPECT_EQ(result_line("  look around\r\nmore", "run_command", "ls"), "look around");
  EXPECT_EQ(result_line("", "run_command", "  ls -la \n x"), "run_command ls -la");
  EXPECT_EQ(result_line("", "", "x"), "");
  EXPECT_EQ(result_line(std::string(300, 'a'), "", ""), std::string(140, 'a'));
}

}  // namespace
}  // namespace velk::delegate
