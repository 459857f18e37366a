#include "code/snapshot/snapshot.hpp"

#include <algorithm>
#include <charconv>
#include <map>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "code/mod/sandbox.hpp"
#include "code/mod/settings_pipes.hpp"
#include "code/mod/submodules.hpp"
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
  // The store's index is split: a snapshot writes the entries that changed, not the whole list of
  // a large folder's files each time; a shared part no longer used goes at once (only this program
  // reads the store, one operation at a time).
  return "git --git-dir=" + shell_quote(store_folder(project)) + " --work-tree=" + shell_quote(project) +
         " -c core.autocrlf=false -c core.quotepath=false -c core.safecrlf=false -c core.fsmonitor=false "
         "-c core.hooksPath=/dev/null -c core.splitIndex=true -c splitIndex.sharedIndexExpire=now";
}

std::expected<std::string, std::string> check_id(std::string_view id) {
  bool ok = id.size() == 40;
  for (char c : id) {
    ok = ok && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'));
  }
  if (!ok) return std::unexpected("invalid snapshot");
  return std::string(id);
}

namespace {

// One operation at a time on a store: two `git add` runs on one index at once leave one of them
// without its lock, and its snapshot silently without the changes it was to record.
std::mutex& store_lock(const std::string& store) {
  static std::mutex registry;
  static std::map<std::string, std::unique_ptr<std::mutex>> locks;
  std::lock_guard lock(registry);
  auto& m = locks[store];
  if (!m) m = std::make_unique<std::mutex>();
  return *m;
}

// A snapshot costs what changed since the last one, not what the folder holds. git's index in the
// store keeps each recorded file's stat data (size, times, inode; an entry written in the same
// second as the index is compared by content), so the lists of files git does not track yet and of
// recorded files whose stat data moved are all that is read of an unchanged folder. Only those
// files, and the large ones excluded last time ($B, one NUL-ended path each), are looked at for
// their size, where a `find` over the whole folder used to stat every file; a recorded file grown
// large leaves the record. A snapshot so depends on the folder alone, never on what the store saw
// before. The patterns are escaped: a file named "data[1].bin" excludes itself and nothing else.
// A few changed files are added by name; many (the first snapshot) by `git add -A`. A submodule
// is recorded by its commit alone, so what its own work tree holds is never looked at: that look
// was a git of its own per submodule, which refreshed and wrote each submodule's index at every
// snapshot. Nor does git resolve the commit of a submodule already proved unmoved (velk_msame):
// that alone cost a project of 80 submodules more than the rest of an unchanged snapshot.
constexpr std::string_view kTakeScript = R"(command -v git >/dev/null || exit 1
cd @DIR@ || exit 1
@PIPES@[ -z "$velk_nf" ] || exit 1
G=@STORE@
if [ ! -f "$G/HEAD" ]; then mkdir -p "$G" && GIT_DIR="$G" git init -q >/dev/null 2>&1 || exit 1; fi
mkdir -p "$G/info"
rm -f "$G/index.lock"
B="$G/velk-large"; W="$G/velk-work"; E=@EXCLUDE@
x() { { printf '%s' "$E"; [ -f "$B" ] && sed -z 's/[][*?\\]/\\&/g; s/ $/\\ /; s|^|/|' "$B" | tr '\0' '\n'; } > "$G/info/exclude"; }
x
rm -rf "$W" && mkdir "$W" || exit 1
@GIT@ ls-files -o --exclude-standard -z > "$W/new" &
@SUBMODULES@
U=; [ -f .gitmodules ] && [ -f "$G/index" ] && U=$(@GIT@ ls-files -s 2>/dev/null | velk_msame)
velk_mpaths exclude,literal "$U" @GIT@ diff-files --name-only -z --ignore-submodules=dirty -- :/ > "$W/moved"
wait
{ [ -f "$B" ] && cat "$B"; cat "$W/new" "$W/moved"; } | LC_ALL=C sort -zu > "$W/all"
sed -z 's|^|./|' "$W/all" | xargs -0 -r sh -c 'exec find "$@" -maxdepth 0 -type f -size +5242880c -print0' sh 2>/dev/null | sed -z 's|^\./||' | LC_ALL=C sort -zu | head -z -n 500 > "$B.new" && mv -f "$B.new" "$B"
@GIT@ update-index -z --force-remove --stdin < "$B"
x
LC_ALL=C comm -z -23 "$W/all" "$B" > "$W/add"
n=$(tr -cd '\0' < "$W/add" | wc -c)
if [ "$n" -gt 1000 ] || [ ! -f "$G/index" ]; then @GIT@ add -A --ignore-errors . >/dev/null 2>&1
elif [ "$n" -gt 0 ]; then @GIT@ --literal-pathspecs add -A --ignore-errors --pathspec-from-file="$W/add" --pathspec-file-nul >/dev/null 2>&1 || @GIT@ add -A --ignore-errors . >/dev/null 2>&1; fi
rm -rf "$W"
@GIT@ write-tree)";

