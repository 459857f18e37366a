/*
 * Carries out one upkeep run and its undo, and builds the prompt and route a run uses. run_upkeep
 * claims the shared status, archives old task notes, asks a model for a plan about the listed
 * lessons and notes, applies it, then stores the report and publishes the status again. The report
 * ties both halves together: it names the backup and the created files, and undo_upkeep reads it
 * back from the state file to reverse the run. While running is set in the shared status, further
 * runs and undos are refused.
 */
#include "maintenance/run.hpp"

#include "activity/log.hpp"
#include "i18n/i18n.hpp"
#include "llm_client/task_scope.hpp"
#include "maintenance/apply.hpp"
#include "maintenance/archive.hpp"
#include "maintenance/backup.hpp"
#include "maintenance/plan.hpp"
#include "maintenance/texts.hpp"
#include "memory/note.hpp"
#include "memory/notes.hpp"
#include "memory/vault.hpp"
#include "util/log.hpp"
#include "util/time_text.hpp"

namespace velk::maintenance {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDash = "\xE2\x80\x93";

router::RouteDecision decision_for(std::uint8_t tier, std::string model, bool local_mode) {
  router::RouteDecision d;
  d.mode = local_mode ? "local" : "auto";
  d.evaluated = false;
  d.requested_tier = local_mode ? 1 : 3;
  d.tier = tier;
  d.target_tier = tier;
  d.model = std::move(model);
  d.kind = "reasoning";
  return d;
}

// The keys here are the ones the model is told to use. parse_plan skips unknown keys, so renaming
// one only in this text would lose that part of a plan without an error. Only the sample tags and
// the summary hint follow the language.
std::string example_line(bool german) {
  return std::string(
             "{\"merge\":[{\"ids\":[\"L1\",\"L2\"],\"title\":\"\xE2\x80\xA6\",\"wrong\":\"\xE2\x80\xA6\",\"rule\":\"\xE2\x80\xA6\","
             "\"solution\":\"\xE2\x80\xA6\"}],\"delete\":[{\"id\":\"L3\",\"reason\":\"\xE2\x80\xA6\"}],\"improve\":[{\"id\":\"L4\","
             "\"title\":\"\xE2\x80\xA6\",\"wrong\":\"\xE2\x80\xA6\",\"rule\":\"\xE2\x80\xA6\"}],\"notes_merge\":[{\"ids\":[\"N1\",\"N2\"],"
             "\"title\":\"\xE2\x80\xA6\",\"content\":\"\xE2\x80\xA6\"}],\"notes_condense\":[{\"id\":\"N3\",\"content\":\"\xE2\x80\xA6\"}],"
             "\"notes_delete\":[{\"id\":\"N4\",\"reason\":\"\xE2\x80\xA6\"}],\"recipes\":[{\"title\":\"\xE2\x80\xA6\",\"tags\":\"") +
         (german ? "wort, wort" : "word, word") + "\",\"steps\":\"1. \xE2\x80\xA6\\n2. \xE2\x80\xA6\"}],\"summary\":\"" +
         (german ? "Ein bis zwei Sätze, was du verbessert hast." : "One or two sentences on what you improved.") + "\"}";
}

}  // namespace

