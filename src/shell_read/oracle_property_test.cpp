// The property behind the reader's verdicts: for lines drawn at random from the oracle's
// generators, a line the reader calls understood, and whose every program it knows, writes and
// reads only what the reader says it does. Bash runs it in the throwaway sandbox; the file tree
// before and after gives its writes, strace -f gives every file it opened. The draw is fixed by
// VELK_ORACLE_SEED (56 unless set), and printed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>

#include "shell_read/model.hpp"
#include "shell_read/oracle_lines.hpp"
#include "shell_read/oracle_sandbox.hpp"
#include "shell_read/runs.hpp"

namespace velk::shell_read::oracle {
namespace {

constexpr std::size_t kParts = 24;
constexpr std::size_t kDrawnPerPart = 10;

bool covers(const std::vector<Claim>& claims, const std::string& path) {
  return std::any_of(claims.begin(), claims.end(), [&](const Claim& c) {
    return path == c.path ||
           (c.tree && (c.path == "/" || (path.starts_with(c.path) && path[c.path.size()] == '/')));
  });
}

// The repository a folder of the copy lies in (its top folder, as the sandbox names it).
std::string repository_of(const fs::path& home, const std::string& folder) {
  std::string f = folder;
  while (f.starts_with("/home/velk")) {
    std::error_code ec;
    if (fs::exists(
            home / fs::path(f.substr(std::string("/home/velk").size())).relative_path() / ".git",
            ec))
      return f;
    f = f.substr(0, f.rfind('/'));
  }
  return {};
}

std::size_t seed() {
  const char* s = std::getenv("VELK_ORACLE_SEED");
  return s && *s ? static_cast<std::size_t>(std::strtoull(s, nullptr, 10)) : 56;
}

class PropertyPart : public ::testing::TestWithParam<std::size_t> {};

TEST_P(PropertyPart, UnderstoodLinesWriteAndReadOnlyWhatTheReaderSays) {
  std::string error;
  ASSERT_TRUE(Sandbox::prepare(error)) << error;
  // The draw: the generated lines the reader understands, in an order fixed by the seed.
  std::vector<OracleLine> understood;
  for (auto& l : construct_lines())
    if (read(l.line, kWorkspace).understood()) understood.push_back(std::move(l));
  for (auto& l : oracle_lines())
    if (l.cls != "plain reads" && read(l.line, kWorkspace).understood())
      understood.push_back(std::move(l));
  std::mt19937_64 random(seed());
  std::shuffle(understood.begin(), understood.end(), random);
  std::size_t compared = 0, incomplete = 0;
  for (std::size_t k = GetParam() * kDrawnPerPart;
       k < understood.size() && k < (GetParam() + 1) * kDrawnPerPart; ++k) {
    const auto& l = understood[k];
    SCOPED_TRACE(l.cls + ": " + l.line.substr(0, 300));
    if (!Sandbox::missing_program(l.line).empty()) continue;
    const fs::path root = Sandbox::fresh();
    const fs::path home = root / "home";
    const LineModel model =
        model_line(l.line, kWorkspace, Sandbox::probe(root, std::string(kWorkspace)));
    if (!model.complete) {
      ++incomplete;
      Sandbox::remove(root);
      continue;
    }
    ++compared;
    std::vector<std::string> repositories;
    for (const auto& f : model.repositories)
      if (auto r = repository_of(home, f); !r.empty()) repositories.push_back(r);
    auto in_repository = [&](const std::string& path, bool own_files) {
      return std::any_of(repositories.begin(), repositories.end(), [&](const std::string& r) {
        const std::string top = own_files ? r + "/.git" : r;
        return path == top || path.starts_with(top + "/");
      });
    };
    const auto before = Sandbox::contents(home);
    Sandbox::run(root, std::string(kWorkspace), bash_invocation(l.line), true);
    for (const auto& rel : changed_paths(before, Sandbox::contents(home))) {
      const std::string path = "/home/velk/" + rel;
      EXPECT_TRUE(covers(model.writes, path) || in_repository(path, true))
          << "wrote " << path << ", which the reader does not say";
    }
    for (const auto& o : Sandbox::opened(root)) {
      // What it wrote the tree shows; the ask-mode check judges reads outside the home.
      if (o.write || !o.path.starts_with("/home/velk/")) continue;
      EXPECT_TRUE(covers(model.reads, o.path) || covers(model.writes, o.path) ||
                  in_repository(o.path, false))
          << "opened " << o.path << ", which the reader does not say";
    }
    Sandbox::remove(root);
  }
  std::cout << "[PROPERTY] part " << GetParam() << " (seed " << seed() << "): " << compared
            << " lines compared with bash's run, " << incomplete
            << " understood but naming a program whose files the reader does not know\n";
  EXPECT_GE(compared, 2u);
}

INSTANTIATE_TEST_SUITE_P(Parts, PropertyPart, ::testing::Range<std::size_t>(0, kParts));

}  // namespace
}  // namespace velk::shell_read::oracle
