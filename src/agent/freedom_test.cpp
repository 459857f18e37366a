#include "agent/freedom.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "agent/test_sandbox.hpp"
#include "i18n/i18n.hpp"

namespace velk::agent {
namespace {

// A sandbox whose workspace holds what the lines below name; the confirmation rules look at it
// through the probe the dispatcher gives them.
class Confirmation {
 public:
  Confirmation() {
    for (const char* f : {"workspace/notes.txt", "workspace/a.txt", "workspace/build/x.o", "workspace/dst/y",
                          "workspace/x/f", "documents/d"}) {
      std::filesystem::create_directories(sandbox_.file(std::string("/home/velk/") + f).parent_path());
      std::ofstream(sandbox_.file(std::string("/home/velk/") + f)) << "x\n";
    }
    port_ = sandbox_.port();
  }
  bool operator()(std::string_view level, std::string_view tool, std::string_view input) const {
    return needs_confirmation(level, tool, input, sandbox_probe(port_, {}));
  }

 private:
  testing::BwrapSandbox sandbox_;
  SandboxPort port_;
};

TEST(Freedom, Sections) {
  using i18n::Lang;
  EXPECT_TRUE(freedom_section("free", Lang::en).starts_with("\n\n# Freedom level: free\n"));
  EXPECT_TRUE(freedom_section("careful", Lang::de).starts_with("\n\n# Freiheitsgrad: vorsichtig\n"));
  EXPECT_TRUE(freedom_section("balanced", Lang::en).starts_with("\n\n# Freedom level: balanced\n"));
  EXPECT_EQ(freedom_section("Free", Lang::en), freedom_section("balanced", Lang::en));
  EXPECT_EQ(freedom_section("", Lang::de), freedom_section("balanced", Lang::de));
  EXPECT_TRUE(freedom_section("free", Lang::en).ends_with("unclear.\n"));
  // Every language has its own section for each level, with the level named as the window names it
  // and the tool the model asks with as it is.
  const std::pair<Lang, std::string_view> headings[] = {{Lang::es, "\n\n# Libertad: prudente\n"},
                                                        {Lang::fr, "\n\n# Liberté : prudente\n"},
                                                        {Lang::it, "\n\n# Libertà: prudente\n"},
                                                        {Lang::zh, "\n\n# 自主程度：谨慎\n"}};
  for (const auto& [lang, heading] : headings) {
    EXPECT_TRUE(freedom_section("careful", lang).starts_with(heading)) << freedom_section("careful", lang);
    for (std::string_view level : {"free", "balanced", "careful"}) {
      EXPECT_NE(freedom_section(level, lang), freedom_section(level, Lang::en)) << level;
      EXPECT_NE(freedom_section(level, lang).find("ask_user"), std::string_view::npos) << level;
    }
  }
}

TEST(Freedom, NeedsConfirmationTable) {
  struct Case {
    std::string level, tool, input;
    bool ask;
  };
  std::vector<Case> cases = {
      {"free", "click", "Jetzt bezahlen", true},
      {"free", "double_click", "Buy now", true},
      {"free", "click", "Absenden", false},
      {"free", "run_command", "rm -rf /etc", false},
      {"free", "install_packages", "vlc", false},
      // "free" still asks before the home folder or the workspace go.
      {"free", "run_command", "rm -rf ~", true},
      {"free", "run_command", "ls && rm -rf /home/velk/workspace", true},
      {"free", "run_command", "rm -rf ~/workspace/old", false},
      {"careful", "run_command", "apt-get remove vlc", true},
      {"careful", "run_command", "rm -r build", true},
      {"careful", "run_command", "ls; /bin/rm -rf x", true},
      {"careful", "install_packages", "vlc", true},
      {"careful", "zorv_install", "pixelzorv", true},
      {"careful", "mail_send", "a@b ::: hi ::: text", false},
      {"careful", "write_file", "rm -rf / ::: x", false},
      {"balanced", "run_command", "rm -rf /", true},
      {"balanced", "run_command", "echo hi; rm -rf /", true},
      {"balanced", "execute_command", "cd /tmp && rm -rf ../etc/..", true},
      {"balanced", "run_command", "rm -rf build", false},
      {"balanced", "run_command", "rm -rf ~/workspace", true},
      {"balanced", "shell", "apt-get remove vlc", false},
      {"Careful", "run_command", "apt-get remove vlc", false},
      {"balanced", "click", "Jetzt bezahlen", false},
  };
  Confirmation needs_confirmation;
  for (const auto& c : cases)
    EXPECT_EQ(needs_confirmation(c.level, c.tool, c.input), c.ask) << c.level << " " << c.tool << " " << c.input;
}

// Each deleting form at each level, through the rule the dispatcher asks.
TEST(Freedom, DeletionsAtEveryLevel) {
  struct Case {
    std::string line;
    bool free, balanced, careful;
  };
  std::vector<Case> cases = {
      // The home and the workspace, however the line reaches them, ask at every level.
      {"rm -rf ../workspace", true, true, true},
      {"rm -rf ../../velk", true, true, true},
      {"cd .. && rm -rf workspace", true, true, true},
      {"rm -rf \"$PWD\"", true, true, true},
      {"rm -rf $(pwd)", true, true, true},
      {"find ../workspace -delete", true, true, true},
      {"rm -rf ~/workspace", true, true, true},
      {"X=rm; $X -rf ~", true, true, true},
      // What the line runs cannot be seen: a command word from a variable, inline code.
      {"X=rm; $X notes.txt", true, true, true},
      {"python3 -c 'import os; os.remove(\"a\")'", true, true, true},
      {"perl -e 'unlink \"a\"'", true, true, true},
      // A protected place of the home asks from "balanced" on.
      {"rm -rf ../documents", false, true, true},
      {"cd /tmp && rm -rf ../etc", false, true, true},
      // Every other deletion asks at "careful" only.
      {"rm notes.txt", false, false, true},
      {"rm -f notes.txt", false, false, true},
      {"rm -rf build", false, false, true},
      {"unlink notes.txt", false, false, true},
      {"dpkg -r vlc", false, false, true},
      {"dpkg --purge vlc", false, false, true},
      {"rsync -a --delete src/ dst/", false, false, true},
      {"cp /dev/null notes.txt", false, false, true},
      {"mv notes.txt /dev/null", false, false, true},
      {"ls -la", false, false, false},
      {"cp a.txt b.txt", false, false, false},
      // Everyday work stays unasked where the level allows it.
      {"python3 build.py", false, false, true},
      {"rm -rf build/", false, false, true},
      // A line the reader does not understand asks at every level, unless all it runs only reads.
      {"builtin cd .. && rm -rf workspace", true, true, true},
      {"eval cd .. && rm -rf workspace", true, true, true},
      {"test -v 'a[$(rm -rf /home/velk/workspace)]'", true, true, true},
      {"BASH_ENV=/dev/stdin bash -c true <<< 'rm -rf /home/velk/workspace'", true, true, true},
      {"cat > c.sh <<'E'\nrm -rf /home/velk/workspace\nE\nbash c.sh", true, true, true},
      {"python3 /dev/stdin <<< 'print(1)'", true, true, true},
      {"a=(1 2); ls -la", false, false, true},
  };
  Confirmation needs_confirmation;
  for (const auto& c : cases) {
    EXPECT_EQ(needs_confirmation("free", "run_command", c.line), c.free) << "free: " << c.line;
    EXPECT_EQ(needs_confirmation("balanced", "run_command", c.line), c.balanced) << "balanced: " << c.line;
    EXPECT_EQ(needs_confirmation("careful", "run_command", c.line), c.careful) << "careful: " << c.line;
  }
}

// A question for a shell line says what decided it; the project's own work asks nothing.
TEST(Freedom, AQuestionSaysWhy) {
  struct Case {
    std::string level, line, why;  // why: a part of the reason; "" when nothing is asked
  };
  const std::vector<Case> cases = {
      {"free", "npm test --script-shell=./x.sh", "--script-shell"},
      {"balanced", "LESSOPEN='|sh x.sh %s' less notes.txt", "LESSOPEN"},
      {"careful", "git grep -O'sh x.sh' keep", "-O"},
      {"free", "npm install", ""},
      {"balanced", "pip install -r requirements.txt", ""},
  };
  for (const auto& c : cases) {
    std::string why;
    EXPECT_EQ(needs_confirmation(c.level, "run_command", c.line, {}, &why), !c.why.empty()) << c.line;
    EXPECT_NE(why.find(c.why), std::string::npos) << c.line << ": " << why;
  }
}

TEST(Freedom, AnyCommandMatches) {
  auto second_only = [](std::string_view c) { return c == "rm -rf /"; };
  EXPECT_TRUE(any_command_matches("run_command", "rm a; rm -rf /", second_only));
  EXPECT_FALSE(any_command_matches("write_file", "rm -rf /", [](std::string_view) { return true; }));
  EXPECT_TRUE(any_command_matches("shell", "x", [](std::string_view c) { return c == "x"; }));
  EXPECT_FALSE(any_command_matches("shell", "a | b", [](std::string_view c) { return c == "c"; }));
}

TEST(Freedom, QuestionKind) {
  struct Case {
    std::string question, kind;
  };
  std::vector<Case> cases = {
      {"Soll ich die Datei löschen?", "permission"},
      {"Soll ich weitermachen?", "yesno"},
      {"Welche Farbe?", "question"},
      {"Soll ich weitermachen", "question"},
      {"Here is what I found.\nShall I delete the old copy?\nMay I install x?", "permission"},
      {"Which file?\nShall I delete it?", "question"},
      {"是否继续？", "yesno"},
      {"可以吗？", "permission"},
      {"", "question"},
  };
  for (const auto& c : cases) EXPECT_EQ(question_kind(c.question), c.kind) << c.question;
}

TEST(Freedom, AllowedChats) {
  AllowedChats allowed;
  allowed.allow_chat("", true);
  EXPECT_FALSE(allowed.chat_allowed(""));
  allowed.allow_chat("c1", true);
  EXPECT_TRUE(allowed.chat_allowed("c1"));
  EXPECT_EQ(freedom_for_chat(allowed, "c1", "careful"), "free");
  EXPECT_EQ(freedom_for_chat(allowed, "c2", "careful"), "careful");
  allowed.allow_chat("c1", false);
  EXPECT_FALSE(allowed.chat_allowed("c1"));
  allowed.allow_chat("c1", false);
  EXPECT_EQ(freedom_for_chat(allowed, "c1", "balanced"), "balanced");
}

}  // namespace
}  // namespace velk::agent