std::string upkeep_prompt(const std::vector<std::string>& recipe_titles, const std::string& block, bool german) {
  std::string titles;
  for (std::size_t i = 0; i < recipe_titles.size(); ++i) {
    if (i) titles += " \xC2\xB7 ";
    titles += recipe_titles[i];
  }
  if (titles.empty()) titles = std::string(kDash);
  std::vector<std::string> lines;
  if (german) {
    lines = {
        "Du pflegst das Langzeitgedächtnis eines autonomen KI-Agenten (Obsidian-Vault eines Projekts). Ziel: Das "
        "Gedächtnis soll kleiner, klarer und nützlicher werden, damit der Agent künftige Aufgaben schneller und "
        "zuverlässiger erledigt.",
        "",
        "Du bekommst Lektionen ([L\xE2\x80\xA6], aus Fehlern gelernte Regeln) und Notizen ([N\xE2\x80\xA6], "
        "festgehaltenes Wissen). Entscheide:",
        "- merge: Lektionen, die dasselbe Problem beschreiben, zu EINER zusammenführen \xE2\x80\x93 mit "
        "allgemeingültiger Regel und konkreter Lösung.",
        "- delete: Lektionen ohne Nutzen für künftige Aufgaben (einmalige Zufälle, Tippfehler, kurze "
        "Netzwerk-Aussetzer, vollständig durch andere abgedeckt).",
        "- improve: Lektionen, deren Regel vage oder zu speziell ist \xE2\x80\x93 Regel präzise und allgemein "
        "formulieren.",
        "- notes_merge / notes_condense / notes_delete: doppelte Notizen zusammenführen, lange oder mehrfach ergänzte "
        "Notizen auf das Wesentliche verdichten, veraltete oder wertlose löschen.",
        "- recipes: höchstens 3 neue Handgriffe (bewährte Schritt-für-Schritt-Abläufe mit den Werkzeugen des Agenten "
        "wie run_command, write_file, open_app, open_url, read_page, type_text, press_key), nur wenn mehrere Einträge "
        "denselben erfolgreichen Ablauf zeigen und es ihn noch nicht als Handgriff gibt.",
        "Regeln: Nichts erfinden \xE2\x80\x93 nur Wissen aus den Einträgen verwenden. Fakten, Zugangswege, Pfade und "
        "Befehle erhalten. Jede ID höchstens einmal verwenden. Im Zweifel nichts ändern. Schreibe in der Sprache der "
        "Einträge.",
        "",
        "Antworte NUR mit JSON in genau diesem Format (leere Listen sind erlaubt):",
        example_line(true),
        "",
        "Vorhandene Handgriffe: " + titles,
        "",
        block,
    };
  } else {
    lines = {
        "You maintain the long-term memory of an autonomous AI agent (the Obsidian vault of one project). Goal: the "
        "memory gets smaller, clearer and more useful, so the agent finishes future tasks faster and more reliably.",
        "",
        "You get lessons ([L\xE2\x80\xA6], rules learned from mistakes) and notes ([N\xE2\x80\xA6], recorded "
        "knowledge). Decide:",
        "- merge: lessons that describe the same problem become ONE \xE2\x80\x93 with a general rule and a concrete "
        "solution.",
        "- delete: lessons of no use for future tasks (one-off accidents, typos, short network hiccups, fully covered "
        "by others).",
        "- improve: lessons whose rule is vague or too specific \xE2\x80\x93 make the rule precise and general.",
        "- notes_merge / notes_condense / notes_delete: merge duplicate notes, condense long or repeatedly extended "
        "notes to the essentials, delete outdated or worthless ones.",
        "- recipes: at most 3 new recipes (proven step-by-step procedures with the agent's tools such as run_command, "
        "write_file, open_app, open_url, read_page, type_text, press_key), only when several entries show the same "
        "successful procedure and there is no recipe for it yet.",
        "Rules: invent nothing \xE2\x80\x93 only use knowledge from the entries. Keep facts, access routes, paths and "
        "commands. Use every ID at most once. When in doubt, change nothing. Write in the language of the entries.",
        "",
        "Answer ONLY with JSON in exactly this format (empty lists are allowed):",
        example_line(false),
        "",
        "Existing recipes: " + titles,
        "",
        block,
    };
  }
  // Newlines go between the lines and none after the last, so the prompt ends with the entries
  // exactly as block holds them.
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out.push_back('\n');
    out += lines[i];
  }
  return out;
}

// Tries the routes in a fixed order. In local mode the local model is taken without asking for
// availability; otherwise an automatic run accepts local or nothing, and a run started by hand
// prefers paid, then local if no free route exists, then free.
std::optional<router::RouteDecision> choose_route(const UpkeepModel& model, bool automatic) {
  RoutingConfig config = model.config();
  if (config.mode == "local") return decision_for(1, config.local_model, true);
  Availability available = model.availability(config);
  if (automatic) {
    if (!available.local) return std::nullopt;
    return decision_for(1, config.local_model, false);
  }
  router::RouteDecision d;
  if (available.paid) {
    d = decision_for(3, config.paid_model, false);
    model.price_cap(d);
  } else if (available.local && !available.free) {
    d = decision_for(1, config.local_model, false);
  } else {
    // Also reached when nothing is available, which leaves it to the model call to succeed or
    // fail. Without a pick, the configured free_model is used.
    d = decision_for(2, model.pick_free().value_or(config.free_model), false);
  }
  return d;
}

