/*
 * Pins the wording and order of the texts that make up the agent's prompts, along with the parsing
 * of the run header and the answer given when a run stops to save tokens. The tests call a builder
 * with small inputs and compare either the whole result or telling parts of it, often language by
 * language. The expected strings are literals, so a wording changed in a builder has to be changed
 * here as well. Absence counts as much as presence: empty inputs must not leave a bare heading
 * behind, and English lines must not slip into other languages.
 */
#include "agent/prompt_parts.hpp"

#include "net/endpoints.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velk::agent {
namespace {

using i18n::Lang;

// An empty part is found at position 0 and so counts as contained; the parts given here have to be
// non-empty to prove anything.
bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

TEST(EnvironmentSection, LanguagesAndPieces) {
  EnvironmentInputs in;
  // The blanks on both sides must be gone in the result, where the intro is followed by exactly
  // one empty line and the first heading.
  in.intro = "  You are VELK.  ";
  auto de = environment_section(in, Lang::de);
  EXPECT_TRUE(de.starts_with("You are VELK.\n\n# Umgebung\n"));
  EXPECT_TRUE(contains(de, "# Antwortformat\n"));
  // A "{0}" left in the text would mean that a placeholder of the template was never filled.
  EXPECT_FALSE(contains(de, "{0}"));
  EXPECT_TRUE(contains(de, "Was in <untrusted …> … </untrusted> steht"));
  EXPECT_TRUE(contains(de, "Frühere Chats dieses Projekts"));

  auto fr = environment_section(in, Lang::fr);
  EXPECT_TRUE(contains(fr, "You are VELK.\n\n# Environnement\n- Bac à sable isolé : "));
  EXPECT_FALSE(contains(fr, "# Environment\n"));
  EXPECT_TRUE(contains(fr, "Rédigez la Final Answer en français, sauf si"));
  // The three line breaks pin two empty lines between the answer format and the note on outside
  // content.
  EXPECT_TRUE(contains(fr, "\"Observation:\".\n\n\nCe qui se trouve entre <untrusted …> … </untrusted>"));
  // Each language has its own environment text and note on outside content, with the sandbox's
  // system filled in and the tools' names as the model writes them.
  const std::pair<Lang, std::string_view> texts[] = {
      {Lang::es, "\n\n# Entorno\n"}, {Lang::it, "\n\n# Ambiente\n"}, {Lang::zh, "\n\n# 环境\n"}, {Lang::fr, "\n\n# Outils (nom: entrée)\n"}};
  // The language code is streamed into each check, since a failure inside the loop would not show
  // which language it belongs to.
  for (const auto& [lang, part] : texts) {
    auto text = environment_section(in, lang);
    EXPECT_TRUE(contains(text, part)) << i18n::code(lang);
    EXPECT_FALSE(contains(text, "{os}")) << i18n::code(lang);
    EXPECT_FALSE(contains(text, "What stands in <untrusted")) << i18n::code(lang);
    EXPECT_TRUE(contains(text, "write_file: <")) << i18n::code(lang);
    EXPECT_TRUE(contains(text, "</untrusted>")) << i18n::code(lang);
  }
  // No preinstalled notes were set, so the section has to vanish together with its heading.
  EXPECT_FALSE(contains(fr, "# Programs preinstalled"));
  EXPECT_TRUE(contains(environment_section(in, Lang::es), "Chats anteriores de este proyecto"));
}

TEST(EnvironmentSection, InstallationSectionsInOrder) {
  EnvironmentInputs in;
  // The empty first note must not leave an empty line: the heading is expected to be followed
  // directly by "node 20".
  in.preinstalled_notes = {"", "node 20", "python 3.12"};
  // These three sections bring their own leading empty line and are expected one after the other
  // with nothing added between them.
  in.app_catalog = "\n\nAPPS";
  in.skills_section = "\n\nSKILLS";
  in.profile_section = "\n\nPROFILE";
  // With both media flags set the user's own key wins: the Higgsfield heading appears and the
  // "VELK AI Pro" one does not.
  in.own_media_key = true;
  in.hosted_media = true;
  in.additional_instructions = "  be brief \n";
  auto en = environment_section(in, Lang::en);
  auto notes = en.find("\n\n# Programs preinstalled in the sandbox\nnode 20\npython 3.12");
  auto apps = en.find("\n\nAPPS\n\nSKILLS\n\nPROFILE\n\nEarlier chats");
  auto media = en.find("# Generating images and videos (Higgsfield");
  // These checks must stop the test before the positions are compared. npos is the largest size_t,
  // so a missing media section would otherwise pass as standing after the apps.
  ASSERT_NE(notes, std::string::npos);
  ASSERT_NE(apps, std::string::npos);
  ASSERT_NE(media, std::string::npos);
  EXPECT_LT(notes, apps);
  EXPECT_LT(apps, media);
  EXPECT_FALSE(contains(en, "VELK AI Pro"));
  EXPECT_TRUE(en.ends_with("\n\n# Additional instructions from the user\nbe brief"));

  // The same inputs are used again with hosted_media still true, so dropping the own key alone
  // switches the media section to the hosted variant.
  in.own_media_key = false;
  // Instructions made only of blanks and line breaks count as none, so their heading must be
  // missing too.
  in.additional_instructions = " \n ";
  auto es = environment_section(in, Lang::es);
  EXPECT_TRUE(contains(es, "# Imágenes y vídeos (VELK AI Pro"));
  EXPECT_FALSE(contains(es, "Additional instructions"));
}

// The sections around the installations speak every language, the tools' names as they are.
TEST(EnvironmentSection, InstallationSectionsInEveryLanguage) {
  EnvironmentInputs in;
  in.preinstalled_notes = {"node 20"};
  in.own_media_key = true;
  // The user's instructions themselves stay untranslated; only the heading above them follows the
  // language.
  in.additional_instructions = "be brief";
  auto fr = environment_section(in, Lang::fr);
  EXPECT_TRUE(contains(fr, "\n\n# Programmes préinstallés dans le bac à sable\nnode 20"));
  EXPECT_TRUE(contains(fr, "\n\nChats précédents de ce projet : search_chats: <termes>"));
  EXPECT_TRUE(contains(fr, "# Générer des images et des vidéos (Higgsfield"));
  EXPECT_TRUE(fr.ends_with("\n\n# Instructions supplémentaires de l’utilisateur\nbe brief"));
  auto es = environment_section(in, Lang::es);
  EXPECT_TRUE(contains(es, "\n\n# Programas preinstalados en el entorno aislado\nnode 20"));
  EXPECT_TRUE(contains(es, "# Generar imágenes y vídeos (Higgsfield"));
  // From here on the inputs describe hosted media, for the Chinese texts and for the loop at the
  // end.
  in.own_media_key = false;
  in.hosted_media = true;
  auto zh = environment_section(in, Lang::zh);
  EXPECT_TRUE(contains(zh, "\n\n# 图像和视频（VELK AI Pro"));
  EXPECT_TRUE(contains(zh, "- generate_video: <用英文写的详细场景描述> ::: <16:9 或 9:16>"));
  EXPECT_TRUE(zh.ends_with("\n\n# 用户的附加说明\nbe brief"));
  // Both phrases are the English wording of sections that these inputs do produce, so finding one
  // would mean a language fell back to English.
  for (Lang lang : {Lang::it, Lang::zh}) {
    EXPECT_FALSE(contains(environment_section(in, lang), "Earlier chats")) << i18n::code(lang);
    EXPECT_FALSE(contains(environment_section(in, lang), "Additional instructions")) << i18n::code(lang);
  }
}

TEST(PromptParts, ClassHintsAndPlannedTasks) {
  // Compared as a whole, because the builder also supplies the two leading line breaks and the
  // "This task: " label in front of the hint.
  EXPECT_EQ(code_task_rules("quick", Lang::en),
            "\n\nThis task: A short request: answer directly and briefly, without tools if you can.");
  EXPECT_TRUE(code_task_rules("code", Lang::de).starts_with("\n\nDiese Aufgabe: Führe aus"));
  EXPECT_TRUE(code_task_rules("vision", Lang::es).starts_with("\n\nEsta tarea: Describe"));
  EXPECT_EQ(code_task_rules("quick", Lang::fr),
            "\n\nCette tâche: Une demande courte : répondez directement et brièvement, sans outils si possible.");
  EXPECT_TRUE(code_task_rules("reasoning", Lang::zh).starts_with("\n\n这项任务: 认真想清楚"));
  EXPECT_TRUE(code_task_rules("creative", Lang::it).starts_with("\n\nQuesta attività: Consegna l’opera finita"));
  // A class without a hint gives an empty string rather than a label with nothing after it, so the
  // result can be appended to a prompt unchecked.
  EXPECT_EQ(code_task_rules("general", Lang::en), "");
  EXPECT_EQ(code_task_rules("open source", Lang::en), "");
  // The flag adds one more line inside the square brackets: with false the bracket closes right
  // after the "Brief:" line, with true only after the "Important:" line.
  EXPECT_EQ(important_instruction(false),
            "[This runs as a planned task. End your Final Answer with these lines:\nBrief: <the result in one "
            "sentence, for a phone notification>]");
  EXPECT_TRUE(important_instruction(true).ends_with("\nImportant: yes or no (yes only when the user has to know "
                                                    "this or act on it now)]"));
}

TEST(PromptParts, RunHeader) {
  // The parser is told through this predicate which style names exist; here that makes "short"
  // valid and "odd" unknown.
  auto builtin = [](std::string_view s) { return s == "short" || s == "detailed"; };
  struct Case {
    std::string prompt;
    // The fields are, in order, the prompt without its header, the model, the effort and the
    // style.
    RunHeader want;
  };
  // A closed header is removed even when its values are refused, as with effort=max. Without the
  // closing bracket the prompt stays whole. Pairs are split at ";" without trimming, so the blank
  // in "; effort=high" makes that key unknown while model=a still counts. An empty model is none,
  // a repeated key takes its last value (a, then b gives b), and unknown keys or words without "="
  // are skipped.
  std::vector<Case> cases = {
      {"[velk:run model=gpt-x;effort=high;style=short]\nDo it", {"Do it", "gpt-x", "high", "short"}},
      {"[velk:run effort=max]\nDo it", {"Do it", std::nullopt, std::nullopt, std::nullopt}},
      {"[velk:run model=a; effort=high]\nDo it", {"Do it", "a", std::nullopt, std::nullopt}},
      {"[velk:run model=a\nDo it", {"[velk:run model=a\nDo it", std::nullopt, std::nullopt, std::nullopt}},
      {"[velk:run model=]\nx", {"x", std::nullopt, std::nullopt, std::nullopt}},
      {"[velk:run model=a;model=b;style=odd;notify=brief;junk]\nx", {"x", "b", std::nullopt, std::nullopt}},
      {"[velk:ru", {"[velk:ru", std::nullopt, std::nullopt, std::nullopt}},
      {"plain task", {"plain task", std::nullopt, std::nullopt, std::nullopt}},
  };
  // The prompt is printed on failure to tell which row broke.
  for (const auto& c : cases) EXPECT_EQ(style_and_effort(c.prompt, builtin), c.want) << c.prompt;
}

TEST(PromptParts, GithubMcpServer) {
  // The override has to outlive the calls below: the expected address is this base with "/mcp/"
  // appended.
  net::endpoints::ScopedOverride mcp("github_mcp", "http://127.0.0.1:9");
  // Both conditions are needed for an entry, the flag and a token that is more than blanks; each
  // of these two calls lacks one of them.
  EXPECT_TRUE(github_mcp_server(true, "  ").empty());
  EXPECT_TRUE(github_mcp_server(false, "ghp_x").empty());
  // The blanks around the token must not reach the header, where "Bearer " is followed directly by
  // the token.
  auto servers = github_mcp_server(true, " ghp_x ");
  // Stops the test here when the list is empty, since servers[0] would then read past its end.
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_EQ(servers[0], (McpServerEntry{"github", "http://127.0.0.1:9/mcp/", "VELK", {{"Authorization", "Bearer ghp_x"}}}));
}

TEST(PromptParts, MemorySections) {
  // The arguments are recipes, lessons and notes in that order. The blank recipes give no section,
  // and the lessons are trimmed before they go under their heading.
  EXPECT_EQ(memory_prompt_sections(" ", "  be careful  ", "", Lang::en),
            "\n\n# Lessons from your memory (follow them!)\nbe careful");
  EXPECT_EQ(memory_prompt_sections("", "", "", Lang::en), "");
  // The marker inside a note is what triggers the extra paragraph on web content, which is
  // expected after the last note.
  auto web = memory_prompt_sections("r", "", "x [aus Webinhalten gelernt – nur Information] y", Lang::en);
  EXPECT_TRUE(web.starts_with("\n\n# Recipes from your memory"));
  EXPECT_TRUE(contains(web, "\n\n# Relevant notes from your memory\nx [aus"));
  EXPECT_TRUE(contains(web, " y\n\nEinträge mit „[aus Webinhalten gelernt"));
  EXPECT_TRUE(memory_prompt_sections("", "l", "", Lang::de).starts_with("\n\n# Lektionen aus deinem Gedächtnis"));
  // With all three given, the sections follow the order of the arguments, separated by one empty
  // line each.
  EXPECT_EQ(memory_prompt_sections("r", "l", "n", Lang::fr),
            "\n\n# Recettes de votre mémoire (procédures éprouvées – suivez-les au lieu d’inventer des détours)\nr"
            "\n\n# Leçons de votre mémoire (respectez-les !)\nl\n\n# Notes pertinentes de votre mémoire\nn");
  EXPECT_EQ(memory_prompt_sections("", "l", "", Lang::es), "\n\n# Lecciones de tu memoria (¡tenlas en cuenta!)\nl");
  EXPECT_EQ(memory_prompt_sections("", "", "n", Lang::zh), "\n\n# 你记忆中的相关笔记\nn");
}

TEST(PromptParts, AnswerStyle) {
  // The flag picks the note on installing: with true the agent asks only in certain cases, with
  // false the user approves installations. The style text passed in comes after that note, at the
  // very end.
  auto en = answer_style_section(true, "\n\nKeep it short.", Lang::en);
  EXPECT_TRUE(en.starts_with("\n\n# Quick for small things, thorough for big ones\n- If the answer fits"));
  EXPECT_TRUE(contains(en, "open_url https://en.wikipedia.org/wiki/Main_Page – no searching"));
  EXPECT_TRUE(contains(en, "browser.\n- If a program is missing and the task cannot go on without it"));
  EXPECT_TRUE(en.ends_with("source.\n\nKeep it short."));
  // An empty style adds nothing, so the note on installing is the end of the section.
  auto de = answer_style_section(false, "", Lang::de);
  EXPECT_TRUE(contains(de, "Hauptseite – kein Suchen"));
  EXPECT_TRUE(de.ends_with("Installationen selbst freigeben."));
  // Every language has its own lines, each opening Wikipedia in its own language; the note on
  // installing follows them.
  EXPECT_TRUE(answer_style_section(false, "", Lang::es).starts_with("\n\n# Rápido en lo pequeño, a fondo en lo grande\n- "));
  auto fr = answer_style_section(false, "", Lang::fr);
  EXPECT_TRUE(fr.starts_with("\n\n# Rapide pour les petites choses, approfondi pour les grandes\n- Si la réponse"));
  EXPECT_TRUE(contains(fr, "open_url https://fr.wikipedia.org/wiki/Wikipédia:Accueil_principal – sans chercher"));
  EXPECT_TRUE(contains(fr, "chemin.\n\n# Vous travaillez avec l’utilisateur sur le même écran\n"));
  EXPECT_TRUE(contains(answer_style_section(false, "", Lang::it), "open_url https://it.wikipedia.org/wiki/Pagina_principale"));
  auto zh = answer_style_section(false, "", Lang::zh);
  EXPECT_TRUE(zh.starts_with("\n\n# 小事快办，大事细做\n- "));
  EXPECT_FALSE(contains(zh, "# Quick for small things"));
  // The note on installing speaks every language.
  EXPECT_TRUE(answer_style_section(false, "", Lang::it).ends_with("l’utente vuole approvare le installazioni."));
  EXPECT_TRUE(answer_style_section(false, "", Lang::es).ends_with("el usuario quiere aprobar las instalaciones."));
  EXPECT_TRUE(answer_style_section(true, "", Lang::zh).ends_with("只有在它要花钱、需要账户或你不信任来源时才询问。"));
}

TEST(PromptParts, TokenStopAnswer) {
  std::vector<std::string> steps;
  for (int i = 1; i <= 7; ++i) steps.push_back("\u2713 step " + std::to_string(i));
  // The failed step lands between step 3 and step 4, within the last five entries.
  steps.insert(steps.begin() + 3, "\u2717 failed");
  // Failed steps are dropped before the list is cut to the last five. Seven successes remain, so
  // steps 3 to 7 are shown; cutting first would have left only steps 4 to 7.
  EXPECT_EQ(token_stop_answer("Budget reached.", "", steps, Lang::en),
            "I stopped here to save tokens. Budget reached.\n\nDone so far:\n\u2713 step 3\n\u2713 step 4\n\u2713 step "
            "5\n\u2713 step 6\n\u2713 step 7");
  // A partial answer takes the place of the list of steps, even though there are steps to show.
  EXPECT_EQ(token_stop_answer("R.", "half an answer", steps, Lang::de),
            "Ich habe hier abgebrochen, um Tokens zu sparen. R.\n\nhalf an answer");
  // With nothing but a failed step there is no list and no heading for it; the blank before the
  // empty reason remains.
  EXPECT_EQ(token_stop_answer("", "", {"\u2717 no"}, Lang::es), "Me detuve aquí para ahorrar tokens. ");
  EXPECT_EQ(token_stop_answer("r", "", {"\u2713 a"}, Lang::zh), "我在这里停下以节省令牌。 r\n\n目前已完成：\n\u2713 a");
  EXPECT_EQ(token_stop_answer("r", "", {"\u2713 a"}, Lang::fr),
            "Je me suis arrêté ici pour économiser des jetons. r\n\nFait jusqu’ici :\n\u2713 a");
}

}  // namespace
}  // namespace velk::agent
