#include "sync/home.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <limits>
#include <map>
#include <set>

#include "runtime/runtime.hpp"
#include "sandbox_channel/channel.hpp"
#include "sync/chunks.hpp"
#include "sync/parts.hpp"
#include "sync/place.hpp"
#include "sync/reasons.hpp"
#include "util/process.hpp"
#include "vault/vault.hpp"

namespace velk::sync {
namespace {

constexpr std::string_view kUser = "velk";
constexpr int kCopyCandidates = 10;  // conflict names a placement in the home tries

std::string trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  return std::string(s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1));
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (true) {
    const auto next = s.find(sep, at);
    out.push_back(s.substr(at, next == std::string_view::npos ? std::string_view::npos : next - at));
    if (next == std::string_view::npos) return out;
    at = next + 1;
  }
}

std::optional<std::uint64_t> parse_size(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  std::uint64_t v = 0;
  if (s.empty()) return std::nullopt;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// "<digits>.<digits>" (find's %T@), rounded down to whole seconds, saturating.
std::optional<std::int64_t> parse_time(std::string_view s) {
  bool negative = s.starts_with('-');
  if (negative) s.remove_prefix(1);
  const auto dot = s.find('.');
  std::string_view whole = s.substr(0, dot);
  std::string_view fraction = dot == std::string_view::npos ? std::string_view() : s.substr(dot + 1);
  if (whole.empty() || dot == std::string_view::npos) return std::nullopt;
  auto digits = [](std::string_view d) { return std::all_of(d.begin(), d.end(), [](char c) { return c >= '0' && c <= '9'; }); };
  if (!digits(whole) || !digits(fraction)) return std::nullopt;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(whole.data(), whole.data() + whole.size(), v);
  if (ec == std::errc::result_out_of_range) v = std::numeric_limits<std::int64_t>::max();
  else if (ec != std::errc() || end != whole.data() + whole.size()) return std::nullopt;
  if (!negative) return v;
  const bool has_fraction = fraction.find_first_not_of('0') != std::string_view::npos;
  if (v == std::numeric_limits<std::int64_t>::max()) return std::numeric_limits<std::int64_t>::min();
  return -v - (has_fraction ? 1 : 0);
}

std::string quoted_names(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += " -o ";
    out += "-name " + sandbox_channel::shell_quote(n);
  }
  return out;
}

std::string path_line(std::string_view path) {
  return "P=\"/home/velk/$(echo " + sandbox_channel::encode_base64(path) + " | base64 -d)\"\n";
}

SyncRoot home_root() {
  SyncRoot r{std::filesystem::path(kHomeFolder)};
  r.skip = home_excludes();
  return r;
}

// The path as the cloud or the listing gave it, when it is a plain path inside the home.
std::optional<std::string> checked(std::string_view path) {
  auto normal = check_rel_path(path);
  if (!normal || *normal != path || !is_included(home_root(), path)) return std::nullopt;
  return normal;
}

std::string failure(const util::CommandOutput& out) {
  auto text = trim(out.stderr_text);
  return text.empty() ? "exit status " + std::to_string(out.code) : text;
}

std::string nul_list(const std::vector<std::string>& paths) {
  std::string input;
  for (const auto& p : paths) {
    input += p;
    input += '\0';
  }
  return input;
}

class HomeSide final : public LocalSide {
 public:
  explicit HomeSide(HomeOptions options) : options_(std::move(options)) {}

  std::string where() const override { return std::string(kHomeFolder); }

  void set_part_tag(std::string tag) override { tag_ = std::move(tag); }

  std::expected<LocalScan, std::string> scan() override {
    if (options_.before_listing) options_.before_listing();
    auto out = sandbox_channel::run(kUser, home_listing_script(), options_.list_limit);
    if (!out) return std::unexpected(out.error());
    if (out->code != 0) return std::unexpected(failure(*out));
    LocalScan scan;
    stamps_.clear();
    scan.listing = parse_home_listing(out->stdout_text, now_seconds(), &stamps_);
    // The home itself always prints its own folder line: no output at all means no home.
    scan.root_missing = trim(out->stdout_text).empty();
    return scan;
  }

  bool left_parts() const override { return left_parts_; }

  std::string stamp_of(const std::string& path, const Entry&) const override {
    const auto it = stamps_.find(path);
    return it == stamps_.end() ? std::string() : it->second;
  }

