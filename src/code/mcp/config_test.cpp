// MCP configuration: the accepted forms, comments, references, the reading script's output, the
// user's file, and the trust key.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>

#include "code/mcp/mcp.hpp"
#include "code/mod/sandbox.hpp"
#include "code/mod/trust.hpp"
#include "util/test_tempdir.hpp"

namespace velk::code::mcp {
namespace {

// Records each script and plays back prepared answers in order. With no answer left it returns a
// default ShellOutput, which reads as an empty success. It does not override host_folder, and the
// tests rely on read_config_files then taking the script route.
class Scripted final : public Sandbox {
 public:
  std::vector<std::string> scripts;
  std::deque<ShellOutput> answers;
  std::vector<std::pair<std::string, std::string>> written;
  ShellOutput run(std::string_view script, std::uint32_t, const ScriptEnv&) override {
    scripts.emplace_back(script);
    if (answers.empty()) return {};
    // Copied before the pop, because the reference from front() ends with the element.
    auto a = answers.front();
    answers.pop_front();
    return a;
  }
  std::expected<void, std::string> write_file(std::string_view path, std::string_view content) override {
    written.emplace_back(path, content);
    return {};
  }
  std::expected<std::string, FileReadError> read_file(std::string_view, std::uint64_t) override { return ""; }
};

// Packs the accepted forms and the reasons for dropping an entry into one text, so the expected
// count checks them together.
TEST(Parse, ThreeFormsAndTheirKeys) {
  auto e = parse_config(R"({
    // a line comment
    "mcpServers": {
      "b": {"command": "node", "args": ["s.js", 3, "--x"], "env": {"PORT": 3000, "ON": true, "NONE": null}},
      "a": {"url": "https://h/mcp", "headers": {"Authorization": "Bearer ${TOKEN}"}, "type": "http"},
      "off": {"command": "x", "disabled": true},
      "kept": {"command": "x", "disabled": "true"},
      "no": {"command": "x", "enabled": false},
      "argsonly": {"args": ["x"]},
      "ftp": {"url": "ftp://h/"},
      "": {"command": "x"},
      "str": "not an object"
    },
    /* a block /*/ "mcp": {"b": {"command": ["deno", 1, "run"], "environment": {"K": "v"}, "env": {"IGNORED": "1"}},
            "c": {"command": "a string here"}, "d": {"command": ["x"], "enabled": false}},
    "servers": {"s": {"url": "http://h//x"}}
  })",
                        ".mcp.json");
  // From "mcpServers" come a, b and kept, in name order and not in file order; then s from
  // "servers" and a second b from "mcp", although "mcp" stands earlier in the text. The entries
  // off, no, argsonly, ftp, str and the unnamed one fall away, as do c, whose command is not an
  // array, and d, which is not enabled.
  ASSERT_EQ(e.size(), 5u);
  EXPECT_EQ(e[0].name, "a");
  EXPECT_EQ(e[0].url, "https://h/mcp");
  EXPECT_EQ(e[0].headers.at("Authorization"), "Bearer ${TOKEN}");
  EXPECT_EQ(e[1].name, "b");
  EXPECT_EQ(e[1].argv, (std::vector<std::string>{"node", "s.js", "--x"}));
  // The number, the boolean and the null have become text, and the map has sorted them by name.
  EXPECT_EQ(e[1].env, (std::map<std::string, std::string>{{"NONE", "null"}, {"ON", "true"}, {"PORT", "3000"}}));
  EXPECT_EQ(e[2].name, "kept");
  EXPECT_EQ(e[3].name, "s");
  // The double slash inside the string must not be taken for a comment.
  EXPECT_EQ(e[3].url, "http://h//x");
  EXPECT_EQ(e[4].name, "b");
  EXPECT_EQ(e[4].argv, (std::vector<std::string>{"deno", "run"}));
  // In the "mcp" form only "environment" is read, so the "env" beside it leaves no trace.
  EXPECT_EQ(e[4].env, (std::map<std::string, std::string>{{"K", "v"}}));
  EXPECT_EQ(e[4].source, ".mcp.json");
  EXPECT_TRUE(parse_config(R"({"mcpServers": {"a": {"command": "x"},}})", "f").empty()) << "trailing comma";
  EXPECT_TRUE(parse_config("[1]", "f").empty());
}

