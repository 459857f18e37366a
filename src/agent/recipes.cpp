/*
 * Turns a finished task into a reusable how-to note. learn_recipe builds the prompt, has a model
 * answer it and hands the reply to store_recipe, which parses it, refuses weak or known recipes
 * and writes the note with its front matter. The memory handle carries the marks for web content
 * and private tasks, and they are read when the note is written, so a run has to have set them by
 * then.
 */
#include "agent/recipes.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "agent/after_parsers.hpp"
#include "agent/agent_texts.hpp"
#include "helpers/unicode.hpp"
#include "llm_client/messages.hpp"
#include "llm_client/task_scope.hpp"
#include "memory/files.hpp"
#include "memory/note.hpp"
#include "memory/notes.hpp"
#include "router/router.hpp"
#include "util/ascii.hpp"
#include "util/log.hpp"

namespace velk::agent {
namespace {

// Replaces the first occurrence of each mark and nothing else. The templates contain JSON with
// bare braces, which fmt::format would take for replacement fields.
std::string fill(std::string tpl, std::string_view a, std::string_view b, std::string_view c) {
  auto put = [&](std::string_view mark, std::string_view v) {
    if (auto at = tpl.find(mark); at != std::string::npos) tpl.replace(at, mark.size(), v);
  };
  put("{0}", a);
  put("{1}", b);
  put("{2}", c);
  return tpl;
}

}  // namespace

std::string recipe_title(std::string_view title) {
  std::string out;
  // Remembers that the last thing written was a blank, so a run of other characters gives just
  // one: in "PDF: from" the colon becomes the blank and the space after it is skipped.
  bool blank = false;
  for (std::size_t i = 0; i < title.size();) {
    std::size_t len = 1;
    char32_t c = helpers::decode_char(title, i, len);
    // A length of 0 would keep the loop on the same byte forever.
    if (len == 0) len = 1;
    if (helpers::is_alphanumeric(c) || c == U'-') {
      out.append(title.substr(i, len));
      blank = false;
    } else if (!blank) {
      out += ' ';
      blank = true;
    }
    i += len;
  }
  // The inner trim keeps a leading blank from using up one of the 70 characters; the outer one
  // removes a blank that the cut may have left at the end.
  return std::string(helpers::trim(helpers::first_chars(helpers::trim(out), 70)));
}

std::string recipe_prompt(std::string_view task, std::string_view transcript, std::string_view answer) {
  std::string tpl =
      prompt_german()
          ? "Du pflegst das Gedächtnis eines KI-Agenten. Er hat gerade diese Aufgabe erfolgreich erledigt:\n\nAufgabe: "
            "{0}\n\nSeine Schritte:\n{1}\n\nErgebnis: {2}\n\nLässt sich daraus ein wiederverwendbarer Handgriff ableiten "
            "– ein kurzes Rezept, das bei ähnlichen Aufgaben Zeit und Fehler spart? Nur wenn er über diese eine Aufgabe "
            "hinaus nützt. Antworte ausschließlich mit JSON:\n{\"titel\": \"<kurz, z. B. PDF aus Webseite erstellen>\", "
            "\"schritte\": \"## Wann\\n…\\n\\n## Schritte\\n1. …\\n\\n## Fallstricke\\n- …\", \"tags\": \"<2–4 "
            "Stichwörter>\"}\nLohnt sich kein Handgriff, antworte nur: NONE"
          : "You maintain the memory of an AI agent. It just finished this task successfully:\n\nTask: {0}\n\nIts "
            "steps:\n{1}\n\nResult: {2}\n\nCan a reusable recipe be drawn from it – a short how-to that saves time and "
            "mistakes on similar tasks? Only if it helps beyond this one task. Answer only with JSON:\n{\"titel\": "
            "\"<short, e.g. Create a PDF from a web page>\", \"schritte\": \"## When\\n…\\n\\n## Steps\\n1. "
            "…\\n\\n## Pitfalls\\n- …\", \"tags\": \"<2–4 keywords>\"}\nIf no recipe is worth it, answer only: NONE";
  // The task and the transcript are cut here, but the answer goes in at full length, so limiting
  // it is up to the caller.
  return fill(std::move(tpl), llm_client::truncate_chars(task, 600), llm_client::truncate_chars(transcript, 4000), answer);
}

std::optional<std::string> store_recipe(memory::Memory& memory, std::string_view reply, std::chrono::system_clock::time_point now) {
  std::string_view trimmed = helpers::trim(reply);
  if (util::lower_ascii(trimmed) == "none") return std::nullopt;
  auto recipe = parse_recipe(trimmed);
  if (!recipe) return std::nullopt;
  std::string title = recipe_title(recipe->title);
  std::string steps = llm_client::truncate_chars(helpers::trim(recipe->steps), 3000);
  if (title.empty() || helpers::trim(recipe->steps).size() < 40) return std::nullopt;
  memory::list_notes(memory);
  // Only notes of the same kind count, so a different kind of note may bear the same title. Case
  // is ignored for ASCII letters only.
  bool known = memory.with_notes([&](const std::vector<memory::MemoryNote>& notes) {
    for (const auto& n : notes) {
      if (n.kind == "handgriff" && util::lower_ascii(n.title) == util::lower_ascii(title)) return true;
    }
    return false;
  });
  if (known) return std::nullopt;
  std::string tags = recipe->tags;
  // The tags go into a bracketed list on a single line of the front matter, which a bracket or
  // line break would end early. Each one becomes a blank, so "a [b]", a line break and "c" give "a
  // b  c".
  for (auto& c : tags) {
    if (c == '\n' || c == '\r' || c == '[' || c == ']') c = ' ';
  }
  tags = std::string(helpers::trim(helpers::first_chars(tags, 200)));
  std::string text = "---\ntype: handgriff\nquelle: gelernt\n";
  if (memory.web()) text += "status: vorschlag\nherkunft: web\n";
  if (memory.private_task()) text += std::string(memory::kPrivateKey) + ": " + std::string(memory::kPrivateValue) + "\n";
  // Rounding down to whole seconds keeps fractions out of %S. The offset is written as fixed text,
  // matching the UTC time of the system clock.
  text += fmt::format("version: 0\nerstellt: {:%Y-%m-%dT%H:%M:%S}+00:00\ntags: [velk/handgriff, velk/gelernt, {}]\n---\n# {}\n\n{}\n",
                      std::chrono::floor<std::chrono::seconds>(now), memory::inline_value(tags), title, steps);
  auto id = memory::write_new_note(memory.current_vault_dir(), "05 Handgriffe", title, text);
  // A failed write is logged and otherwise treated like a reply without a recipe.
  if (!id) {
    util::logf("MEMORY", "Handgriff nicht gespeichert: {}", id.error());
    return std::nullopt;
  }
  memory::list_notes(memory);
  util::logf("MEMORY", "Neuer Handgriff gelernt: {}", *id);
  return *id;
}

void learn_recipe(std::string_view task, std::string_view transcript, std::string_view answer, memory::Memory memory,
                  const llm_client::ModelClient& client, bool private_task) {
  llm_client::TaskValues values;
  values.private_task = private_task;
  values.purpose = "recipe";
  // Created before the routing and the model call, so that both run while the private flag and the
  // purpose are set.
  llm_client::TaskScope scope(values);
  llm_client::ChatCompletionRequest request;
  request.messages = {{"user", recipe_prompt(task, transcript, answer), std::nullopt, 0, 0}};
  request.temperature = 0.2f;
  request.max_tokens = 1200;
  router::RouteDecision decision = router::route_prompt(client, std::nullopt);
  auto done = router::complete(client, request, decision);
  // Learning is optional: without a reply it ends here and leaves the memory as it was.
  if (!done) return;
  store_recipe(memory, done->text);
}

}  // namespace velk::agent