  std::expected<void, std::string> clean_parts(const std::vector<std::string>& tags) override {
    std::string script = "cd /home/velk 2>/dev/null || exit 0\n";
    bool any = false;
    for (const auto& tag : tags) {
      if (!valid_part_tag(tag)) continue;  // only a name of the sync's own form reaches the pattern
      script += "find . -xdev -name '.velk-" + tag + "-*.velk-part' -prune -exec rm -rf -- {} +\n";
      any = true;
    }
    if (!any) return {};
    runtime::ensure_running();
    auto out = sandbox_channel::run(kUser, script, options_.remove_limit);
    if (!out) return std::unexpected(out.error());
    if (out->code != 0) return std::unexpected(failure(*out));
    return {};
  }

  std::expected<Packed, std::string> pack(const std::vector<std::string>& paths) override {
    std::vector<std::string> asked;
    for (const auto& p : paths)
      if (checked(p)) asked.push_back(p);
    Packed packed;
    if (!asked.empty()) {
      auto out = in_sandbox({"/bin/sh", "-c",
                             "cd /home/velk && tar -c --null --ignore-failed-read --atime-preserve=system -T - "
                             "2>/dev/null | base64 -w0"},
                            nul_list(asked), options_.pack_limit);
      if (!out) return std::unexpected(out.error());
      auto image = vault::base64_decode(trim(out->stdout_text));
      if (!image) return std::unexpected(image.error());
      auto clean = clean_tar(*image, home_root());
      if (!clean) return std::unexpected(clean.error());
      packed.bytes = std::move(clean->bytes);
      packed.entries = std::move(clean->entries);
    }
    // What tar could not read is missing from the image: it stays behind and is reported.
    for (const auto& p : paths)
      if (!packed.entries.contains(p)) packed.unreadable.push_back(p);
    return packed;
  }

  // The archive goes into a staging folder of the run's own first (named like its part files, so
  // the listing passes it by and the cleaning knows it), then each file to its place after the
  // check, one by one.
  std::expected<Applied, std::string> unpack(std::string_view archive, const Expectation& expect) override {
    std::map<std::string, Expect> expected;
    std::vector<std::string> unasked;
    auto clean = clean_tar(archive, home_root(), [&](const std::string& path) {
      if (!expect) {
        expected[path] = Expect{};
        return true;
      }
      auto e = expect(path);
      if (!e) unasked.push_back(path);
      else expected[path] = std::move(*e);
      return e.has_value();
    });
    if (!clean) return std::unexpected(clean.error());
    Applied applied;
    for (auto& path : unasked)
      applied.skipped.emplace_back(std::move(path), std::string(reason::not_asked_for));
    if (clean->entries.empty()) return applied;
    const std::string stage = std::string(kHomeFolder) + "/" + part_name(tag_);
    left_parts_ = true;  // until the mover script has removed the staging folder
    std::vector<std::string> paths;
    for (const auto& [path, e] : clean->entries) paths.push_back(path);
    auto staged = in_sandbox({"/bin/sh", "-c", "mkdir -p -- \"$1\" && exec tar -x -C \"$1\" --no-same-owner", "sh", stage},
                             std::move(clean->bytes), options_.pack_limit);
    if (!staged) {
      (void)in_sandbox({"rm", "-rf", "--", stage}, {}, options_.remove_limit);
      return std::unexpected(staged.error());
    }
    std::string script, settles;
    for (std::size_t i = 0; i < paths.size(); ++i) {
      script += path_line(paths[i]);
      script += "T=\"" + stage + "/$(echo " + sandbox_channel::encode_base64(paths[i]) + " | base64 -d)\"\n";
      script += "mkdir -p -- \"$(dirname -- \"$P\")\" 2>/dev/null\n";
      script += home_placement(expected[paths[i]], std::to_string(i));
      settles += home_settle(expected[paths[i]], std::to_string(i));
    }
    script += "rm -rf -- '" + stage + "'\n" + home_after_grace(settles);
    auto out = sandbox_channel::run(kUser, script, options_.pack_limit);
    if (!out) return std::unexpected(out.error());
    left_parts_ = out->code != 0;
    std::set<std::size_t> answered;
    for (auto line : split(out->stdout_text, '\n')) {
      const auto f = split(line, ' ');
      std::size_t i = 0;
      if (f.size() < 2 || std::from_chars(f[0].data(), f[0].data() + f[0].size(), i).ec != std::errc() ||
          i >= paths.size() || !answered.insert(i).second)
        continue;
      const auto& path = paths[i];
      if (f[1] == "W") applied.written.push_back(path);
      else if (f[1] == "L") applied.kept.emplace_back(path, "");
      else if (f[1] == "K" && f.size() == 3) applied.kept.emplace_back(path, copy_name(expected[path], f[2]));
      else
        applied.skipped.emplace_back(path, std::string(reason::could_not_write));
    }
    for (std::size_t i = 0; i < paths.size(); ++i)
      if (!answered.contains(i))
        applied.skipped.emplace_back(paths[i], std::string(reason::could_not_write));
    return applied;
  }