// A text that says which servers it lists, however few, against one that says nothing at all.
TEST(Parse, DamageIsToldApartFromAnEmptyList) {
  struct Case {
    std::string_view text;
    bool damaged;
  };
  // Blank text and an object without servers count as undamaged. Text that breaks off, an array,
  // loose words and a second object after the first are damage, even though parse_config answers
  // an empty list for such text too.
  for (const Case& c : {Case{"", false}, Case{"  \n", false}, Case{"{}", false}, Case{R"({"mcpServers": {}})", false},
                        Case{"// note\n{\"mcp\": {}} /* end */", false}, Case{R"({"mcpServers": {"a": )", true},
                        Case{"[1, 2]", true}, Case{"not json", true}, Case{R"({"a": 1} {"b": 2})", true}}) {
    EXPECT_EQ(config_damage(c.text).has_value(), c.damaged) << c.text;
  }
}

TEST(Expand, References) {
  Variables vars{{"HOME", "/home/velk"}, {"EMPTY", ""}};
  struct Case {
    std::string in, out;
  };
  // The last case shows where a default ends: in "${X:-${HOME}}" it stops at the first closing
  // brace and is "${HOME", and the remaining brace is copied after it. The result looks like a
  // reference but is not expanded again.
  std::vector<Case> cases = {
      {"${HOME}/x", "/home/velk/x"},   {"${MISSING}", ""},          {"${MISSING:-def}", "def"},
      {"${EMPTY:-fallback}", "fallback"}, {"$HOME", "$HOME"},         {"${1X}", "${1X}"},
      {"${HOME", "${HOME"},            {"${X-y}", "${X-y}"},        {"${X:-a}b}", "ab}"},
      {"${X:-}", ""},                  {"${X:-${HOME}}", "${HOME}"},
  };
  for (const Case& c : cases) EXPECT_EQ(expand_env(c.in, vars), c.out) << c.in;
}

TEST(Read, OneScriptLaterFilesWinAndProjectAddressesStayUnexpanded) {
  Scripted sandbox;
  std::string project = "/home/velk/code/p";
  // Imitates the script's output: the environment after "@@E", then one marker line per file.
  // BAD-NAME and the line without a name must be passed over, the blank .velk/mcp.json must add
  // nothing, and "same" stands in two files to show which one wins.
  sandbox.answers.push_back(ShellOutput{
      "@@E\nTOKEN=sekret\nHOME=/home/velk\nBAD-NAME=x\n=nothing\n"
      "@@F /home/velk/code/p/.mcp.json\n"
      R"({"mcpServers":{"same":{"command":"one"},"web":{"url":"https://h/${TOKEN}","headers":{"A":"${TOKEN}"},"env":{"E":"${TOKEN}"}}}})"
      "\n@@F /home/velk/code/p/.velk/mcp.json\n\n"
      "@@F /home/velk/code/p/opencode.jsonc\n"
      R"({"mcp":{"same":{"command":["two","${HOME}"]}}})"
      "\n",
      "", 0, 0});
  auto e = config_paths(sandbox, project);
  // One script covers the environment and the four project files together.
  ASSERT_EQ(sandbox.scripts.size(), 1u);
  EXPECT_NE(sandbox.scripts[0].find("echo '@@F /home/velk/code/p/opencode.json'; cat '/home/velk/code/p/opencode.json'"),
            std::string::npos);
  // Both files name "same", so the three entries read become two; opencode.jsonc is the later file
  // and supplies the program.
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0].name, "same");
  EXPECT_EQ(e[0].argv, (std::vector<std::string>{"two", "/home/velk"}));
  EXPECT_EQ(e[0].source, "opencode.jsonc");
  // A project's file may not pull the sandbox user's variables into an address or a header.
  EXPECT_EQ(e[1].url, "https://h/${TOKEN}");
  EXPECT_EQ(e[1].headers.at("A"), "${TOKEN}");
  // The same reference is expanded in the environment, because the limit on a project's file
  // covers the url and the headers only.
  EXPECT_EQ(e[1].env.at("E"), "sekret");

  // The user's file lies outside the project folder, so its address is expanded and its source
  // remains the full path.
  sandbox.answers.push_back(ShellOutput{"@@E\nTOKEN=t\n@@F /home/velk/.velk-code/mcp.json\n"
                                        R"({"servers":{"u":{"url":"https://h/${TOKEN}"}}})",
                                        "", 0, 0});
  auto user = read_config_files(sandbox, project, {user_config_path()});
  ASSERT_EQ(user.size(), 1u);
  EXPECT_EQ(user[0].url, "https://h/t");
  EXPECT_EQ(user[0].source, "/home/velk/.velk-code/mcp.json");

  // Code 127 stands for a sandbox that could not run the script; the result is an empty list and
  // not an error.
  sandbox.answers.push_back(ShellOutput{"", "no sandbox", 0, 127});
  EXPECT_TRUE(config_paths(sandbox, project).empty());
}