std::expected<UpkeepReport, std::string> run_upkeep(const RunContext& ctx, const fs::path& vault) {
  auto now = [&] { return ctx.now ? ctx.now() : std::chrono::system_clock::now(); };
  // 1-2: one run at a time.
  bool refused = ctx.upkeep.update([&](UpkeepStatus& s) {
    // Testing and setting running in one update keeps two callers from both seeing false. A
    // refused call leaves the status as it was and returns before the first event.
    if (s.running) return true;
    StateFile file = load_state(vault);
    s = UpkeepStatus{true, vault.string(), file.last_run, file.report, ""};
    return false;
  });
  if (refused) return std::unexpected(upkeep_text("upkeep_running"));
  set_status(ctx.upkeep);

  // 3-4: a handle of its own, a copy of its index, the backup and a new report.
  memory::Memory handle = memory::ensure_vault(vault);
  memory::list_notes(handle);
  std::vector<memory::MemoryNote> notes = handle.notes();
  UpkeepBackup backup = make_backup(vault, now());
  UpkeepReport report;
  report.backup = backup.name;

  // Holds the steps that can fail. A return in here leaves only the lambda, so the code after it
  // still clears running, emits the final status and records the activity for either outcome.
  auto body = [&]() -> std::expected<void, std::string> {
    // 5: the task archive.
    auto archived = archive_tasks(vault, notes, backup, report.created);
    // Archiving comes before the model is asked, so a run that fails later may already have moved
    // task notes; report.created and the backup are handed in to hold what undo needs for that.
    if (!archived) return std::unexpected(archived.error());
    report.archived_tasks = *archived;
    // 6-7: route and entries.
    auto decision = choose_route(ctx.model, ctx.automatic);
    if (!decision) return std::unexpected(upkeep_text("upkeep_model_failed", {upkeep_text("upkeep_no_local_model")}));
    bool local = decision->tier == 1;
    std::vector<memory::MemoryNote> lessons, listed_notes;
    std::vector<std::string> recipe_titles;
    for (const auto& n : notes) {
      // A local model gets at most 30 lessons and 15 notes, the other routes 120 and 60; with 40
      // lessons on tier 1 the last ten in index order are left out. Recipe titles are not limited.
      if (n.kind == "lektion" && lessons.size() < (local ? 30u : 120u)) lessons.push_back(n);
      if (n.kind == "notiz" && listed_notes.size() < (local ? 15u : 60u)) listed_notes.push_back(n);
      if (n.kind == "handgriff") recipe_titles.push_back(n.title);
    }
    // 8: small vaults cost no model call.
    if (lessons.size() + listed_notes.size() < 6) return {};
    // 9-11: ask the model for a plan.
    bool german = i18n::current_language() == i18n::Lang::de;
    std::string prompt = upkeep_prompt(recipe_titles, lessons_block(lessons, listed_notes), german);
    // An entry that a private project's task wrote keeps the call to the routes such a project
    // may use, whatever project the vault belongs to now.
    llm_client::TaskValues values = llm_client::task_values();
    // This can only turn the mark on, so a task that is already private stays private even if no
    // entry is.
    for (const auto* list : {&lessons, &listed_notes})
      for (const auto& n : *list) values.private_task = values.private_task || n.is_private;
    llm_client::TaskScope scope(std::move(values));
    auto answer = ctx.model.complete(prompt, 0.2, local ? 4000u : 12000u, *decision);
    if (!answer) {
      return std::unexpected(answer.error().own_text ? answer.error().text
                                                     : upkeep_text("upkeep_model_failed", {answer.error().text}));
    }
    report.model = answer->model;
    auto plan = parse_plan(answer->text);
    if (!plan) return std::unexpected(upkeep_text("upkeep_unreadable"));
    // 12: apply it.
    if (auto applied = apply_plan(PlanInputs{vault, *plan, lessons, listed_notes, recipe_titles, backup}, report, now());
        !applied)
      return applied;
    report.summary = memory::shorten(memory::trim(plan->summary), 600);
    return {};
  };

  auto outcome = body();
  report.finished = util::utc_rfc3339(now());
  // Read before anything is saved below, so that a failed run can write the earlier last_run back
  // beside its own report.
  StateFile before = load_state(vault);
  std::error_code ec;
  // The backup folder appears only once something was backed up, so a run that archives nothing
  // and gets no answer has neither folder nor created files and leaves the state file untouched.
  bool changed = !report.created.empty() || fs::exists(backup.folder, ec);
  if (outcome) {
    // 13: status file, report note, pruning.
    (void)save_state(vault, StateFile{report.finished, report});
    write_report(vault, report);
    prune_backups(vault, report.backup);
  } else if (changed) {
    // A failed run that already changed the vault can be undone like a completed one; its last
    // run stays the earlier one, so the due rule tries again.
    (void)save_state(vault, StateFile{before.last_run, report});
  }
  // 14: final status.
  ctx.upkeep.update([&](UpkeepStatus& s) {
    s.running = false;
    if (outcome) {
      s.error.clear();
      s.last_run = report.finished;
      s.report = report;
    } else {
      s.error = outcome.error();
      if (changed) s.report = report;
    }
    return 0;
  });
  set_status(ctx.upkeep);
  // 15-16: activity entry and log line.
  std::string_view status = outcome ? "completed" : "failed";
  if (ctx.record_activity) {
    ctx.record_activity(status, upkeep_title());
  } else {
    activity::default_log().record("upkeep", status, upkeep_title(), "", "", 0);
  }
  if (!outcome) {
    util::logf("MEMORY", "Pflege nicht abgeschlossen: {}", outcome.error());
    return std::unexpected(outcome.error());
  }
  util::logf("MEMORY",
             "Pflege mit {}: {} Lektionen zusammengeführt, {} verbessert, {} entfernt, {} Notizen zusammengeführt, {} "
             "verdichtet, {} entfernt, {} Handgriffe, {} Aufgaben archiviert",
             report.model, report.merged, report.improved, report.removed, report.notes_merged, report.notes_condensed,
             report.notes_removed, report.recipes, report.archived_tasks);
  return report;
}

