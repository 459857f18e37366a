/*
 * Checks how sandbox output becomes the JSON for the code window, and what script text is sent to
 * get it. ScriptedSandbox stands in for the real sandbox: it answers a script with a canned
 * result, serves files from a map, and records scripts and time limits for later checks. The line
 * readers are also tested directly, on malformed lines too.
 */
#include "code/mod/window_files.hpp"

#include <gtest/gtest.h>

#include "code/mod/test_support.hpp"
#include "i18n/i18n.hpp"

namespace velk::code {
namespace {
using json::Json;
using testing::ok_output;
using testing::ScriptedSandbox;

TEST(WindowFiles, TreeListsFoldersFirstAndMarksIgnored) {
  ScriptedSandbox sandbox([](const std::string&) {
    // Fields are type, size, mtime in seconds, and name; the names after "@@IGN" are the ignored
    // ones. "bad line" has no tabs and is dropped, which leaves four entries.
    return ok_output("f\t12\t1700000000.5\tREADME.md\nd\t4096\t1700000001\tsrc\nf\t1\tx\tMakefile\nl\t+7\t2\tlink\n"
                     "bad line\n@@IGN\nMakefile\n\n");
  });
  auto list = list_dir_marked(sandbox, "/home/velk/code/p", "src/");
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 4u);
  // Seconds become milliseconds, and the path is the listed folder joined with the name.
  EXPECT_EQ((*list)[0], Json::parse(R"({"dir":true,"ignored":false,"link":false,"mtime":1700000001000,
      "name":"src","path":"src/src","size":4096})"));
  EXPECT_EQ((*list)[1]["name"], "Makefile");
  EXPECT_TRUE((*list)[1]["ignored"].get<bool>());
  // An mtime that is no number becomes 0; the entry is kept.
  EXPECT_EQ((*list)[1]["mtime"], 0);
  EXPECT_EQ((*list)[2]["name"], "README.md");
  EXPECT_EQ((*list)[2]["mtime"], 1700000000500);
  EXPECT_EQ((*list)[3]["link"], true);
  EXPECT_EQ((*list)[3]["size"], 7);
  EXPECT_EQ(sandbox.scripts[0].rfind("cd '/home/velk/code/p/src' || exit 1\nfind . -mindepth 1 -maxdepth 1", 0), 0u);
  EXPECT_EQ(sandbox.limits[0], 30u);

