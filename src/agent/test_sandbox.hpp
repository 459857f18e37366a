#pragma once
// Test support: a sandbox port over bubblewrap whose /home/velk is a temporary folder, so scripts
// see the sandbox's real paths (/home/velk/workspace, $HOME) and write nowhere else. Test code only.
#include <filesystem>
#include <string>

#include "agent/services.hpp"
#include "shell_read/files.hpp"
#include "util/process.hpp"
#include "util/test_tempdir.hpp"

namespace velk::agent::testing {

class BwrapSandbox {
 public:
  BwrapSandbox() { std::filesystem::create_directories(home() / "workspace"); }
  const std::filesystem::path& home() const { return dir_.path(); }
  std::filesystem::path file(std::string_view sandbox_path) const {
    std::string p(sandbox_path);
    if (p.starts_with("/home/velk/")) p = p.substr(11);
    return home() / p;
  }

  SandboxPort port() const {
    std::string h = home().string();
    auto runner = [h] {
      return [h](std::string_view script, std::chrono::seconds limit, std::stop_token stop) {
        util::Command c;
        c.program = "bwrap";
        c.args = {"--dev-bind", "/", "/", "--bind", h, "/home/velk", "--chdir", "/home/velk/workspace", "--setenv", "HOME",
                  "/home/velk"};
        // As the sandbox's runner does: a script names bash on its first line.
        c.args.insert(c.args.end(), {script.starts_with(shell_read::kBashScript) ? "bash" : "sh", "-c", std::string(script)});
        SandboxOutput out;
        auto r = util::run_with_timeout(c, std::nullopt, limit, stop);
        if (!r) {
          out.code = 127;
          out.stderr_text = r.error();
          return out;
        }
        out.stdout_text = r->stdout_text;
        out.stderr_text = r->stderr_text;
        out.code = r->code;
        return out;
      };
    };
    SandboxPort p;
    p.run = runner();
    p.run_as_root = runner();
    p.resolve_path = [](std::string_view path) -> std::expected<std::string, std::string> {
      std::string s(path);
      if (s.starts_with("~/")) return "/home/velk/" + s.substr(2);
      if (s.starts_with("/home/velk/") || s.starts_with("/tmp/")) return s;
      if (s.starts_with("/")) return std::unexpected("Invalid path '" + s + "'.");
      return "/home/velk/workspace/" + s;
    };
    p.ready = [] { return true; };
    return p;
  }

 private:
  util::testing::TempDir dir_;
};

}  // namespace velk::agent::testing