// A sandbox whose home the host holds in a folder, its profile's stamp as the test sets it; the
// scripts it runs are counted, and each answers with the login environment.
class HostHeld final : public Sandbox {
 public:
  explicit HostHeld(std::filesystem::path home) : home_(std::move(home)) {}
  // Counts runs of any kind, so a test can tell a read on the host, which leaves it alone, from
  // one that needed the sandbox.
  int scripts = 0;
  std::optional<FileStamp> profile;
  ShellOutput run(std::string_view, std::uint32_t, const ScriptEnv&) override {
    ++scripts;
    // The token carries the number of the run, so an expanded address shows which run its
    // variables came from: t1 from the first, t2 from the second.
    return ShellOutput{"HOME=/home/velk\nTOKEN=t" + std::to_string(scripts) + "\n", "", 0, 0};
  }
  std::expected<void, std::string> write_file(std::string_view, std::string_view) override { return {}; }
  std::expected<std::string, FileReadError> read_file(std::string_view, std::uint64_t) override { return ""; }
  // Only the profile has a stamp that the test can set; while `profile` is empty, login_variables
  // has nothing to compare and would run the script each time.
  std::optional<FileStamp> file_stamp(std::string_view path) override {
    return path == "/home/velk/.profile" ? profile : std::nullopt;
  }
  std::optional<HostFolder> host_folder() override { return HostFolder{"/home/velk", home_.string()}; }
  // Creates the folders above the file and writes in binary, so the bytes on disk are those given.
  void put(const std::string& rel, const std::string& text) {
    std::filesystem::create_directories((home_ / rel).parent_path());
    std::ofstream(home_ / rel, std::ios::binary) << text;
  }

 private:
  std::filesystem::path home_;
};

// Where the host holds the files they are read without a sandbox run; the login environment is
// asked of the sandbox only for a file that names a variable, and kept while the profile stays the
// same. A file the host cannot read as the sandbox would is left to the reading script.
TEST(Read, OnTheHostWithTheLoginEnvironmentOnlyWhenAFileNamesAVariable) {
  util::testing::TempDir dir;
  HostHeld sandbox(dir.path());
  const std::string project = "/home/velk/code/p";
  sandbox.put("code/p/.mcp.json", R"({"mcpServers":{"files":{"command":"python3","args":["s.py"]}}})");
  sandbox.put("code/p/opencode.jsonc", "// the other tool's file\n{\"mcp\":{\"web\":{\"url\":\"https://h/mcp\"}}}");
  bool ran = false;
  auto e = config_paths(sandbox, project, &ran);
  EXPECT_TRUE(ran);
  // Neither file contains "${", so the login environment is not asked for and the count stays at
  // zero.
  EXPECT_EQ(sandbox.scripts, 0);
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0].argv, (std::vector<std::string>{"python3", "s.py"}));
  EXPECT_EQ(e[0].source, ".mcp.json");
  EXPECT_EQ(e[1].url, "https://h/mcp");
  EXPECT_EQ(e[1].source, "opencode.jsonc");
  // The user's file does not exist yet. A missing file counts as an empty text and does not send
  // the read to the sandbox.
  EXPECT_TRUE(read_config_files(sandbox, project, {user_config_path()}).empty());
  EXPECT_EQ(sandbox.scripts, 0);

  // A variable: the login environment, once while the profile is the same (one written an hour
  // ago), again when it changed; one written just now is asked every time.
  sandbox.put(".velk-code/mcp.json", R"({"mcpServers":{"u":{"url":"https://h/${TOKEN}"}}})");
  const auto now_ns = [](std::chrono::seconds back) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               (std::chrono::system_clock::now() - back).time_since_epoch())
        .count();
  };
  // One hour is well past the two seconds within which a profile counts as too recent, so this
  // stamp may be kept and matched.
  sandbox.profile = FileStamp{true, 1, 77, 10, now_ns(std::chrono::hours(1))};
  auto user = read_config_files(sandbox, project, {user_config_path()});
  ASSERT_EQ(user.size(), 1u);
  EXPECT_EQ(user[0].url, "https://h/t1");
  EXPECT_EQ(user[0].source, "/home/velk/.velk-code/mcp.json");
  // The stamp is equal, so the kept variables answer and the token is still t1 after a single run.
  EXPECT_EQ(read_config_files(sandbox, project, {user_config_path()})[0].url, "https://h/t1");
  EXPECT_EQ(sandbox.scripts, 1);
  // The modification time stays the same here; the size alone makes the stamps differ and forces
  // the second run.
  sandbox.profile->size = 11;
  EXPECT_EQ(read_config_files(sandbox, project, {user_config_path()})[0].url, "https://h/t2");
  // A profile written this moment has its stamp dropped, so the two reads that follow each run the
  // script: two runs before and two now make four.
  sandbox.profile->mtime_ns = now_ns(std::chrono::seconds(0));
  (void)read_config_files(sandbox, project, {user_config_path()});
  (void)read_config_files(sandbox, project, {user_config_path()});
  EXPECT_EQ(sandbox.scripts, 4);

  // A link among the files: the sandbox reads them all.
  std::filesystem::create_symlink("/etc/hostname", dir.path() / "code/p/.velk");
  (void)config_paths(sandbox, project);
  // The fifth run is the reading script. Its answer has no file markers and gives no servers, so
  // only the count is checked.
  EXPECT_EQ(sandbox.scripts, 5);
}