  auto root = list_dir_marked(sandbox, "/home/velk/code/p", ".");
  EXPECT_EQ((*root)[0]["path"], "src");
  // The refusal text depends on the current language, so it is fixed before the comparison.
  i18n::set_current_language(i18n::Lang::en);
  EXPECT_EQ(list_dir_marked(sandbox, "/home/velk/code/p", "../x").error(), "Only paths inside the folder.");
}

TEST(WindowFiles, SearchLines) {
  EXPECT_EQ(*parse_search_line("./a/b.ts:12:const x"), Json::parse(R"({"line":12,"path":"a/b.ts","text":"const x"})"));
  // The part between the first two colons has to be a number; "b" is none.
  EXPECT_FALSE(parse_search_line("a:b:c"));
  EXPECT_FALSE(parse_search_line("nocolon"));
  EXPECT_EQ((*parse_search_line("f:3"))["text"], "");
  EXPECT_EQ((*parse_search_line("f:1:" + std::string(500, 'x')))["text"].get<std::string>().size(), 300u);

  // The last field is the exit code: with 1 and a line of output, the hit still counts.
  ScriptedSandbox sandbox([](const std::string&) { return ShellOutput{"./x:1:a.b\n", "", 1, 1}; });
  EXPECT_EQ(search_project(sandbox, "/home/velk/code/p", "a.b", false, false).size(), 1u);
  // One script carries both an rg and a grep command, so the flags are checked in both.
  EXPECT_NE(sandbox.scripts[0].find("--max-columns 300 -F -i -e 'a.b' ."), std::string::npos);
  EXPECT_NE(sandbox.scripts[0].find("grep -rnI -F -i --exclude-dir=.git"), std::string::npos);
  search_project(sandbox, "/home/velk/code/p", "a.b", true, true);
  EXPECT_NE(sandbox.scripts[1].find("--max-columns 300 -e 'a.b' ."), std::string::npos);
  EXPECT_NE(sandbox.scripts[1].find("grep -rnI -E --exclude-dir"), std::string::npos);
}

TEST(WindowFiles, ViewerShapes) {
  ScriptedSandbox sandbox;
  // The length is given because the literal holds a zero byte that would otherwise end it.
  sandbox.files["/home/velk/code/p/logo.PNG"] = std::string("\x89PNG\0x", 6);
  sandbox.files["/home/velk/code/p/icon.svg"] = "<svg/>";
  sandbox.files["/home/velk/code/p/a.txt"] = "héllo\n";
  // A zero byte makes a file binary, and so does text that is not valid UTF-8, as in latin.txt.
  sandbox.files["/home/velk/code/p/nul.txt"] = std::string("a\0b", 3);
  sandbox.files["/home/velk/code/p/latin.txt"] = "\xe9t\xe9";
  auto png = read_for_view(sandbox, "/home/velk/code/p", "logo.PNG");
  EXPECT_EQ((*png)["mime"], "image/png");
  EXPECT_EQ((*png)["image"], "iVBORwB4");
  EXPECT_EQ((*png)["size"], 6);
  EXPECT_EQ((*read_for_view(sandbox, "/home/velk/code/p", "icon.svg"))["mime"], "image/svg+xml");
  EXPECT_EQ((*read_for_view(sandbox, "/home/velk/code/p", "a.txt"))["content"], "héllo\n");
  EXPECT_TRUE((*read_for_view(sandbox, "/home/velk/code/p", "nul.txt"))["binary"].get<bool>());
  EXPECT_TRUE((*read_for_view(sandbox, "/home/velk/code/p", "latin.txt"))["binary"].get<bool>());
  EXPECT_EQ(read_for_view(sandbox, "/home/velk/code/p", "missing").error(), "read_bytes_failed");
}

TEST(WindowFiles, JobsAndOrder) {
  // The command is the rest of the line, so its own tab survives.
  auto job = parse_job_line("j1\ts1\t0\t17\t0\tmake\ttest", "");
  EXPECT_EQ(*job, Json::parse(R"({"command":"make\ttest","exit_code":0,"id":"j1","running":false,
      "session":"s1","started":17000})"));
  auto running = parse_job_line("j2\ts2\t1\tx\t\tnpm start", "");
  // An empty exit code reads as null, which keeps it apart from exit code 0.
  EXPECT_TRUE((*running)["exit_code"].is_null());
  EXPECT_EQ((*running)["started"], 0);
  EXPECT_FALSE(parse_job_line("j2\ts2\t1\tx\t\tnpm start", "s1"));
  EXPECT_FALSE(parse_job_line("half\tline", ""));
  ScriptedSandbox sandbox([](const std::string&) { return ok_output("j1\ts1\t0\t1\t\tls\nj2\ts2\t0\t1\t\tls\n"); });
  EXPECT_EQ(list_background_jobs(sandbox, "s2").size(), 1u);
  EXPECT_EQ(list_background_jobs(sandbox, "").size(), 2u);

  EXPECT_TRUE(dir_first_order(Json{{"dir", true}, {"name", "z"}}, Json{{"dir", false}, {"name", "a"}}));
  EXPECT_TRUE(dir_first_order(Json{{"dir", false}, {"name", "z"}}, Json{{"name", "a"}}));
  // Byte order puts capitals first: "Z" is 0x5A, "a" is 0x61.
  EXPECT_TRUE(dir_first_order(Json{{"name", "Z"}}, Json{{"name", "a"}}));
  EXPECT_FALSE(dir_first_order(Json{{"name", "ab"}}, Json{{"name", "a"}}));
}

}  // namespace
}  // namespace velk::code