// Works in an order that can be repeated: check the report, remove the created files, restore the
// backup, and only then mark the report as undone. If restoring fails, the stored report is still
// open, so a later call can try again.
std::expected<UpkeepStatus, std::string> undo_upkeep(const UpkeepState& upkeep, const fs::path& vault, bool agent_busy) {
  if (agent_busy) return std::unexpected(upkeep_text("upkeep_agent_busy"));
  // The undo marks the status as running (without an event) so no run starts while it works.
  bool refused = upkeep.update([](UpkeepStatus& s) {
    if (s.running) return true;
    s.running = true;
    return false;
  });
  if (refused) return std::unexpected(upkeep_text("upkeep_running"));
  // Each early exit between here and the final update has to call this, or running stays set and
  // later runs and undos are refused.
  auto release = [&] { upkeep.update([](UpkeepStatus& s) { return s.running = false; }); };

  StateFile file = load_state(vault);
  // An empty backup name has to stop here, because joined to the vault it would name the vault
  // folder itself.
  if (!file.report || file.report->undone || file.report->backup.empty()) {
    release();
    return std::unexpected(upkeep_text("upkeep_nothing_to_undo"));
  }
  UpkeepReport report = *file.report;
  fs::path backup = vault / fs::path(report.backup);
  // recipes is not in the list: a recipe is a new file, and removing it is enough. The other
  // counts stand for existing notes that were changed, moved or deleted, which need the backup, so
  // merged = 2 without the folder stops with upkeep_backup_missing.
  bool counted = report.merged || report.improved || report.removed || report.notes_merged ||
                 report.notes_condensed || report.notes_removed || report.archived_tasks;
  std::error_code ec;
  if (counted) {
    if (!fs::exists(backup, ec)) {
      release();
      return std::unexpected(upkeep_text("upkeep_backup_missing", {report.backup}));
    }
  } else if (report.created.empty()) {
    // A run that counted nothing and created nothing, such as one with the plan {}, has nothing to
    // take back.
    release();
    return std::unexpected(upkeep_text("upkeep_nothing_to_undo"));
  }
  // Removal comes before the restore, so a path that is both created and backed up ends with its
  // backed-up content.
  for (const auto& created : report.created) {
    auto path = memory::check_note_path(vault, created);
    // The paths come from a file in the vault, so those check_note_path refuses, such as
    // ../outside.md, are passed over and the rest still go.
    if (!path || created.empty()) continue;
    fs::remove(*path, ec);
  }
  if (auto restored = restore_backup(backup, backup, vault); !restored) {
    release();
    return std::unexpected(restored.error());
  }
  // last_run is kept as it was, so the due rule goes on counting from the undone run.
  report.undone = true;
  (void)save_state(vault, StateFile{file.last_run, report});
  write_undo_entry(vault, report);
  upkeep.update([&](UpkeepStatus& s) {
    s = UpkeepStatus{false, vault.string(), file.last_run, report, ""};
    return 0;
  });
  set_status(upkeep);
  util::logf("MEMORY", "Pflege vom {} rückgängig gemacht", report.finished);
  return read_status(upkeep, vault);
}

}  // namespace velk::maintenance