  std::expected<std::unique_ptr<LocalDownload>, std::string> begin_download(std::string_view path, std::uint64_t total,
                                                                            Expect expect) override;

  std::expected<LocalChunk, std::string> read_chunk(std::string_view path, std::uint64_t offset) override {
    if (!checked(path)) return std::unexpected(std::string("bad path"));
    runtime::ensure_running();
    auto out = sandbox_channel::run(kUser, home_chunk_reader(path, offset), options_.chunk_limit);
    if (!out) return std::unexpected(out.error());
    if (out->code != 0) return std::unexpected(failure(*out));
    return parse_home_chunk(out->stdout_text);
  }

  std::expected<void, std::string> remove(const std::vector<std::string>& paths) override {
    std::vector<std::string> sure;
    for (const auto& p : paths)
      if (checked(p)) sure.push_back(p);
    if (sure.empty()) return {};
    auto out = in_sandbox({"/bin/sh", "-c", "cd /home/velk && xargs -0 -r rm -f --"}, nul_list(sure), options_.remove_limit);
    if (!out) return std::unexpected(out.error());
    return {};
  }

  FileMap current(const std::vector<std::string>& paths) override {
    std::vector<std::string> asked;
    for (const auto& p : paths)
      if (checked(p)) asked.push_back(p);
    FileMap now;
    if (asked.empty()) return now;
    std::string script;
    for (const auto& p : asked)
      script += path_line(p) + "if [ -f \"$P\" ] && [ ! -L \"$P\" ]; then stat -c '%s %Y' -- \"$P\"; else echo -; fi\n";
    runtime::ensure_running();
    auto out = sandbox_channel::run(kUser, script, options_.list_limit);
    if (!out || out->code != 0) return now;
    const auto lines = split(out->stdout_text, '\n');
    for (std::size_t i = 0; i < asked.size() && i < lines.size(); ++i) {
      const auto fields = split(lines[i], ' ');
      if (fields.size() != 2) continue;
      const auto size = parse_size(fields[0]);
      std::int64_t mtime = 0;
      auto [end, ec] = std::from_chars(fields[1].data(), fields[1].data() + fields[1].size(), mtime);
      if (!size || ec != std::errc() || end != fields[1].data() + fields[1].size()) continue;
      now[asked[i]] = Entry{*size, std::max<std::int64_t>(mtime, 0)};
    }
    return now;
  }

  FileMap digests(const std::vector<std::string>& paths) override {
    std::vector<std::string> asked;
    for (const auto& p : paths)
      if (checked(p)) asked.push_back(p);
    FileMap out;
    if (asked.empty()) return out;
    std::string script;
    for (const auto& p : asked)
      script += path_line(p) +
                "if [ -f \"$P\" ] && [ ! -L \"$P\" ] && [ \"$(stat -c %s -- \"$P\")\" -le " + std::to_string(kMaxSyncFileSize) + " ]; then "
                "echo \"$(stat -c '%s %Y' -- \"$P\") $(sha256sum < \"$P\" | cut -c1-64)\"; else echo -; fi\n";
    runtime::ensure_running();
    auto run = sandbox_channel::run(kUser, script, options_.list_limit);
    if (!run || run->code != 0) return out;
    const auto lines = split(run->stdout_text, '\n');
    for (std::size_t i = 0; i < asked.size() && i < lines.size(); ++i) {
      const auto fields = split(lines[i], ' ');
      if (fields.size() != 3 || fields[2].size() != 64) continue;
      const auto size = parse_size(fields[0]);
      std::int64_t mtime = 0;
      auto [end, ec] = std::from_chars(fields[1].data(), fields[1].data() + fields[1].size(), mtime);
      if (!size || ec != std::errc() || end != fields[1].data() + fields[1].size()) continue;
      out[asked[i]] = Entry{*size, std::max<std::int64_t>(mtime, 0), std::string(fields[2])};
    }
    return out;
  }