TEST(UserFile, ReadAndSave) {
  Scripted sandbox;
  // No answer was prepared, so the empty output stands for a missing file and the template comes
  // back.
  std::string def = user_mcp_read(sandbox);
  EXPECT_EQ(def, "{\n  \"mcpServers\": {}\n}\n");
  EXPECT_EQ(def.size(), 23u);
  sandbox.answers.push_back(ShellOutput{"  {\"mcpServers\":{}} \n", "", 0, 0});
  // Spaces and line break return as they were: trimming only decides whether the file is blank.
  EXPECT_EQ(user_mcp_read(sandbox), "  {\"mcpServers\":{}} \n");
  // Saving asks for valid JSON and nothing more, so an array is accepted and written as given.
  EXPECT_TRUE(user_mcp_save(sandbox, "[]"));
  ASSERT_EQ(sandbox.written.size(), 1u);
  EXPECT_EQ(sandbox.written[0], (std::pair<std::string, std::string>{"/home/velk/.velk-code/mcp.json", "[]"}));
  auto bad = user_mcp_save(sandbox, "{\"a\": 1");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("JSON: ")) << bad.error();
  EXPECT_NE(bad.error().find(" at line 1 column "), std::string::npos) << bad.error();
  // Still one write, the earlier one: the text that failed to parse never reached write_file.
  EXPECT_EQ(sandbox.written.size(), 1u);
}

TEST(TrustKey, CoversProgramEnvironmentAddressAndHeaders) {
  McpServer s{"gh", {"np\"x", "a\\b"}, "", ".mcp.json", {{"B", "2"}, {"A", "1\n"}}, {}};
  // The text behind the digest joins program, environment, address and headers with '|'. The empty
  // address leaves nothing between two bars, the empty headers give {}, and the environment is in
  // name order although B was given first.
  std::string text = R"(["np\"x", "a\\b"]|{"A": "1\n", "B": "2"}||{})";
  EXPECT_EQ(trust_key(s), "mcp:gh:" + trust_digest(text));
  // The digest adds 24 characters to the prefix, whatever the length of the text behind it.
  EXPECT_EQ(trust_key(s).size(), std::string("mcp:gh:").size() + 24);
  McpServer changed = s;
  changed.argv.push_back("--more");
  EXPECT_NE(trust_key(changed), trust_key(s));
  McpServer moved = s;
  moved.source = "opencode.json";
  EXPECT_EQ(trust_key(moved), trust_key(s)) << "the file it stands in does not count";
  // Control characters have one notation, the one every trust key of the program is made with.
  McpServer escaped{"e", {"a\x1b"}, "", ".mcp.json", {{"K", std::string("\x01")}}, {}};
  EXPECT_EQ(trust_key(escaped), "mcp:e:" + trust_digest(R"(["a\u{1b}"]|{"K": "\u{1}"}||{})"));
  EXPECT_EQ(trust_key(escaped), mcp_trust_key("e", {"a\x1b"}, {{"K", std::string("\x01")}}, "", {}));
}

}  // namespace
}  // namespace velk::code::mcp
