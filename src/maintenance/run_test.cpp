/*
 * Runs run_upkeep and undo_upkeep against a vault in a temporary folder, with a scripted model in
 * place of a live one. RunTest holds what the model callbacks return and records what they
 * receive; context() builds a fresh RunContext that points back at those members, so a test can
 * change config, available or answers between runs. The helpers lessons, notes and tasks fill the
 * vault, and snapshot lets a test compare its files before and after an undo.
 */
#include "maintenance/run.hpp"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "events/events.hpp"
#include "llm_client/task_scope.hpp"
#include "maintenance/archive.hpp"
#include "maintenance/backup.hpp"
#include "maintenance/texts.hpp"
#include "memory/files.hpp"
#include "memory/note.hpp"
#include "memory/vault.hpp"
#include "util/test_tempdir.hpp"

namespace velk::maintenance {
namespace {
namespace fs = std::filesystem;
using util::testing::TempDir;

// Every file of the vault with its bytes (the status file, report note and backups left out).
std::map<std::string, std::string> snapshot(const fs::path& vault) {
  std::map<std::string, std::string> out;
  for (auto& e : fs::recursive_directory_iterator(vault)) {
    std::string rel = fs::relative(e.path(), vault).string();
    // A run leaves these behind even after its undo, so comparing them would make an undone run
    // look like a change.
    if (rel.starts_with(".velk-backup") || rel == kStateFileName || rel == kReportNote) continue;
    if (e.is_regular_file()) out[rel] = memory::read_file(e.path()).value_or("");
  }
  return out;
}

struct RunTest : ::testing::Test {
  TempDir tmp;
  fs::path vault() const { return tmp.path() / "vault"; }
  UpkeepState upkeep;
  RoutingConfig config;
  // The order is local, free, paid: only the free route is open by default, which leads
  // choose_route to tier 2.
  Availability available{false, true, false};
  std::vector<std::string> prompts;
  std::vector<bool> private_calls;
  std::vector<router::RouteDecision> decisions;
  std::vector<std::uint32_t> max_tokens;
  std::vector<std::expected<ModelAnswer, ModelFailure>> answers;
  std::vector<std::string> activity;
  std::mutex events_mutex;
  std::vector<nlohmann::json> events;

  void SetUp() override {
    ASSERT_TRUE(memory::init_vault(vault(), memory::InitOptions{tmp.path()}));
    events::set_sink([this](const std::string& name, const nlohmann::json& payload) {
      std::lock_guard lock(events_mutex);
      if (name == "memory-event") events.push_back(payload);
    });
  }
  void TearDown() override { events::clear_sink(); }