  bool set_mtime(std::string_view path, std::int64_t mtime) override {
    if (!checked(path)) return false;
    runtime::ensure_running();
    auto out = sandbox_channel::run(
        kUser,
        path_line(path) + "[ -f \"$P\" ] && [ ! -L \"$P\" ] && touch -m -d @" + std::to_string(std::max<std::int64_t>(mtime, 0)) +
            " -- \"$P\"\n",
        options_.chunk_limit);
    return out && out->code == 0;
  }

 private:
  static std::int64_t now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  }

  // A program in the sandbox as "velk" with `input` on its standard input; a non-zero exit is
  // an error with its standard error text.
  std::expected<util::CommandOutput, std::string> in_sandbox(std::vector<std::string> argv, std::string input,
                                                             std::chrono::milliseconds limit) {
    runtime::ensure_running();
    auto out = util::run_with_timeout(runtime::sandbox_command(kUser, std::move(argv)), std::move(input), limit);
    if (!out) return std::unexpected(out.error());
    if (out->code != 0) return std::unexpected(failure(*out));
    return out;
  }

  static std::string copy_name(const Expect& expect, std::string_view candidate) {
    int n = 0;
    std::from_chars(candidate.data(), candidate.data() + candidate.size(), n);
    return numbered_copy_name(expect.conflict_name, n);
  }

  friend class HomeDownload;
  HomeOptions options_;
  std::string tag_ = new_part_tag();
  bool left_parts_ = false;
  std::map<std::string, std::string, std::less<>> stamps_;  // of the last listing: size and time as find printed them
};

// A big file into the home: its chunks go to a part file of the run beside the target; the last
// one places it after the check.
class HomeDownload final : public LocalDownload {
 public:
  HomeDownload(HomeSide& side, std::string path, std::string part, std::uint64_t total, Expect expect)
      : side_(side), path_(std::move(path)), part_(std::move(part)), total_(total), expect_(std::move(expect)) {}

  std::expected<std::optional<Placement>, std::string> write(std::uint64_t offset, std::int64_t mtime, bool executable,
                                                             std::string_view bytes) override {
    const std::uint64_t end = bytes.size() > UINT64_MAX - offset ? UINT64_MAX : offset + bytes.size();
    if (end > total_) return std::unexpected(std::string("bad size"));
    const bool last = end >= total_;
    auto out = side_.in_sandbox({"/bin/sh", "-c", home_chunk_writer(path_, part_, offset, last, mtime, executable, expect_)},
                                std::string(bytes), side_.options_.chunk_limit);
    if (!out) return std::unexpected(out.error());
    if (!last) return std::optional<Placement>();
    const auto said = trim(out->stdout_text);
    side_.left_parts_ = !said.starts_with("placed ") || said == "placed E";
    if (said == "placed W") return std::optional<Placement>(Placement{});
    if (said == "placed L") return std::optional<Placement>(Placement{Placement::How::kept_local, {}, {}});
    if (said.starts_with("placed K "))
      return std::optional<Placement>(Placement{Placement::How::kept_both, HomeSide::copy_name(expect_, said.substr(9)), {}});
    return std::unexpected(std::string("could not write"));
  }

 private:
  HomeSide& side_;
  std::string path_, part_;
  std::uint64_t total_;
  Expect expect_;
};

std::expected<std::unique_ptr<LocalDownload>, std::string> HomeSide::begin_download(std::string_view path,
                                                                                    std::uint64_t total, Expect expect) {
  if (!checked(path)) return std::unexpected(std::string("bad path"));
  if (total > kMaxSyncFileSize) return std::unexpected(std::string("bad size"));
  left_parts_ = true;  // until its last chunk is placed
  return std::make_unique<HomeDownload>(*this, std::string(path), part_name(tag_), total, std::move(expect));
}

}  // namespace


