/*
 * Checks the lookup table through its public functions: that codes are present in all six
 * languages, and that language choice and placeholder filling give the exact strings. The current
 * language is shared state, so the second test sets it before each group of textf calls and leaves
 * it at English.
 */
#include "ollama/texts.hpp"

#include <gtest/gtest.h>

namespace velk::ollama {
namespace {

TEST(LocalTexts, EveryCodeTheModuleShowsExistsInAllSixLanguages) {
  for (const char* code :
       {"setup_running", "preparing", "cancelled", "ollama_not_installed", "starting_ollama", "ollama_start_failed",
        "ollama_no_answer", "downloading_ollama", "downloading_ollama_progress", "download_failed",
        "download_stalled", "download_interrupted", "download_incomplete", "verifying_digest", "digest_mismatch",
        "no_pinned_release", "install_aborted", "installing_ollama", "unpack_failed", "ollama_exe_missing",
        "ollama_running", "ollama_still_running", "ollama_unreachable", "delete_failed", "pulling",
        "pulling_progress", "pull_failed", "pull_stalled", "ollama_connection_lost", "pull_ended_early",
        "model_not_visible", "phase_pulling_manifest", "phase_verifying_digest", "phase_writing_manifest",
        "phase_success", "rec_gpu", "rec_cpu", "rec_tiny", "rec_no_catalog", "source_live", "source_cache",
        "source_builtin", "local_model_empty", "local_upgrade_ready", "models_new_title"}) {
    EXPECT_TRUE(has_text(code)) << code;
  }
  // text() answers an unknown code with the code itself and so cannot report a gap; has_text is
  // what tells a missing entry from a real text.
  EXPECT_FALSE(has_text("no_such_code"));
  EXPECT_EQ(text("no_such_code"), "no_such_code");
}

TEST(LocalTexts, TextsFollowTheLanguageAndFillTheirPlaces) {
  EXPECT_EQ(text_in("setup_running", i18n::Lang::de), "Es läuft bereits eine Installation.");
  EXPECT_EQ(text_in("cancelled", i18n::Lang::zh), "已取消。");
  i18n::set_current_language(i18n::Lang::es);
  EXPECT_EQ(textf("delete_failed", {"404 Not Found", "nope"}), "No se pudo eliminar (HTTP 404 Not Found): nope");
  i18n::set_current_language(i18n::Lang::en);
  // Values are matched by index, not by their place in the sentence: {0} is the date and {1} the
  // host, though the host comes first in the English text.
  EXPECT_EQ(textf("source_cache", {"2026-10-08", "ollama.com"}), "ollama.com, as of 2026-10-08");
  // A value holding a placeholder is not filled again.
  EXPECT_EQ(textf("pulling_progress", {"{1}", "1 MB"}), "Downloading {1} … 1 MB");
}

}  // namespace
}  // namespace velk::ollama
