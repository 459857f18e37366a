/*
 * Checks the path functions with tables of input and expected output, then the overwrite guard,
 * which finds the files a command would replace and tells which of them no earlier step has read.
 * The resolvers are lambdas, so these cases need no sandbox. In the first table the "resolved:"
 * mark and the call count together show which branch ran. The last test joins both halves: the
 * guard gets normalize_sandbox_path as its normaliser, so two spellings of one file compare equal.
 */
#include "agent/sandbox_paths.hpp"
#include "agent/turn_messages.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velk::agent {
namespace {

// Records what reaches the resolver and answers with a marked copy, so each case shows whether
// the normaliser handled the path itself or handed it on.
struct RecordingResolver {
  std::vector<std::string> seen;
  // The returned function keeps a pointer to this recorder, so the recorder must outlive it and
  // must not be moved meanwhile.
  PathResolver fn() {
    return [this](std::string_view p) -> std::expected<std::string, std::string> {
      seen.emplace_back(p);
      if (p == "/etc/x") return std::unexpected("Invalid path '/etc/x'");
      return "resolved:" + std::string(p);
    };
  }
};

TEST(NormalizeSandboxPath, Table) {
  struct Case {
    std::string in;
    std::expected<std::string, std::string> out;
    bool resolver;
  };
  // "/a/..b" stays with the normaliser because only a whole ".." segment counts, and "''" reaches
  // the resolver as empty text. "//" and "/./" leave no segment, so they are handed on as written
  // and not shortened to "/".
  std::vector<Case> cases = {
      {"`/home/velk/Desktop/a.txt/`", "/home/velk/Desktop/a.txt", false},
      {"  \"/etc/passwd\"  ", "/etc/passwd", false},
      {"/home/velk/./b", "/home/velk/b", false},
      {"/home/velk//docs///x/", "/home/velk/docs/x", false},
      {"/home/velk/a/../b", "resolved:/home/velk/a/../b", true},
      {"/tmp/..", "resolved:/tmp/..", true},
      {"/a/..b", "/a/..b", false},
      {"''", "resolved:", true},
      {"//", "resolved://", true},
      {"/./", "resolved:/./", true},
      {"/", "resolved:/", true},
      {"notes.md", "resolved:notes.md", true},
      {"~/Desktop/x", "resolved:~/Desktop/x", true},
      {"../x", "resolved:../x", true},
  };
  for (const auto& c : cases) {
    // Each row gets a fresh recorder; a shared one would add up the calls of earlier rows and
    // break the count of 0 or 1 below.
    RecordingResolver r;
    EXPECT_EQ(normalize_sandbox_path(c.in, r.fn()), c.out) << c.in;
    EXPECT_EQ(r.seen.size(), c.resolver ? 1u : 0u) << c.in;
  }
  // A refusal must come back unchanged, and the ".." must reach the resolver even though working
  // it out would only lead back to "/etc/x".
  EXPECT_EQ(normalize_sandbox_path("/etc/../etc/x", [](std::string_view) -> std::expected<std::string, std::string> {
              return std::unexpected("Invalid path");
            }),
            std::unexpected(std::string("Invalid path")));
}

TEST(StripWorkspacePrefix, Table) {
  struct Case {
    std::string in, out;
  };
  // "/home/velk/workspace//abs" leaves "/abs" after the prefix and loses that slash too, so the
  // result stays relative. "/etc/" has nothing after its last slash and gives empty text, which a
  // caller has to expect.
  std::vector<Case> cases = {
      {"/home/velk/workspace/site/index.html", "site/index.html"},
      {"/home/velk/notes.txt", "notes.txt"},
      {"/home/velk/Desktop/a/b.txt", "Desktop/a/b.txt"},
      {"/tmp/out/report.pdf", "report.pdf"},
      {"~/workspace/a.md", "a.md"},
      {"~/Desktop/x", "Desktop/x"},
      {"/home/velk/workspace//abs", "abs"},
      {"plain.txt", "plain.txt"},
      {"/etc/", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_workspace_prefix(c.in), c.out) << c.in;
}

// Files fetched to the host keep their folders: two of one name in different folders stay apart.
TEST(SandboxPaths, FetchedFilesKeepTheirFolders) {
  const std::pair<std::string, std::string> cases[] = {
      {"/home/velk/workspace/site/index.html", "site/index.html"},
      {"/home/velk/Desktop/a/b.txt", "Desktop/a/b.txt"},
      {"~/workspace/a.md", "a.md"},
      {"/tmp/a/report.pdf", "tmp/a/report.pdf"},
      {"/tmp/b/report.pdf", "tmp/b/report.pdf"},
      {"//srv/x", "srv/x"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(fetched_relative_path(in), out) << in;
}

TEST(OverwriteGuard, TargetsAndRefusal) {
  // Only the target of standard output is listed; the file after "2>" is not.
  EXPECT_EQ(overwrite_targets("run_command", "echo hi > out.txt 2> err.log"), std::vector<std::string>{"out.txt"});
  EXPECT_TRUE(overwrite_targets("run_command", "cat a >> log.txt").empty());
  EXPECT_EQ(overwrite_targets("shell", "x > \"my file.txt\""), std::vector<std::string>{"my file.txt"});
  // /dev/null has no content to lose, and the value of $OUT is known only once the shell expands
  // it, so neither counts as a target.
  EXPECT_TRUE(overwrite_targets("run_command", "cmd > /dev/null; cmd > $OUT").empty());
  // For write_file the target is the text before ":::"; with nothing before it, as in the next
  // case, there is no target.
  EXPECT_EQ(overwrite_targets("write_file", "notes.md:::text"), std::vector<std::string>{"notes.md"});
  EXPECT_TRUE(overwrite_targets("write_file", ":::text").empty());
  EXPECT_TRUE(overwrite_targets("read_file", "a > b").empty());

  EXPECT_TRUE(overwrite_refusal("/home/velk/a.txt", i18n::Lang::en).starts_with("Not run: /home/velk/a.txt already exists"));
  EXPECT_TRUE(overwrite_refusal("a", i18n::Lang::de).starts_with("Nicht ausgeführt: a gibt es schon"));
  EXPECT_TRUE(overwrite_refusal("a", i18n::Lang::es).starts_with("No ejecutado: a ya existe"));
  EXPECT_TRUE(overwrite_refusal("a", i18n::Lang::fr).starts_with("Non exécuté : a existe déjà"));
  // The path contains "{}" to show that it lands in the message as plain text and is not taken for
  // a format placeholder.
  EXPECT_TRUE(overwrite_refusal("/tmp/{}.txt", i18n::Lang::zh).starts_with("未执行：/tmp/{}.txt 已存在"));
}

TEST(OverwriteGuard, FullPathsCountAsRead) {
  // A stand-in for the sandbox's resolver: relative paths land in the workspace, "~/" in the home.
  PathResolver resolve = [](std::string_view p) -> std::expected<std::string, std::string> {
    if (p.starts_with("~/")) return "/home/velk/" + std::string(p.substr(2));
    if (p.empty() || p.starts_with('/') || p.starts_with('-') || p.find("..") != std::string_view::npos)
      return std::unexpected("Invalid path");
    return "/home/velk/workspace/" + std::string(p);
  };
  PathNormaliser normalise = [&](std::string_view p) { return normalize_sandbox_path(p, resolve); };
  std::vector<std::string> earlier = {"cat ~/Desktop/notes.md", "ls -la", "sed -n 1,5p 'docs/plan.txt'",
                                      "/home/velk/workspace/site/index.html ::: <p>"};
  // Three targets match earlier inputs once spelled in full: through the cat, the quoted sed
  // argument and the path before ":::". The resolver refuses "/etc/x/.." and the empty text, and
  // neither appears in the result.
  std::vector<std::string> targets = {"notes.md", "~/Desktop/notes.md", "docs/plan.txt", "site/index.html", "/etc/x/..", ""};
  // notes.md in the workspace is another file than ~/Desktop/notes.md: the bare file name no longer
  // counts as read.
  EXPECT_EQ(unread_overwrite_targets(targets, earlier, normalise),
            std::vector<std::string>{"/home/velk/workspace/notes.md"});
}

}  // namespace
}  // namespace velk::agent
