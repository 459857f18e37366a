#include "zorvo/routing.hpp"

#include <gtest/gtest.h>

namespace velk::zorvo {
namespace {

std::string routed(std::string_view request) {
  auto r = app_for_request(request);
  return r ? std::string(r->second->name) + "|" + r->first : std::string("-");
}

TEST(ZorvoRouting, SlashWordsPhrasesAndFileTypes) {
  struct Case {
    const char* request;
    const char* expected;  // "<app>|<request>" or "-"
  } cases[] = {
      {"  /foto make the sky bluer ", "pixelzorv|make the sky bluer"},
      {"/FOTO", "pixelzorv|"},
      {"/Tabelle\tsum it", "cellzorv|sum it"},
      {"/", "-"},
      {"/unknown please retouch this", "pixelzorv|/unknown please retouch this"},
      {"What is Photoshop?", "-"},
      {"erkläre mir after effects", "-"},
      {"open holiday.psd and crop it", "pixelzorv|open holiday.psd and crop it"},
      {"use photoshop tricks", "pixelzorv|use photoshop tricks"},
      {"convert logo.ai to png", "-"},                     // ".ai" never scores
      {"make a POSTERS wall", "-"},                        // poster must end at a word
      {"a poster for the party", "pagezorv|a poster for the party"},
      {"flyers for the party", "pagezorv|flyers for the party"},
      {"use excel for this", "cellzorv|use excel for this"},
      {"an excelent plan", "-"},
      {"a.csv and b.psd", "pixelzorv|a.csv and b.psd"},  // equal scores: the earlier app
      {"做一个海报", "pagezorv|做一个海报"},
      {"nothing to see", "-"},
  };
  for (const auto& c : cases) EXPECT_EQ(routed(c.request), c.expected) << c.request;
}

TEST(ZorvoRouting, HintsAndTheCodeAgentsSlashCommand) {
  const App& pixel = *find_app("pixelzorv");
  EXPECT_EQ(task_hint(pixel, {"zorv-photo"}, true),
            "\n\n[VELK: this task fits PixelZorv. Call zorv_guide pixelzorv first, unless the user clearly wants "
            "something else.]");
  EXPECT_EQ(task_hint(pixel, {}, true),
            "\n\n[VELK: this task fits PixelZorv, which is not installed. Ask the user with ask_user whether to install "
            "it (about 120 MB, one time). On yes: zorv_install pixelzorv, then zorv_guide pixelzorv. On no: use what is "
            "installed.]");
  EXPECT_EQ(task_hint(pixel, {}, false),
            "\n\n[VELK: this task fits PixelZorv, which is not installed yet. Install it first with zorv_install "
            "pixelzorv (about 120 MB, one time), then call zorv_guide pixelzorv.]");

  auto installed = code_slash_command("/pdf merge a.pdf and b.pdf", {"zorv-pdf"});
  ASSERT_TRUE(installed);
  EXPECT_TRUE(installed->starts_with("merge a.pdf and b.pdf\n\n[VELK: use PaperZorv.]\nPaperZorv\nPDF editor."))
      << *installed;
  EXPECT_NE(installed->find("- When you are done, name the path of the result.\n"), std::string::npos);
  EXPECT_EQ(*code_slash_command("/pdf x", {}),
            "x\n\n[VELK: this task fits PaperZorv, which is not installed. Tell the user it can be chosen in the "
            "settings under System, programs of the sandbox.]");
  EXPECT_FALSE(code_slash_command("merge pdfs", {"zorv-pdf"}));
  EXPECT_FALSE(code_slash_command("/nothing here", {"zorv-pdf"}));
}

TEST(ZorvoRouting, GuideCatalogAndOpenArms) {
  const std::string guide = guide_text(*find_app("wavezorv"), guide_rule(false));
  EXPECT_TRUE(guide.starts_with("WaveZorv\nAudio editor")) << guide;
  EXPECT_NE(guide.find("hand over the file.\nRules:\n- Never change the user's original."), std::string::npos);
  EXPECT_NE(guide.find("- VELK shows the file of a CLI step in its app on the live desktop by itself; call zorv_show only "
                       "at the end for a result it could not know.\n- If the app fails twice"),
            std::string::npos);
  EXPECT_TRUE(guide_rule(true).starts_with("The user watches: "));

  EXPECT_EQ(app_catalog_text({"web"}), "");
  const std::string catalog = app_catalog_text({"zorv-cad", "web", "zorv-photo"});
  EXPECT_TRUE(catalog.starts_with("\n\nZorvo creative apps, driven from run_command through `<app>-cli`: pixelzorv "));
  EXPECT_TRUE(catalog.ends_with(" Installed: pixelzorv, planzorv.")) << catalog;

  const std::string arms = open_case_arms();
  EXPECT_TRUE(arms.starts_with("                 psd|psb) C=$(first pixelzorv exo-open xdg-open) ;;\n"));
  EXPECT_TRUE(arms.ends_with("                 dxf|dwg) C=$(first planzorv exo-open xdg-open) ;;\n"));
  EXPECT_EQ(std::count(arms.begin(), arms.end(), '\n'), 10);
}

TEST(ZorvoRouting, TheResultFileOfACliStep) {
  const std::vector<std::string> installed = {"zorv-photo", "zorv-pdf"};
  struct Case {
    const char* command;
    const char* expected;  // "<app>|<path>" or "-"
  } cases[] = {
      {"pixelzorv-cli info in.jpg", "-"},
      {"pixelzorv-cli run in.jpg --out=out.psd", "pixelzorv|out.psd"},
      {"cd job && pixelzorv-cli run \"in.jpg\" 'final.png';", "pixelzorv|final.png"},
      {"pixelzorv-cli run a.jpg --out=$OUT.png", "pixelzorv|a.jpg"},
      {"pixelzorv-cli run a.jpg *.png -x.png", "pixelzorv|a.jpg"},
      {"pixelzorv-cli run notes.txt", "-"},
      {"pixelzorv-cli --help out.png", "-"},
      {"clipzorv-cli project.czproj export --out=a.mp4", "-"},  // not installed
      {"mypixelzorv-cli run a.png", "-"},
      {"(paperzorv-cli combine a.pdf b.pdf --out=both.pdf)", "paperzorv|both.pdf"},
  };
  for (const auto& c : cases) {
    auto r = result_file(c.command, installed);
    EXPECT_EQ(r ? std::string(r->first->name) + "|" + r->second : std::string("-"), c.expected) << c.command;
  }
}

}  // namespace
}  // namespace velk::zorvo
