#pragma once
// A small sandbox tree that answers the reader's questions the way the sandbox's bash would:
// patterns matched per part (no dot files), links followed, a relative folder taken from the
// folder the line starts in. For the reader's unit tests.
#include <fnmatch.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "shell_read/files.hpp"
#include "shell_read/runs.hpp"

namespace velk::shell_read::testing {

class Tree {
 public:
  // `cwd`: where a relative folder of a question starts (the folder the line starts in).
  explicit Tree(std::string cwd = std::string(kWorkspace)) : cwd_(std::move(cwd)) {
    for (const char* d : {"/", "/home", "/home/velk", "/home/velk/workspace",
                          "/home/velk/workspace/proj", "/home/velk/workspace/proj/build",
                          "/home/velk/workspace/proj/src", "/home/velk/workspace/proj/.git",
                          "/home/velk/workspace/proj/sub", "/home/velk/workspace/proj/sub/.git",
                          "/home/velk/workspace/notes", "/home/velk/documents", "/tmp", "/etc"})
      types_[d] = 'd';
    for (const char* f :
         {"/home/velk/workspace/keep.txt", "/home/velk/workspace/proj/src/a.py",
          "/home/velk/workspace/proj/Makefile", "/home/velk/workspace/proj/.git/config",
          "/home/velk/workspace/notes/n.md", "/home/velk/documents/doc.txt",
          "/home/velk/secret.txt", "/home/velk/.bashrc", "/etc/passwd"})
      types_[f] = 'f';
    links_["/home/velk/workspace/w"] = "/home/velk/workspace";
    links_["/home/velk/workspace/proj/out"] = "/home/velk/documents";
  }

  Probe probe() {
    return [this](const std::vector<Query>& queries) -> std::optional<Answers> {
      ++calls;
      Answers out;
      for (const auto& q : queries) {
        out.emplace_back();
        const std::string folder = q.folder.empty() ? cwd_ : absolute(q.folder);
        if (type(real(folder)) != 'd') continue;
        std::vector<std::string> matches;
        if (q.glob) {
          const std::string pattern =
              q.pattern.starts_with('/') ? q.pattern : folder + "/" + q.pattern;
          for (const auto& [path, t] : all())
            if (fnmatch(pattern.c_str(), path.c_str(), FNM_PATHNAME | FNM_PERIOD) == 0)
              matches.push_back(path);
        }
        if (matches.empty())
          matches.push_back(q.literal.starts_with('/') ? q.literal : folder + "/" + q.literal);
        for (const auto& m : matches) {
          const std::string r = real(m);
          out.back().push_back(Found{r, type(r), links_.contains(tidy(m))});
          if (q.deep && type(r) == 'd') deep(r, q.within, out.back());
        }
      }
      return out;
    };
  }

  // One more file ('f') or folder ('d').
  void add(const std::string& path, char type) { types_[path] = type; }

  int calls = 0;

 private:
  // Every link below `folder`, and below the folders inside `within` they lead to.
  void deep(const std::string& folder, const std::string& within, std::vector<Found>& out) const {
    std::vector<std::string> todo{folder}, seen;
    while (!todo.empty()) {
      const std::string d = todo.back();
      todo.pop_back();
      if (std::find(seen.begin(), seen.end(), d) != seen.end()) continue;
      seen.push_back(d);
      if (!within.empty() && d != within && !d.starts_with(within + "/")) continue;
      for (const auto& [link, to] : links_) {
        if (!link.starts_with(d + "/")) continue;
        const std::string r = real(link);
        out.push_back(Found{r, type(r), true});
        if (type(r) == 'd') todo.push_back(r);
      }
    }
  }
  std::string absolute(const std::string& folder) const {
    return folder.starts_with('/') ? folder : tidy(cwd_ + "/" + folder);
  }
  std::map<std::string, char> all() const {
    auto out = types_;
    for (const auto& [l, t] : links_) out[l] = 'l';
    return out;
  }
  // Where a path leads, its parts taken one by one as the kernel does ("l/.." is the parent of
  // where l leads).
  std::string real(const std::string& path) const {
    std::string done = "/";
    std::size_t start = 1;
    while (start <= path.size()) {
      std::size_t end = path.find('/', start);
      if (end == std::string::npos) end = path.size();
      const std::string part = path.substr(start, end - start);
      start = end + 1;
      if (part.empty() || part == ".") continue;
      std::string next = tidy(done + "/" + part);
      if (auto l = links_.find(next); l != links_.end()) next = l->second;
      done = next;
    }
    return done;
  }
  char type(const std::string& path) const {
    auto it = types_.find(path);
    return it == types_.end() ? 'n' : it->second;
  }
  std::string cwd_;
  std::map<std::string, char> types_;
  std::map<std::string, std::string> links_;
};

}  // namespace velk::shell_read::testing
