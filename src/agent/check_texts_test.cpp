/*
 * Checks the user texts and model prompts of the answer checks in each interface language. The
 * tests switch the current language, look a key up with sample values, and expect that the key was
 * found, that the values were filled in, and how far the languages differ from one another. The
 * fixture puts the earlier language back after each test, so a test may switch freely.
 */
#include "agent/check_texts.hpp"

#include <gtest/gtest.h>

#include <set>
#include <utility>

#include "i18n/i18n.hpp"

namespace velk::agent {
namespace {

class CheckTexts : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = i18n::current_language(); }
  void TearDown() override { i18n::set_current_language(saved_); }
  i18n::Lang saved_{};
};

// Every user text exists in each interface language: filled completely and not the English one
// standing in for a language that lacks it.
TEST_F(CheckTexts, UserTextsSpeakAllSixLanguages) {
  struct Case {
    const char* key;
    // The list only refers to its values. They live as long as the local table because each entry
    // is brace-initialized in place; a Case copied out and kept longer would dangle.
    std::initializer_list<std::string_view> values;
  };
  const Case cases[] = {
      {"verify_step", {"2", "3"}},         {"verify_passed_step", {"1", "2"}}, {"verify_log_passed", {"1", "2", "ok"}},
      {"verify_log_unconfirmed", {"2", "x"}}, {"escalate_stuck", {"4"}},       {"review_step", {"1", "2", "model-a"}},
      {"review_passed", {"model-a", "fine"}}, {"review_failed", {"model-a", "gap"}}, {"verify_note_step_limit", {}},
      {"verify_no_action_reason", {}},     {"changed_label", {}},             {"escalate_gave_up", {}},
  };
  for (const Case& c : cases) {
    std::set<std::string> seen;
    for (i18n::Lang lang : i18n::kAllLanguages) {
      i18n::set_current_language(lang);
      std::string text = check_text(c.key, c.values);
      // An unknown key comes back as itself, so equality here means that the key has no text.
      EXPECT_NE(text, c.key) << c.key;
      EXPECT_EQ(text.find('{'), std::string::npos) << c.key << ": " << text;
      for (auto v : c.values) EXPECT_NE(text.find(v), std::string::npos) << c.key << ": " << text;
      seen.insert(text);
    }
    // The set drops duplicates: if one language fell back to the English text, six lookups would
    // leave five entries. The 6 is written out, so it must change together with kAllLanguages.
    EXPECT_EQ(seen.size(), 6u) << c.key;
  }
}

// "No task is running." has a German and a Spanish text; every other language reads the English one.
TEST_F(CheckTexts, NoTaskRunningSpeaksThreeLanguages) {
  // Such a key cannot join the table above, since its six lookups give three distinct texts. The
  // comparison is exact, so a new translation must also change its row here.
  const std::pair<i18n::Lang, const char*> cases[] = {
      {i18n::Lang::de, "Gerade läuft keine Aufgabe."}, {i18n::Lang::en, "No task is running."},
      {i18n::Lang::es, "No hay ninguna tarea en curso."}, {i18n::Lang::fr, "No task is running."},
      {i18n::Lang::it, "No task is running."}, {i18n::Lang::zh, "No task is running."}};
  for (const auto& [lang, text] : cases) {
    i18n::set_current_language(lang);
    EXPECT_EQ(check_text("no_task_running"), text);
  }
}

// Every prompt to the model exists in each interface language, filled completely; the words the
// answer is parsed by stay as they are. The project's check recipes are one text for every language.
TEST_F(CheckTexts, PromptsSpeakAllSixLanguages) {
  struct Case {
    const char* key;
    std::initializer_list<std::string_view> values;
    std::initializer_list<std::string_view> kept;
  };
  const Case cases[] = {
      {"cycle", {"1", "3", "first", "draft"}, {"Verification: PASSED – <", "Final Answer: <", "Verification: FAILED – <"}},
      {"first_cycle_acting", {}, {}},
      {"first_cycle_plain", {}, {"search"}},
      {"open_problems", {"gap"}, {}},
      {"no_verdict_note", {}, {"Verification: PASSED", "FAILED"}},
      {"not_tested_note", {}, {"PASSED"}},
      {"retest_no_verdict", {}, {"Verification: PASSED – <", "Verification: FAILED – <", "Final Answer: <"}},
      {"retest_untested", {}, {"PASSED", "Thought / Action / Action Input", "run_command", "Final Answer"}},
      {"no_action_nudge", {}, {"Thought / Action / Action Input", "write_file", "run_command"}},
      {"stocktaking", {"✓ a.txt"}, {"⚠", "✗", "PASSED"}},
      {"handover", {"model-a", "stuck", "the task"}, {}},
      {"review_found", {"- a gap"}, {"Final Answer"}},
      {"review",
       {"the task", "the log", "the answer"},
       {"{\"verdict\": \"PASSED\" ", " \"FAILED\", \"issues\": [", "\"summary\": "}},
  };
  for (const Case& c : cases) {
    std::set<std::string> seen;
    for (i18n::Lang lang : i18n::kAllLanguages) {
      i18n::set_current_language(lang);
      std::string text = check_prompt(c.key, c.values);
      SCOPED_TRACE(std::string(c.key) + " " + std::string(i18n::code(lang)));
      EXPECT_NE(text, c.key);
      // Looks for "{0}" and not for a bare brace as above, because the review prompt itself
      // contains JSON such as {"verdict": "PASSED" that must keep its braces.
      EXPECT_EQ(text.find("{0}"), std::string::npos) << text;
      for (auto v : c.values) EXPECT_NE(text.find(v), std::string::npos) << text;
      for (auto k : c.kept) EXPECT_NE(text.find(k), std::string::npos) << k << " in " << text;
      seen.insert(text);
    }
    EXPECT_EQ(seen.size(), 6u) << c.key;
  }
  for (i18n::Lang lang : i18n::kAllLanguages) {
    i18n::set_current_language(lang);
    EXPECT_EQ(check_prompt("recipes_green"), "All green.");
  }
}

TEST_F(CheckTexts, UnknownKeyGivesTheKey) {
  i18n::set_current_language(i18n::Lang::fr);
  // The text has no placeholder for the surplus value, so the result is the bare key.
  EXPECT_EQ(check_text("no_such_key", {"a"}), "no_such_key");
}

}  // namespace
}  // namespace velk::agent
