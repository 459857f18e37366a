/*
 * Runs the answer checks against tables of sample texts and the digest reader against a fake
 * sandbox port, so no real command is executed. The table rows are independent of each other, and
 * a failing row prints its texts.
 */
#include "agent/answer_checks.hpp"

#include <gtest/gtest.h>

namespace velk::agent {
namespace {

// The character before the word decides: the hyphen in "über-saved" lets the word start, while the
// "ä" in "äsaved" counts as a letter. An empty word is not found.
TEST(HasWordStart, Table) {
  struct Case {
    const char* text;
    const char* word;
    bool want;
  } cases[] = {{"I saved it", "saved", true}, {"saved.", "saved", true}, {"unsaved", "saved", false},
               {"saved", "save", true},       {"über-saved", "saved", true}, {"äsaved", "saved", false},
               {"x", "", false}};
  for (const auto& c : cases) EXPECT_EQ(has_word_start(c.text, c.word), c.want) << c.text << " / " << c.word;
}

// The two questions differ only in the path: "Done." counts as a claim when the request names
// ~/a.txt.
TEST(ClaimsDone, Table) {
  struct Case {
    const char* request;
    const char* answer;
    bool want;
  } cases[] = {
      {"Write a file hello.txt", "The file was written.", true},
      {"Schreib eine Datei", "Die Datei ist geschrieben.", true},
      {"Escribe un archivo y guarda", "Archivo guardado.", true},
      {"Crée un fichier", "Fichier créé.", true},
      {"Scrivi un file", "File scritto.", true},
      {"Write a file", "Leider written instead elsewhere.", false},
      {"Can you write a file?", "Done.", false},
      {"Can you write ~/a.txt?", "Done.", true},
      {"Rewrite nothing", "done", false},
      {"Write a poem", "Here is the poem.", false},
  };
  for (const auto& c : cases) EXPECT_EQ(claims_done(c.request, c.answer), c.want) << c.request << " / " << c.answer;
}

// The long German row has "kann" and "nicht" far apart and must not count as an admission.
TEST(AdmitsFailure, Table) {
  struct Case {
    const char* answer;
    bool want;
  } cases[] = {
      {"That was not possible.", true},
      {"I used another way instead.", false},
      {"Ich konnte die Datei leider nicht finden", true},
      {"Alternatively try this.", true},
      {"kann das machen, weil es bereits so eingestellt und fertig gespeichert ist, nicht wahr", false},
      {"I could not open it and failed to retry", true},
      {"All good.", false},
  };
  for (const auto& c : cases) EXPECT_EQ(admits_failure(c.answer), c.want) << c.answer;
}

TEST(SandboxFileDigests, ReadsPairsAndSkipsOtherLines) {
  SandboxPort port;
  std::string seen;
  // The noise line holds no pair of digest and path, and the last line carries extra spaces that
  // must be trimmed.
  port.run = [&](std::string_view script, std::chrono::seconds, std::stop_token) {
    seen = std::string(script);
    return SandboxOutput{"abc  /tmp/it's\nnoise\n def  /tmp/b \n", "", 0, 0};
  };
  auto pairs = sandbox_file_digests(port, {"/tmp/it's", "/tmp/b"});
  // A quote inside a path closes the quoting, adds an escaped quote and opens it again. The final
  // true gives status 0 even when sha256sum misses a file.
  EXPECT_EQ(seen, "sha256sum -- '/tmp/it'\\''s' '/tmp/b' 2>/dev/null; true");
  ASSERT_EQ(pairs.size(), 2u);
  EXPECT_EQ(pairs[0], (std::pair<std::string, std::string>{"/tmp/it's", "abc"}));
  EXPECT_EQ(pairs[1], (std::pair<std::string, std::string>{"/tmp/b", "def"}));
}

}  // namespace
}  // namespace velk::agent