const std::vector<std::string>& home_excludes() {
  static const std::vector<std::string> names = {
      ".cache", "Trash", "SingletonLock", "SingletonSocket", "SingletonCookie", "GPUCache", "Code Cache",
      "ShaderCache", "GrShaderCache", "Service Worker", "Cache", "cache2", "startupCache", "CacheStorage",
      "Crashpad", "Crash Reports", "component_crx_cache", "WasmTtsEngine", "WidevineCdm", "Safe Browsing",
      "OnDeviceHeadSuggestModel", "optimization_guide_model_store", "__pycache__", ".npm", ".pnpm-store", ".yarn",
      ".gradle", ".m2", ".nuget", "desktop-launchers", "app.zorvo.zorvo-launcher.desktop", "*.desktop",
      "mimeapps.list", "*.velk-part"};
  return names;
}

const std::vector<std::string>& tool_folder_names() {
  static const std::vector<std::string> names = {".wine", "node_modules", ".venv", "venv", "site-packages",
                                                 "dist-packages", ".cargo", ".rustup"};
  return names;
}

std::string home_listing_script() {
  const std::string e = quoted_names(home_excludes());
  return "cd /home/velk 2>/dev/null || exit 0\n"
         "find . -xdev \\( " + e + " \\) -prune -o -type f -size -524289k -printf 'F\\t%P\\t%s\\t%T@\\t%A@\\n' -o -type d -printf 'D\\t%P\\n'\n"
         "find . -xdev \\( " + e + " \\) -prune -o -type f -perm /111 -size +1024k -printf 'X\\t%h\\n'\n";
}

Listing parse_home_listing(std::string_view output, std::int64_t now_seconds,
                           std::map<std::string, std::string, std::less<>>* stamps) {
  struct Seen {
    Entry entry;
    std::int64_t last_use;
    std::string stamp;
  };
  std::map<std::string, Seen> files;
  std::set<std::string> candidates;
  for (auto line : split(output, '\n')) {
    const auto f = split(line, '\t');
    if (f[0] == "F" && f.size() == 5) {
      const auto size = parse_size(f[2]);
      const auto mtime = parse_time(f[3]);
      const auto atime = parse_time(f[4]);
      const auto path = check_rel_path(f[1]);
      if (!size || !mtime || !atime || !path || *path != f[1]) continue;
      files[*path] = Seen{Entry{*size, std::max<std::int64_t>(*mtime, 0)}, std::max(*mtime, *atime),
                          std::string(f[2]) + " " + std::string(f[3])};
    } else if (f[0] == "D" && f.size() == 2 && !f[1].empty()) {
      const auto slash = f[1].rfind('/');
      const auto last = slash == std::string_view::npos ? f[1] : f[1].substr(slash + 1);
      for (const auto& name : tool_folder_names())
        if (wildcard_match(name, last)) {
          candidates.insert(std::string(f[1]));
          break;
        }
    } else if (f[0] == "X" && f.size() == 2 && f[1].size() > 2 && f[1].starts_with("./")) {
      candidates.insert(std::string(f[1].substr(2)));
    }
  }
  std::vector<std::string> sorted;
  for (const auto& c : candidates) sorted.push_back(c + "/");
  std::sort(sorted.begin(), sorted.end());
  const std::int64_t limit = now_seconds - 2'592'000;
  Listing listing;
  for (const auto& c : sorted) {
    if (std::any_of(listing.held.begin(), listing.held.end(), [&](const std::string& h) { return c.starts_with(h); })) continue;
    bool used = false;
    for (auto it = files.lower_bound(c); it != files.end() && it->first.starts_with(c); ++it)
      if (it->second.last_use >= limit) {
        used = true;
        break;
      }
    if (!used) listing.held.push_back(c);
  }
  for (const auto& [path, seen] : files) {
    if (std::any_of(listing.held.begin(), listing.held.end(), [&](const std::string& h) { return path.starts_with(h); })) continue;
    listing.files[path] = seen.entry;
    if (stamps) (*stamps)[path] = seen.stamp;
  }
  return listing;
}