  RunContext context(bool automatic = false) {
    RunContext c;
    // This copies the state handle and does not start a new state: copies share one status, which
    // is why the tests can read the result of a run from their own upkeep.
    c.upkeep = upkeep;
    c.automatic = automatic;
    c.model.config = [this] { return config; };
    c.model.availability = [this](const RoutingConfig&) { return available; };
    c.model.pick_free = [] { return std::optional<std::string>("free/model"); };
    c.model.price_cap = [](router::RouteDecision&) {};
    c.model.complete = [this](const std::string& prompt, double, std::uint32_t tokens, router::RouteDecision& d)
        -> std::expected<ModelAnswer, ModelFailure> {
      prompts.push_back(prompt);
      // Read inside the call, because that is when the run's task scope is in force.
      private_calls.push_back(llm_client::task_values().private_task);
      decisions.push_back(d);
      max_tokens.push_back(tokens);
      // Answers are used up in order, one per call; an empty list stands for a model that cannot
      // be reached, so a test gets a failure by queuing nothing.
      if (answers.empty()) return std::unexpected(ModelFailure{"NO_MODEL_AVAILABLE", false});
      auto a = answers.front();
      answers.erase(answers.begin());
      return a;
    };
    c.record_activity = [this](std::string_view status, std::string_view) { activity.emplace_back(status); };
    return c;
  }
  // Each lesson gets a later date than the one before, l0 2025-01-10 and l3 2025-01-13, so the one
  // with the highest index is the newest and is listed as L1.
  void lessons(int n, const std::string& prefix = "l") {
    for (int i = 0; i < n; ++i) {
      ASSERT_TRUE(memory::write_file(vault() / "10 Lektionen" / (prefix + std::to_string(i) + ".md"),
                                     "---\ntype: lektion\nstatus: offen\naktualisiert: \"2025-01-" +
                                         std::to_string(10 + i) + "\"\n---\n# " + prefix + std::to_string(i) +
                                         "\n\n## Was ich falsch gemacht habe\nw\n\n## Regel\nr\n"));
    }
  }
  void notes(int n) {
    for (int i = 0; i < n; ++i)
      ASSERT_TRUE(memory::write_file(vault() / "30 Notizen" / ("n" + std::to_string(i) + ".md"),
                                     "---\ntype: notiz\n---\n# n" + std::to_string(i) + "\ntext " + std::to_string(i) + "\n"));
  }
  // The erstellt values run from 100 upward with three digits each, so they sort the same as text
  // and as numbers, and t100 is the oldest.
  void tasks(int n) {
    for (int i = 0; i < n; ++i)
      ASSERT_TRUE(memory::write_file(vault() / "20 Aufgaben" / ("t" + std::to_string(100 + i) + ".md"),
                                     "---\ntype: aufgabe\nerstellt: \"" + std::to_string(100 + i) + "\"\n---\n# t\n"));
  }
};

// 3 lessons and 2 notes make 5, one short of the 6 that lead to a model call. 61 tasks are one
// more than stay in place, so the run still archives one and counts as completed.
TEST_F(RunTest, SmallVaultAsksNoModel) {
  lessons(3);
  notes(2);
  tasks(61);
  auto report = run_upkeep(context(), vault());
  ASSERT_TRUE(report) << report.error();
  EXPECT_TRUE(prompts.empty());
  EXPECT_EQ(report->model, "");
  EXPECT_EQ(report->archived_tasks, 1u);
  EXPECT_EQ(load_state(vault()).last_run, report->finished);
  EXPECT_TRUE(fs::exists(vault() / std::string(kReportNote)));
  EXPECT_EQ(activity, (std::vector<std::string>{"completed"}));
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(events[0]["status"]["running"].get<bool>());
  EXPECT_FALSE(events[1]["status"]["running"].get<bool>());
  EXPECT_EQ(upkeep.get().report, *report);
}

// An entry a private project's task wrote makes the model call private, whatever project owns the
// vault now; what the upkeep makes of such entries stays marked.
TEST_F(RunTest, EntriesOfAPrivateTaskKeepTheCallAndWhatComesOfThemPrivate) {
  // Six entries without the mark are enough to reach the model, so the first run records a call
  // that is not private, and its failure changes nothing before the private lesson is added.
  lessons(3);
  notes(3);
  ASSERT_FALSE(run_upkeep(context(), vault())) << "no answer: the run fails after its call";
  // The date is later than those from lessons(3), which end at 2025-01-12, so p0 becomes L1 and is
  // part of the merge.
  ASSERT_TRUE(memory::write_file(vault() / "10 Lektionen" / "p0.md",
                                 "---\ntype: lektion\nstatus: offen\nprivat: ja\naktualisiert: \"2025-02-01\"\n---\n# "
                                 "p0\n\n## Was ich falsch gemacht habe\nw\n\n## Regel\nr\n"));
  answers.push_back(ModelAnswer{
      R"({"merge":[{"ids":["L1","L2"],"title":"Merged","wrong":"w","rule":"r","solution":"s"}],"summary":"ok"})", "m"});
  auto report = run_upkeep(context(), vault());
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(private_calls, (std::vector<bool>{false, true}));
  ASSERT_EQ(report->created.size(), 1u);
  const std::string merged = *memory::read_file(vault() / report->created[0]);
  // L1 is the newest lesson, the private one.
  EXPECT_EQ(memory::parse_front_matter(merged).fields["privat"], "ja") << merged;
}

// The first run has an empty plan and sets last_run. The tasks are added after it, so the second
// run has something to archive before its answer turns out unreadable.
TEST_F(RunTest, UnreadableAnswerKeepsThePreviousReportUndoable) {
  lessons(6);
  answers.push_back(ModelAnswer{"{}", "m"});
  auto first = run_upkeep(context(), vault());
  ASSERT_TRUE(first);
  tasks(61);
  answers.push_back(ModelAnswer{"Ich habe keinen Plan.", "m"});
  auto failed = run_upkeep(context(), vault());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), upkeep_text("upkeep_unreadable"));
  EXPECT_EQ(upkeep.get().error, failed.error());
  // The archive step already ran: its report is stored so undo can take it back, last_run stays.
  StateFile s = load_state(vault());
  EXPECT_EQ(s.last_run, first->finished);
  ASSERT_TRUE(s.report);
  EXPECT_EQ(s.report->archived_tasks, 1u);
  ASSERT_TRUE(undo_upkeep(upkeep, vault(), false));
  EXPECT_TRUE(fs::exists(vault() / "20 Aufgaben/t100.md"));
  EXPECT_FALSE(fs::exists(vault() / "20 Aufgaben/Archiv/t100.md"));
}