// The script with each @NAME@ replaced, in one pass: a value (a folder named "@GIT@", say) is
// never read for names again.
std::string fill(std::string_view text, const std::map<std::string_view, std::string>& values) {
  std::string out;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t open = text.find('@', at);
    const std::size_t close = open == std::string_view::npos ? open : text.find('@', open + 1);
    auto value = close == std::string_view::npos ? values.end() : values.find(text.substr(open + 1, close - open - 1));
    if (value == values.end()) {
      const std::size_t until = open == std::string_view::npos ? text.size() : open + 1;
      out.append(text.substr(at, until - at));
      at = until;
      continue;
    }
    out.append(text.substr(at, open - at)).append(value->second);
    at = close + 1;
  }
  return out;
}

std::string take_script(std::string_view project) {
  return fill(kTakeScript, {{"DIR", shell_quote(project)},
                            {"STORE", shell_quote(store_folder(project))},
                            {"EXCLUDE", shell_quote(kExclusions)},
                            {"GIT", git_command(project)},
                            {"SUBMODULES", unmoved_submodules_lines()},
                            // A pipe where a submodule's settings should be would hold the look
                            // at the submodule until the limit: no checkpoint then.
                            {"PIPES", settings_pipe_lines()}});
}

std::optional<std::string> take_unlocked(Sandbox& sandbox, std::string_view project) {
  auto out = sandbox_sh(sandbox, take_script(project), 180);
  if (!out) return std::nullopt;
  auto id = check_id(last_line(*out));
  if (!id) return std::nullopt;
  return *id;
}

}  // namespace

std::optional<std::string> take_snapshot(Sandbox& sandbox, std::string_view project) {
  std::lock_guard lock(store_lock(store_folder(project)));
  return take_unlocked(sandbox, project);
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
  std::lock_guard lock(store_lock(store_folder(project)));
  auto now = take_unlocked(sandbox, project);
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
  // Only the files that differ are written: the index takes the target's tree, keeping the stat
  // data of every file that is the same in both (so the next snapshot reads none of them again),
  // and each file written gets its new stat data.
  script += git + " read-tree -m " + *id + " && " + git + " diff --no-renames --name-only -z --diff-filter=DMT " + *id +
            " " + *now + " | " + git + " checkout-index -f -u -z --stdin";
  auto ran = sandbox_sh(sandbox, script, 180);
  if (!ran) return std::unexpected(ran.error());
  // A restore that left the folder as it was (or half way) is an error as well.
  auto after = take_unlocked(sandbox, project);
  if (!after) return std::unexpected("snapshot failed");
  if (helpers::to_lower(*after) != helpers::to_lower(*id)) {
    return std::unexpected("restore incomplete: the folder does not match the snapshot");
  }
  return {};
}

void adopt_snapshot(Sandbox& sandbox, std::string_view old_project, std::string_view new_project) {
  const std::string from = store_folder(old_project), to = store_folder(new_project);
  if (from == to) return;
  // Both stores held, in one order whoever asks.
  std::scoped_lock lock(store_lock(std::min(from, to)), store_lock(std::max(from, to)));
  std::string a = shell_quote(from);
  std::string b = shell_quote(to);
  (void)sandbox_sh(sandbox, "[ -d " + a + " ] && [ ! -e " + b + " ] && mv " + a + " " + b + "; true", 30);
}

void delete_snapshot(Sandbox& sandbox, std::string_view project) {
  std::lock_guard lock(store_lock(store_folder(project)));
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