namespace {

// The size and time of "$A" as the listing's find prints them.
constexpr std::string_view kStampOfA = "\"$(find \"$A\" -maxdepth 0 -type f -printf '%s %T@' 2>/dev/null)\"";

// Shell lines that keep "$A" beside "$P" as "<name> (Local)" (the first free of ten forms); where
// even that fails it stays under its hidden name, which neither the listing nor the cleaning touch.
std::string keep_local_lines() {
  std::string s = "  kept=\n";
  for (int n = 1; n <= kCopyCandidates; ++n)
    s += "  if [ -z \"$kept\" ] && ln -P -T -- \"$A\" \"$P (Local)" + (n > 1 ? " " + std::to_string(n) : std::string()) +
         "\" 2>/dev/null; then rm -f -- \"$A\"; kept=1; fi\n";
  return s;
}

// The variable holding the swapped-out version of the placement tagged `tag` until it is settled
// (tags are the script's file numbers or a word).
std::string settle_variable(std::string_view tag) {
  std::string v = "velk_was_";
  for (const char c : tag) v += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return v;
}

}  // namespace

std::string home_settle(const Expect& expect, std::string_view tag) {
  if (expect.kind != Expect::Kind::file) return {};
  const std::string held = settle_variable(tag);
  const std::string seen = sandbox_channel::shell_quote(expect.stamp);
  return "if [ -n \"$" + held + "\" ]; then A=\"$" + held + "\"; P=\"$" + held + "P\"\n"
         "  if [ " + std::string(kStampOfA) + " = " + seen + " ]; then rm -f -- \"$A\"\n  else\n" + keep_local_lines() +
         "  fi\nfi\n";
}

std::string home_after_grace(std::string_view settles) {
  if (settles.empty()) return {};
  char grace[16];
  std::snprintf(grace, sizeof grace, "%d.%03d", kDisplacedGraceMs / 1000, kDisplacedGraceMs % 1000);
  return "if [ -n \"$velk_settle\" ]; then sleep " + std::string(grace) + "\n" + std::string(settles) + "fi\n";
}

std::string home_placement(const Expect& expect, std::string_view tag) {
  const std::string say = "echo " + std::string(tag);
  // Every step below is a rename of a file out of the way or a link to a name that is free (link
  // never replaces), so a save made at any moment in between ends at the path or beside it.
  // `from` to the first free numbered conflict name, saying which.
  auto free_name = [&](const std::string& from) {
    std::string s = "  moved=\n";
    for (int n = 1; n <= kCopyCandidates; ++n) {
      // A conflict name lies in the folder of its path.
      const std::string copy = numbered_copy_name(expect.conflict_name, n);
      const auto slash = copy.rfind('/');
      // Each name is worked out only while none has been taken yet: programs cost time on a busy
      // machine, and most placements take the first name.
      s += "  if [ -z \"$moved\" ]; then Q=\"$PD/$(echo " +
           sandbox_channel::encode_base64(slash == std::string::npos ? copy : copy.substr(slash + 1)) +
           " | base64 -d)\"; if ln -P -T -- \"" + from + "\" \"$Q\" 2>/dev/null; then rm -f -- \"" + from +
           "\"; moved=1; " + say + " K " + std::to_string(n) + "; fi; fi\n";
    }
    return s;
  };
  // The cloud's version beside the local file (or dropped where the root resolves otherwise).
  std::string aside;
  if (expect.conflict_name.empty()) {
    aside = "  rm -f -- \"$T\"; " + say + " L\n";
  } else {
    aside = free_name("$T") + "  [ -n \"$moved\" ] || { rm -f -- \"$T\"; " + say + " E; }\n";
  }
  // A local version that cannot go back to its name: beside it.
  const std::string keep_local = keep_local_lines();
  // A folder in the way is no local edit: the path waits.
  // The path's folder by the shell's own expansion ($P is always /home/velk/…, or absolute in tests).
  std::string s = "PD=\"${P%/*}\"\nif [ -d \"$P\" ] && [ ! -L \"$P\" ]; then " + say + " E; rm -f -- \"$T\"\nelse\n";
  switch (expect.kind) {
    case Expect::Kind::any:
      s += "mv -f -T -- \"$T\" \"$P\" && " + say + " W || " + say + " E\n";
      break;
    case Expect::Kind::absent:
      // Nothing was there: the cloud's version takes the name only while it is still free.
      s += "if ln -P -T -- \"$T\" \"$P\" 2>/dev/null; then rm -f -- \"$T\"; " + say + " W\nelse\n" + aside + "fi\n";
      break;
    case Expect::Kind::file: {
      const std::string seen = sandbox_channel::shell_quote(expect.stamp);
      const std::string held = settle_variable(tag);
      // The file is first renamed aside, so what is compared is exactly what left the name: a
      // save after the rename lands at the free name and keeps it.
      s += "A=$(mktemp \"$PD/.velk-was-XXXXXXXXXX" + std::string(kPartSuffix) + "\" 2>/dev/null) || A=\n"
           "if [ -z \"$A\" ]; then st=stuck\n"
           "elif mv -T -- \"$P\" \"$A\" 2>/dev/null; then if [ " + std::string(kStampOfA) + " = " + seen + " ]; then st=old; else st=new; fi\n"
           "elif [ -e \"$P\" ] || [ -L \"$P\" ]; then rm -f -- \"$A\"; st=busy\n"
           "else rm -f -- \"$A\"; st=gone; fi\n"
           "case $st in\n"
           "old|gone)\n"
           "  if ln -P -T -- \"$T\" \"$P\" 2>/dev/null; then rm -f -- \"$T\"; put=1; else put=; fi\n"
           "  if [ \"$st\" = old ]; then\n"
           // A write through a descriptor opened before the rename lands in the file aside.
           "    if [ -z \"$put\" ] && ln -P -T -- \"$A\" \"$P\" 2>/dev/null; then rm -f -- \"$A\"\n"
           // Unchanged: it waits out the grace under its hidden name (see home_settle).
           "    elif [ " + std::string(kStampOfA) + " = " + seen + " ]; then " + held + "=\"$A\"; " + held + "P=\"$P\"; velk_settle=1\n"
           "    else\n" + keep_local + "    fi\n"
           "  fi\n"
           "  if [ -n \"$put\" ]; then " + say + " W\n  else\n" + aside + "  fi ;;\n"
           "new)\n"
           "  if ln -P -T -- \"$A\" \"$P\" 2>/dev/null; then rm -f -- \"$A\"\n  else\n" + keep_local + "  fi\n" + aside + " ;;\n"
           "busy)\n" + aside + " ;;\n"
           "*) rm -f -- \"$T\"; " + say + " E ;;\n"
           "esac\n";
      break;
    }
  }
  return s + "fi\n";
}