// Six lessons reach the model, but with no tasks to archive and no answer the run changes no note,
// so no state file appears.
TEST_F(RunTest, ModelFailureChangesNothing) {
  lessons(6);
  auto failed = run_upkeep(context(), vault());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), upkeep_text("upkeep_model_failed", {"NO_MODEL_AVAILABLE"}));
  EXPECT_FALSE(fs::exists(vault() / kStateFileName));
  EXPECT_EQ(activity, (std::vector<std::string>{"failed"}));
  answers.push_back(std::unexpected(ModelFailure{"the router's own text", true}));
  EXPECT_EQ(run_upkeep(context(), vault()).error(), "the router's own text");
}

// running is set by hand to stand for a run in progress. The refusal comes before the first event
// and the activity entry, so both lists stay empty.
TEST_F(RunTest, SecondRunIsRefusedWithoutEvent) {
  upkeep.update([](UpkeepStatus& s) { return s.running = true; });
  EXPECT_EQ(run_upkeep(context(), vault()).error(), upkeep_text("upkeep_running"));
  EXPECT_TRUE(events.empty());
  EXPECT_TRUE(activity.empty());
}

// 40 lessons and 20 notes exceed the local limits of 30 and 15, so L31 and N16 must be missing
// from the prompt. The second half calls choose_route directly, without a run.
TEST_F(RunTest, RouteChoice) {
  lessons(40);
  notes(20);
  config.mode = "local";
  config.local_model = "qwen";
  answers.push_back(ModelAnswer{"{}", "qwen"});
  ASSERT_TRUE(run_upkeep(context(), vault()));
  ASSERT_EQ(decisions.size(), 1u);
  EXPECT_EQ(decisions[0].tier, 1);
  EXPECT_EQ(decisions[0].mode, "local");
  EXPECT_EQ(max_tokens[0], 4000u);
  EXPECT_NE(prompts[0].find("[L30]"), std::string::npos);
  EXPECT_EQ(prompts[0].find("[L31]"), std::string::npos);
  EXPECT_NE(prompts[0].find("[N15]"), std::string::npos);
  EXPECT_EQ(prompts[0].find("[N16]"), std::string::npos);
  EXPECT_NE(prompts[0].find("Existing recipes: "), std::string::npos);

  config.mode = "auto";
  config.paid_model = "paid/big";
  available = {true, true, true};
  EXPECT_EQ(choose_route(context().model, false)->model, "paid/big");
  EXPECT_EQ(choose_route(context().model, false)->tier, 3);
  // Automatic runs never send the notes to a paid or remote model.
  EXPECT_EQ(choose_route(context().model, true)->tier, 1);
  available = {false, true, true};
  EXPECT_FALSE(choose_route(context().model, true));
  available = {true, false, false};
  EXPECT_EQ(choose_route(context().model, false)->tier, 1);
  available = {false, true, false};
  EXPECT_EQ(choose_route(context().model, false)->model, "free/model");
}

TEST_F(RunTest, PromptWithoutRecipes) {
  std::string p = upkeep_prompt({}, "BLOCK", false);
  EXPECT_NE(p.find("\nExisting recipes: \xE2\x80\x93\n\nBLOCK"), std::string::npos);
  EXPECT_NE(p.find(R"("tags":"word, word","steps":"1. …\n2. …"}],"summary":"One or two sentences on what you improved."})"),
            std::string::npos);
  EXPECT_TRUE(upkeep_prompt({"A", "B"}, "", true).ends_with("Vorhandene Handgriffe: A \xC2\xB7 B\n\n"));
}

