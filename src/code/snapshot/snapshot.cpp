#include "code/snapshot/snapshot.hpp"

#include <charconv>

#include <fmt/format.h>

#include "code/mod/sandbox.hpp"
#include "code/tools/text_helpers.hpp"
#include "helpers/text.hpp"
#include "helpers/unicode.hpp"

namespace velk::code::snapshot {
namespace {

using helpers::shell_quote;

constexpr std::string_view kExclusions =
    "node_modules/\n.venv/\nvenv/\n__pycache__/\ntarget/\n.next/\n.nuxt/\n.cache/\n.turbo/\n.gradle/\n.velk-snap/\n*.pyc\n";

std::uint32_t count_field(std::string_view text) {
  std::uint32_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return 0;
  return v;
}

std::string last_line(std::string_view out) {
  std::vector<std::string_view> lines = helpers::split_lines(out);
  return lines.empty() ? std::string() : std::string(helpers::trim(lines.back()));
}

std::string param(const Json& p, std::string_view key) {
  auto it = p.find(std::string(key));
  return it != p.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::string store_folder(std::string_view project) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : project) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return fmt::format("/home/velk/.velk-code/snap/{:016x}", h);
}

std::string git_command(std::string_view project) {
  return "git --git-dir=" + shell_quote(store_folder(project)) + " --work-tree=" + shell_quote(project) +
         " -c core.autocrlf=false -c core.quotepath=false -c core.safecrlf=false -c core.fsmonitor=false "
         "-c core.hooksPath=/dev/null";
}

std::expected<std::string, std::string> check_id(std::string_view id) {
  bool ok = id.size() == 40;
  for (char c : id) {
    ok = ok && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'));
  }
  if (!ok) return std::unexpected("invalid snapshot");
  return std::string(id);
}

std::optional<std::string> take_snapshot(Sandbox& sandbox, std::string_view project) {
  std::string git = git_command(project);
  std::string script = "command -v git >/dev/null || exit 1\n";
  script += "cd " + shell_quote(project) + " || exit 1\n";
  script += "G=" + shell_quote(store_folder(project)) + "\n";
  script += "if [ ! -f \"$G/HEAD\" ]; then mkdir -p \"$G\" && GIT_DIR=\"$G\" git init -q >/dev/null 2>&1 || exit 1; fi\n";
  script += "mkdir -p \"$G/info\"\n";
  script += "{ printf '%s' " + shell_quote(kExclusions) +
            "; find . \\( -name node_modules -o -name .git -o -name .venv -o -name target \\) -prune -o -type f -size "
            "+5M -printf '/%P\\n' 2>/dev/null | head -500; } > \"$G/info/exclude\"\n";
  script += git + " add -A . >/dev/null 2>&1\n";
  script += git + " write-tree";
  auto out = sandbox_sh(sandbox, script, 180);
  if (!out) return std::nullopt;
  auto id = check_id(last_line(*out));
  if (!id) return std::nullopt;
  return *id;
}

std::expected<std::string, std::string> diff_patch(Sandbox& sandbox, std::string_view project, std::string_view from,
                                                   std::string_view to, std::string_view path) {
  auto a = check_id(from);
  if (!a) return std::unexpected(a.error());
  auto b = check_id(to);
  if (!b) return std::unexpected(b.error());
  std::string script = git_command(project) + " diff --no-renames " + *a + " " + *b;
  if (!path.empty()) script += " -- " + shell_quote(path);
  auto out = sandbox_sh(sandbox, script, 60);
  if (!out) return std::unexpected(out.error());
  return tools::cut_middle(*out, 400'000);
}

std::expected<std::vector<Change>, std::string> diff_stats_checked(Sandbox& sandbox, std::string_view project,
                                                                   std::string_view from, std::string_view to) {
  auto a = check_id(from);
  if (!a) return std::unexpected(a.error());
  auto b = check_id(to);
  if (!b) return std::unexpected(b.error());
  std::vector<Change> changes;
  if (*a == *b) return changes;
  std::string git = git_command(project);
  std::string script = git + " diff --no-renames --name-status " + *a + " " + *b + "\necho '@@NUM'\n" + git +
                       " diff --no-renames --numstat " + *a + " " + *b;
  auto out = sandbox_sh(sandbox, script, 60);
  if (!out) return std::unexpected(out.error());
  std::string_view all = *out;
  auto marker = all.find("@@NUM");
  std::string_view status = all.substr(0, marker);
  std::string_view counts = marker == std::string_view::npos ? std::string_view() : all.substr(marker + 5);
  for (std::string_view line : helpers::split_lines(status)) {
    auto tab = line.find('\t');
    if (tab == std::string_view::npos || tab == 0) continue;
    changes.push_back(Change{std::string(line.substr(tab + 1)), std::string(line.substr(0, 1)), 0, 0});
  }
  for (std::string_view line : helpers::split_lines(counts)) {
    std::vector<std::string_view> f = helpers::split_on(line, "\t");
    if (f.size() != 3) continue;
    for (Change& c : changes) {
      if (c.path != f[2]) continue;
      c.add = count_field(f[0]);
      c.del = count_field(f[1]);
      break;
    }
  }
  if (changes.size() > 500) changes.resize(500);
  return changes;
}

std::vector<Change> diff_stats(Sandbox& sandbox, std::string_view project, std::string_view from, std::string_view to) {
  auto changes = diff_stats_checked(sandbox, project, from, to);
  return changes ? std::move(*changes) : std::vector<Change>{};
}

std::expected<void, std::string> restore_snapshot(Sandbox& sandbox, std::string_view project, std::string_view target) {
  auto id = check_id(target);
  if (!id) return std::unexpected(id.error());
  auto now = take_snapshot(sandbox, project);
  if (!now) return std::unexpected("snapshot failed");
  // A failed comparison is an error: reporting success would claim a restore that never ran.
  auto changes = diff_stats_checked(sandbox, project, *id, *now);
  if (!changes) return std::unexpected("snapshot comparison failed: " + changes.error());
  if (changes->empty()) return {};  // the folder already holds the snapshot's state
  std::string git = git_command(project);
  std::string script = "cd " + shell_quote(project) + " || exit 1\n";
  script += git + " diff --no-renames --name-only --diff-filter=A " + *id + " " + *now +
            " | while IFS= read -r f; do rm -f -- \"$f\"; d=$(dirname -- \"$f\"); [ \"$d\" != . ] && rmdir -p "
            "--ignore-fail-on-non-empty -- \"$d\" 2>/dev/null; done\n";
  script += git + " read-tree " + *id + " && " + git + " checkout-index -a -f";
  auto ran = sandbox_sh(sandbox, script, 180);
  if (!ran) return std::unexpected(ran.error());
  // A restore that left the folder as it was (or half way) is an error as well.
  auto after = take_snapshot(sandbox, project);
  if (!after) return std::unexpected("snapshot failed");
  if (helpers::to_lower(*after) != helpers::to_lower(*id)) {
    return std::unexpected("restore incomplete: the folder does not match the snapshot");
  }
  return {};
}

void adopt_snapshot(Sandbox& sandbox, std::string_view old_project, std::string_view new_project) {
  std::string a = shell_quote(store_folder(old_project));
  std::string b = shell_quote(store_folder(new_project));
  (void)sandbox_sh(sandbox, "[ -d " + a + " ] && [ ! -e " + b + " ] && mv " + a + " " + b + "; true", 30);
}

void delete_snapshot(Sandbox& sandbox, std::string_view project) {
  (void)sandbox_sh(sandbox, "rm -rf " + shell_quote(store_folder(project)), 60);
}

Services::Forward service(std::shared_ptr<Sandbox> sandbox) {
  return [sandbox](std::string_view method, const Json& p) -> Result {
    if (method == "snapshot_diff") {
      auto patch = diff_patch(*sandbox, param(p, "project"), param(p, "snap"), param(p, "snap_after"), param(p, "path"));
      if (!patch) return std::unexpected(patch.error());
      return Json(*patch);
    }
    if (method == "snapshot_adopt") {
      adopt_snapshot(*sandbox, param(p, "from"), param(p, "to"));
      return ok_value();
    }
    if (method == "snapshot_delete") {
      delete_snapshot(*sandbox, param(p, "project"));
      return ok_value();
    }
    return std::unexpected(unavailable_text(method));
  };
}

}  // namespace velk::code::snapshot