std::string home_chunk_writer(std::string_view path, std::string_view part, std::uint64_t offset, bool last,
                              std::int64_t mtime, bool executable, const Expect& expect) {
  std::string s = path_line(path);
  s += "T=\"$(dirname \"$P\")/" + std::string(part) + "\"\n";
  s += "mkdir -p \"$(dirname \"$P\")\" || exit 1\n";
  const auto at = std::to_string(offset);
  if (offset > 0) {
    s += "[ \"$(stat -c %s \"$T\" 2>/dev/null)\" = \"" + at + "\" ] || { echo 'bad offset' >&2; exit 1; }\n";
    s += "dd of=\"$T\" bs=4M oflag=seek_bytes seek=" + at + " conv=notrunc status=none || exit 1\n";
  } else {
    s += "dd of=\"$T\" bs=4M status=none || exit 1\n";
  }
  if (last) {
    s += "touch -m -d @" + std::to_string(std::max<std::int64_t>(mtime, 0)) + " \"$T\" && chmod " +
         (executable ? "755" : "644") + " \"$T\" || exit 1\n";
    s += home_placement(expect, "placed") + home_after_grace(home_settle(expect, "placed"));
  }
  return s;
}

std::string home_chunk_reader(std::string_view path, std::uint64_t offset) {
  return path_line(path) + "[ -x \"$P\" ] && echo X || echo -\n" +
         "dd if=\"$P\" bs=4M iflag=skip_bytes,count_bytes skip=" + std::to_string(offset) +
         " count=33554432 status=none | base64 -w0\n";
}

std::expected<LocalChunk, std::string> parse_home_chunk(std::string_view output) {
  const auto nl = output.find('\n');
  if (nl == std::string_view::npos) return LocalChunk{};
  LocalChunk chunk;
  chunk.executable = output.substr(0, nl) == "X";
  auto bytes = vault::base64_decode(trim(output.substr(nl + 1)));
  if (!bytes) return std::unexpected(bytes.error());
  chunk.bytes = std::move(*bytes);
  return chunk;
}

std::unique_ptr<LocalSide> home_side(HomeOptions options) { return std::make_unique<HomeSide>(std::move(options)); }

}  // namespace velk::sync