// The plan and the 62 tasks make the run merge, delete, create and archive files, and the undo has
// to reverse all of it.
TEST_F(RunTest, PlanRunAndUndoRestoreTheVaultByteForByte) {
  lessons(4);
  notes(4);
  tasks(62);
  auto before = snapshot(vault());
  answers.push_back(ModelAnswer{R"(Plan:
{"merge": [{"ids": ["L1", "L2"], "title": "Zusammen", "wrong": "w", "rule": "immer prüfen", "solution": "s"}],
 "notes_merge": [{"ids": ["N1", "N2"], "title": "Wissen", "content": "vereinter Text"}],
 "notes_delete": [{"id": "N3"}],
 "recipes": [{"title": "Ablauf", "tags": "x", "steps": "1. erst dies\n2. dann das"}],
 "summary": "Zwei Lektionen vereint."})", "model-1"});
  auto report = run_upkeep(context(), vault());
  ASSERT_TRUE(report) << report.error();
  // Counts the lessons that went into the merge, not the merged notes written.
  EXPECT_EQ(report->merged, 2u);
  EXPECT_EQ(report->notes_merged, 2u);
  EXPECT_EQ(report->notes_removed, 1u);
  EXPECT_EQ(report->recipes, 1u);
  EXPECT_EQ(report->archived_tasks, 2u);
  EXPECT_EQ(report->summary, "Zwei Lektionen vereint.");
  EXPECT_EQ(report->model, "model-1");
  EXPECT_NE(snapshot(vault()), before);
  std::string note = *memory::read_file(vault() / std::string(kReportNote));
  EXPECT_NE(note.find("Zwei Lektionen vereint."), std::string::npos);

  auto status = undo_upkeep(upkeep, vault(), false);
  ASSERT_TRUE(status) << status.error();
  EXPECT_TRUE(status->report->undone);
  EXPECT_EQ(snapshot(vault()), before);
  // The stored report is now marked undone, so it cannot be undone twice; the next line shows that
  // a busy agent is reported before the stored report is even looked at.
  EXPECT_EQ(undo_upkeep(upkeep, vault(), false).error(), upkeep_text("upkeep_nothing_to_undo"));
  EXPECT_EQ(undo_upkeep(upkeep, vault(), true).error(), upkeep_text("upkeep_agent_busy"));
}

TEST_F(RunTest, UndoRules) {
  EXPECT_EQ(undo_upkeep(upkeep, vault(), false).error(), upkeep_text("upkeep_nothing_to_undo"));
  // Only recipes: no backup folder is needed; created paths outside the vault are skipped.
  ASSERT_TRUE(memory::write_file(vault() / "05 Handgriffe/R.md", "r"));
  ASSERT_TRUE(memory::write_file(tmp.path() / "outside.md", "keep"));
  UpkeepReport r;
  r.backup = ".velk-backup/none";
  r.recipes = 1;
  r.created = {"05 Handgriffe/R.md", "../outside.md", "C:x"};
  ASSERT_TRUE(save_state(vault(), StateFile{"t", r}));
  ASSERT_TRUE(undo_upkeep(upkeep, vault(), false));
  EXPECT_FALSE(fs::exists(vault() / "05 Handgriffe/R.md"));
  EXPECT_TRUE(fs::exists(tmp.path() / "outside.md"));
  EXPECT_TRUE(load_state(vault()).report->undone);
  // Counted changes need the backup folder.
  r.merged = 2;
  // r itself still has undone = false, so saving it again makes the report open for another undo.
  ASSERT_TRUE(save_state(vault(), StateFile{"t", r}));
  EXPECT_EQ(undo_upkeep(upkeep, vault(), false).error(), upkeep_text("upkeep_backup_missing", {".velk-backup/none"}));
  // The refusal has to release the status, or no further run could start.
  EXPECT_FALSE(upkeep.get().running);
}

}  // namespace
}  // namespace velk::maintenance
