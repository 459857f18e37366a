/*
 * Serves one end of a sync from the sandbox home: it lists, reads, places and removes files by
 * running shell scripts there as one user and turning the lines they print into results. A listing
 * comes first, since it fills the stamps that tell later steps which version of a file the run
 * saw. Replacing or removing such a file sets the old version aside under a hidden name, and these
 * names are remembered in a list shared by the single-file download, the archive unpacking and the
 * removal. finish() takes the last look at that list, so it belongs after all of them. Temporary
 * names carry the run's tag, by which leftovers can be cleaned afterwards.
 */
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
// Removals per run of the removal script: each run stays well inside its time limit on a busy machine.
constexpr std::size_t kRemovalsPerRun = 512;

// A string of nothing but whitespace gives an empty result. scan() relies on this to see that a
// listing printed nothing, and failure() to see that there was no error text.
std::string trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  return std::string(s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1));
}

// Empty pieces are kept and there is at least one piece even for empty input, so callers may read
// f[0] without a check: "a b " gives "a", "b" and "". Output ending in a newline therefore yields
// a last empty line, which the parsers must pass over. The pieces are views into the argument and
// are valid only as long as its text is.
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

// The whole text must be one decimal number that fits 64 bits, with at most one leading plus:
// "+12" gives 12, while "", "+", "-1", "12x" and an overflowing number give nothing.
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
  // The sign is taken off and the rest parsed as a magnitude, so that rounding down can be settled
  // at the end, where it differs for negative times.
  bool negative = s.starts_with('-');
  if (negative) s.remove_prefix(1);
  const auto dot = s.find('.');
  std::string_view whole = s.substr(0, dot);
  std::string_view fraction = dot == std::string_view::npos ? std::string_view() : s.substr(dot + 1);
  // The dot is required but the digits after it are not: "12." is read as 12, "12" and ".5" are
  // refused.
  if (whole.empty() || dot == std::string_view::npos) return std::nullopt;
  auto digits = [](std::string_view d) { return std::all_of(d.begin(), d.end(), [](char c) { return c >= '0' && c <= '9'; }); };
  if (!digits(whole) || !digits(fraction)) return std::nullopt;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(whole.data(), whole.data() + whole.size(), v);
  // A time too large for 64 bits is still a valid time, so it is held at the largest value instead
  // of making the caller drop the file.
  if (ec == std::errc::result_out_of_range) v = std::numeric_limits<std::int64_t>::max();
  else if (ec != std::errc() || end != whole.data() + whole.size()) return std::nullopt;
  if (!negative) return v;
  // Rounding down moves a negative time away from zero when any fraction digit is not 0: "-1.5"
  // becomes -2 and "-1.0" stays -1, while "1.5" is simply 1.
  const bool has_fraction = fraction.find_first_not_of('0') != std::string_view::npos;
  if (v == std::numeric_limits<std::int64_t>::max()) return std::numeric_limits<std::int64_t>::min();
  return -v - (has_fraction ? 1 : 0);
}

// Builds the alternatives of a find expression, joined by "-o" and without the surrounding
// brackets, which the caller has to add. Quoting matters for patterns such as "*.desktop": the
// shell must hand them to find unexpanded.
std::string quoted_names(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += " -o ";
    out += "-name " + sandbox_channel::shell_quote(n);
  }
  return out;
}

// Uses the same exclusions as the listing script, so a path that the listing would pass by is also
// refused when the cloud or an archive brings it.
SyncRoot home_root() {
  SyncRoot r{std::filesystem::path(kHomeFolder)};
  r.skip = home_excludes();
  return r;
}

// The path as the cloud or the listing gave it, when it is a plain path inside the home.
std::optional<std::string> checked(std::string_view path) {
  // A path that the check would alter is refused, not silently corrected. Callers can thus go on
  // using the string they passed in, both as a map key and in scripts, and be sure that it names
  // the same file.
  auto normal = check_rel_path(path);
  if (!normal || *normal != path || !is_included(home_root(), path)) return std::nullopt;
  return normal;
}

// Programs may fail without a word, so the exit status stands in for missing error text, as in
// "exit status 2".
std::string failure(const util::CommandOutput& out) {
  auto text = trim(out.stderr_text);
  return text.empty() ? "exit status " + std::to_string(out.code) : text;
}

// Matches tar's "--null -T -": a NUL cannot occur in a file name, whereas a newline can and would
// split one name into two.
std::string nul_list(const std::vector<std::string>& paths) {
  std::string input;
  for (const auto& p : paths) {
    input += p;
    input += '\0';
  }
  return input;
}

// One object serves one run and keeps its state between calls: the tag for temporary names, the
// stamps of the last listing and the versions set aside. Its scripts answer with a key, a letter
// and sometimes a copy number on each line. The letters are turned into results here, so a change
// to a script's answers must be matched in the method that reads them.
class HomeSide final : public LocalSide {
 public:
  explicit HomeSide(HomeOptions options) : options_(std::move(options)) {}

  std::string where() const override { return std::string(kHomeFolder); }

  // Names are built from the tag at the moment they are needed, so a new tag affects only later
  // ones. Set it before the first unpacking, download or removal, or the run's temporary files end
  // up under two tags.
  void set_part_tag(std::string tag) override { tag_ = std::move(tag); }

  std::expected<LocalScan, std::string> scan() override {
    // The hook runs before the listing so that whatever it changes in the home is already seen by
    // it.
    if (options_.before_listing) options_.before_listing();
    auto out = sandbox_channel::run(kUser, home_listing_script(), options_.list_limit);
    if (!out) return std::unexpected(out.error());
    if (out->code != 0) return std::unexpected(failure(*out));
    LocalScan scan;
    // Stamps are replaced as a whole: one left from an earlier listing would vouch for a file that
    // this listing no longer shows. They are dropped only once the new listing has succeeded.
    stamps_.clear();
    scan.listing = parse_home_listing(out->stdout_text, now_seconds(), &stamps_);
    // The home itself always prints its own folder line: no output at all means no home.
    scan.root_missing = trim(out->stdout_text).empty();
    return scan;
  }

  // True while a staging folder or part file may still lie in the home, or a version set aside has
  // not been settled by finish().
  bool left_parts() const override { return left_parts_ || !held_.empty(); }

  // A path that the last listing did not report, including one inside a held-back folder, gets an
  // empty stamp. remove() passes over a file with an empty stamp, so nothing is removed that the
  // run has not seen.
  std::string stamp_of(const std::string& path, const Entry&) const override {
    const auto it = stamps_.find(path);
    return it == stamps_.end() ? std::string() : it->second;
  }

  std::expected<std::vector<LateWrite>, std::string> clean_parts(const std::vector<std::string>& tags) override {
    // With no valid tag there is nothing to look for, so the sandbox is not even started.
    if (std::none_of(tags.begin(), tags.end(), [](const std::string& t) { return valid_part_tag(t); })) return {};
    runtime::ensure_running();
    auto out = sandbox_channel::run(kUser, home_clean_script(tags), options_.pack_limit);
    if (!out) return std::unexpected(out.error());
    if (out->code != 0) return std::unexpected(failure(*out));
    std::vector<LateWrite> late;
    // Each answer is a path in base64, a letter and, for K, a copy number. Base64 keeps spaces and
    // newlines in a path from breaking up the line. The decoded path is checked again before it is
    // reported, and lines that don't fit the form are passed over.
    for (auto line : split(out->stdout_text, '\n')) {
      const auto f = split(line, ' ');
      auto path = vault::base64_decode(f[0]);
      if (!path || !checked(*path) || f.size() < 2) continue;
      // B reports the path without a copy name, K with the one the number stands for: "K 2" for
      // "a.txt" is reported as "a.txt (Local 2)".
      if (f[1] == "B") late.push_back(LateWrite{*path, {}});
      else if (f[1] == "K" && f.size() == 3) late.push_back(LateWrite{*path, local_copy_name(*path, f[2])});
    }
    return late;
  }

  std::vector<LateWrite> finish() override {
    std::vector<LateWrite> late;
    std::vector<Held> stuck;
    // With 1000 versions held, the first run takes indexes 0 to 511 and the second 512 to 999. A
    // run that fails does not stop the ones after it.
    for (std::size_t from = 0; from < held_.size(); from += kRemovalsPerRun) {
      const auto to = std::min(held_.size(), from + kRemovalsPerRun);
      // The script answers by hidden name, so this map leads back to the path. It points into
      // held_, which must not change before the loop is done; that is why the unsettled ones are
      // gathered in a list of their own.
      std::map<std::string, const Held*, std::less<>> by_name;
      std::string input;
      for (auto i = from; i < to; ++i) {
        by_name[held_[i].name] = &held_[i];
        input += home_record(held_[i]);
      }
      auto out = in_sandbox({"/bin/sh", "-c", home_finish_script()}, std::move(input), options_.remove_limit);
      if (!out) {
        // Not looked at: they stay with their notes, and the next run's cleaning settles them.
        stuck.insert(stuck.end(), held_.begin() + static_cast<std::ptrdiff_t>(from), held_.begin() + static_cast<std::ptrdiff_t>(to));
        continue;
      }
      for (auto line : split(out->stdout_text, '\n')) {
        const auto f = split(line, ' ');
        const auto it = by_name.find(f[0]);
        if (it == by_name.end() || f.size() < 2) continue;
        const Held& h = *it->second;
        if (f[1] == "B") late.push_back(LateWrite{h.path, {}});
        else if (f[1] == "K" && f.size() == 3) late.push_back(LateWrite{h.path, local_copy_name(h.path, f[2])});
        else stuck.push_back(h);
      }
    }
    // Only versions from failed runs and those answered with something other than B or a complete
    // K remain. They keep left_parts() true, and another call would try them again.
    held_ = std::move(stuck);
    return late;
  }

  std::expected<Packed, std::string> pack(const std::vector<std::string>& paths) override {
    // Paths that fail the check are not given to tar, but they are not lost either: they are
    // absent from the image and so come out as unreadable below.
    std::vector<std::string> asked;
    for (const auto& p : paths)
      if (checked(p)) asked.push_back(p);
    Packed packed;
    if (!asked.empty()) {
      // The pipeline's exit status is that of base64, so a failure of tar does not show here;
      // comparing the image with the request finds what is missing. Keeping access times matters
      // because parse_home_listing() judges tool folders by them: reading files for a sync would
      // otherwise make an idle folder look used.
      auto out = in_sandbox({"/bin/sh", "-c",
                             "cd /home/velk && tar -c --null --ignore-failed-read --atime-preserve=system -T - "
                             "2>/dev/null | base64 -w0"},
                            nul_list(asked), options_.pack_limit);
      if (!out) return std::unexpected(out.error());
      auto image = vault::base64_decode(trim(out->stdout_text));
      if (!image) return std::unexpected(image.error());
      // The image is filtered by the same root rules as an incoming archive, and the entries come
      // from what it really contains, not from what was asked for.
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
    // What the run expects at each path is collected while the archive is filtered, and looked up
    // again when the placements are written and when a conflict copy is named.
    std::map<std::string, Expect> expected;
    std::vector<std::string> unasked;
    // Without an expectation callback each path offered is accepted with a default Expect. With
    // one, a path it gives no answer for is left out of the archive and later reported as skipped.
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
    // A path's index in this list is its label in the script and in the answers, so the order must
    // not change from here on.
    std::vector<std::string> paths;
    for (const auto& [path, e] : clean->entries) paths.push_back(path);
    // The folder is passed as an argument, with "sh" filling $0 so that it arrives as $1. Files
    // are extracted as the sandbox user's own, whatever owner the archive names.
    auto staged = in_sandbox({"/bin/sh", "-c", "mkdir -p -- \"$1\" && exec tar -x -C \"$1\" --no-same-owner", "sh", stage},
                             std::move(clean->bytes), options_.pack_limit);
    // Removal of the half-filled folder is only tried. Its outcome is not looked at, so
    // left_parts_ stays true and a cleaning can still find the folder by its tag.
    if (!staged) {
      (void)in_sandbox({"rm", "-rf", "--", stage}, {}, options_.remove_limit);
      return std::unexpected(staged.error());
    }
    // Two scripts grow side by side: the placements, and the later look at what each one swapped
    // out. Keeping them apart lets all files share one grace period instead of waiting once per
    // file.
    std::string script, settles;
    for (std::size_t i = 0; i < paths.size(); ++i) {
      const Expect& e = expected[paths[i]];
      script += home_path_line(paths[i]);
      // The path goes in as base64 and is decoded by the shell, so quotes, spaces or dollar signs
      // in a name cannot change the script's meaning.
      script += "T=\"" + stage + "/$(echo " + sandbox_channel::encode_base64(paths[i]) + " | base64 -d)\"\n";
      script += "mkdir -p -- \"$(dirname -- \"$P\")\" 2>/dev/null\n";
      // hold() notes the version to be set aside before the script runs. If the run then breaks
      // off, finish() still knows the hidden name.
      script += home_placement(e, std::to_string(i), hold(paths[i], e));
      settles += home_settle(e, std::to_string(i));
    }
    // The staging folder goes after the last placement and before the grace, so it does not lie in
    // the home during the wait.
    script += "rm -rf -- '" + stage + "'\n" + home_after_grace(settles);
    auto out = sandbox_channel::run(kUser, script, options_.pack_limit);
    if (!out) return std::unexpected(out.error());
    // Reached only when the run gave an output; an error above returns with the flag still set,
    // because the staging folder may not have been removed.
    left_parts_ = out->code != 0;
    std::set<std::size_t> answered;
    // A local version written while the cloud's took its place, kept beside it as "(Local)": a
    // conflict copy like any other, whatever the placement said of the cloud's version.
    std::map<std::size_t, std::string> local_copies;
    for (auto line : split(out->stdout_text, '\n')) {
      const auto f = split(line, ' ');
      std::size_t i = 0;
      if (f.size() < 2 || std::from_chars(f[0].data(), f[0].data() + f[0].size(), i).ec != std::errc() ||
          i >= paths.size())
        continue;
      const auto& path = paths[i];
      // C comes in addition to a placement's own answer, so it is handled before the duplicate
      // check. Otherwise it would count as the path's answer, or be dropped as a second one.
      if (f[1] == "C") {
        if (f.size() == 3) local_copies.try_emplace(i, local_copy_name(path, f[2]));
        continue;
      }
      // Only the first placement answer for a file counts, so no path is reported twice by this
      // chain.
      if (!answered.insert(i).second) continue;
      // W means written, L means the local version stayed without a copy, and K with a number
      // means a conflict copy was made, named from the expectation. Any other letter, or a K
      // without its number, counts as not written.
      if (f[1] == "W") applied.written.push_back(path);
      else if (f[1] == "L") applied.kept.emplace_back(path, "");
      else if (f[1] == "K" && f.size() == 3) applied.kept.emplace_back(path, copy_name(expected[path], f[2]));
      else
        applied.skipped.emplace_back(path, std::string(reason::could_not_write));
    }
    // If file 3, "a.txt", was answered with "3 W" and "3 C 1", it leaves the written list and is
    // reported as kept with the copy "a.txt (Local)". The copy's name is also listed by itself,
    // and must be added there before it is moved away.
    for (auto& [i, copy] : local_copies) {
      // The cloud's version at the path is no longer the whole story of that path.
      std::erase(applied.written, paths[i]);
      applied.local_copies.push_back(copy);
      applied.kept.emplace_back(paths[i], std::move(copy));
    }
    // A script that stops early leaves files without an answer; they are reported as skipped so
    // that none disappears from the result.
    for (std::size_t i = 0; i < paths.size(); ++i)
      if (!answered.contains(i))
        applied.skipped.emplace_back(paths[i], std::string(reason::could_not_write));
    return applied;
  }

  // Defined after HomeDownload, which it creates; HomeDownload in turn needs the whole of this
  // class.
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

  // In batches, each one run of the removal script (home_removal_script): every file moved aside,
  // one grace, then each looked at where it was moved.
  std::expected<Removed, std::string> remove(const std::vector<Removal>& files) override {
    // Nothing is deleted on the word of the listing alone: the stamp goes along with each path,
    // and the answers tell which files were still the version meant.
    Removed removed;
    std::vector<Held> batch;
    // Sends the collected batch and sorts its answers into the result. An empty batch does
    // nothing, so the closing call below needs no check when the number of files is an exact
    // multiple of the batch size.
    auto run_batch = [&]() -> std::expected<void, std::string> {
      if (batch.empty()) return {};
      std::map<std::string, Held, std::less<>> by_name;
      std::string input;
      // The records are added to held_ before the script runs. If the run fails or times out, its
      // files may already have been moved, and finish() must know their names.
      for (auto& h : batch) {
        input += home_record(h);
        held_.push_back(h);  // until the outcome is known, each may lie aside
        by_name[h.name] = std::move(h);
      }
      batch.clear();
      auto out = in_sandbox({"/bin/sh", "-c", home_removal_script()}, std::move(input), options_.remove_limit);
      if (!out) return std::unexpected(out.error());
      for (auto line : split(out->stdout_text, '\n')) {
        const auto f = split(line, ' ');
        const auto it = by_name.find(f[0]);
        if (it == by_name.end() || f.size() < 2) continue;
        const Held& h = it->second;
        // After R and S the version still lies under its hidden name and stays in held_ for the
        // last look. With the other answers nothing is left aside, so the note is dropped.
        const bool aside = f[1] == "R" || f[1] == "S";
        if (!aside) std::erase_if(held_, [&](const Held& x) { return x.name == h.name; });
        // R counts as removed. B and K are kept, without a copy and with a "(Local)" copy. S is
        // skipped because the local version could not be kept, and the rest because writing
        // failed.
        if (f[1] == "R") removed.removed.push_back(h.path);
        else if (f[1] == "B") removed.kept.emplace_back(h.path, "");
        else if (f[1] == "K" && f.size() == 3) removed.kept.emplace_back(h.path, local_copy_name(h.path, f[2]));
        else if (f[1] == "S") removed.skipped.emplace_back(h.path, std::string(reason::local_not_kept));
        else removed.skipped.emplace_back(h.path, std::string(reason::could_not_write));
      }
      return {};
    };
    for (const auto& f : files) {
      // Files that fail the check or have no stamp are passed over without an entry in any result
      // list.
      if (!checked(f.path) || f.stamp.empty()) continue;
      batch.push_back(Held{part_name(tag_), f.path, f.stamp, {}, true});
      if (batch.size() >= kRemovalsPerRun)
        if (auto done = run_batch(); !done) return std::unexpected(done.error());
    }
    if (auto done = run_batch(); !done) return std::unexpected(done.error());
    return removed;
  }

  // Asks for size and time of the named files in one script. A path missing from the result only
  // means that there was no usable answer: it may be gone, be a link or have been refused, or the
  // whole run may have failed.
  FileMap current(const std::vector<std::string>& paths) override {
    std::vector<std::string> asked;
    for (const auto& p : paths)
      if (checked(p)) asked.push_back(p);
    FileMap now;
    if (asked.empty()) return now;
    // The script prints exactly one line per path, with "-" for anything but a regular file.
    // Answers carry no path and are matched by position, so a path without a line would shift all
    // that follow.
    std::string script;
    for (const auto& p : asked)
      script += home_path_line(p) + "if [ -f \"$P\" ] && [ ! -L \"$P\" ]; then stat -c '%s %Y' -- \"$P\"; else echo -; fi\n";
    runtime::ensure_running();
    auto out = sandbox_channel::run(kUser, script, options_.list_limit);
    if (!out || out->code != 0) return now;
    const auto lines = split(out->stdout_text, '\n');
    for (std::size_t i = 0; i < asked.size() && i < lines.size(); ++i) {
      const auto fields = split(lines[i], ' ');
      // The "-" line has a single field and is dropped here.
      if (fields.size() != 2) continue;
      const auto size = parse_size(fields[0]);
      std::int64_t mtime = 0;
      auto [end, ec] = std::from_chars(fields[1].data(), fields[1].data() + fields[1].size(), mtime);
      if (!size || ec != std::errc() || end != fields[1].data() + fields[1].size()) continue;
      // Times before 1970 become 0, as in the listing, so that the two compare equal.
      now[asked[i]] = Entry{*size, std::max<std::int64_t>(mtime, 0)};
    }
    return now;
  }

  // Works like current(), line by position, with the SHA-256 of the content added. Since it reads
  // whole files, one above the sync size limit gets "-" without being hashed.
  FileMap digests(const std::vector<std::string>& paths) override {
    std::vector<std::string> asked;
    for (const auto& p : paths)
      if (checked(p)) asked.push_back(p);
    FileMap out;
    if (asked.empty()) return out;
    std::string script;
    for (const auto& p : asked)
      script += home_path_line(p) +
                "if [ -f \"$P\" ] && [ ! -L \"$P\" ] && [ \"$(stat -c %s -- \"$P\")\" -le " + std::to_string(kMaxSyncFileSize) + " ]; then "
                "echo \"$(stat -c '%s %Y' -- \"$P\") $(sha256sum < \"$P\" | cut -c1-64)\"; else echo -; fi\n";
    runtime::ensure_running();
    auto run = sandbox_channel::run(kUser, script, options_.list_limit);
    if (!run || run->code != 0) return out;
    const auto lines = split(run->stdout_text, '\n');
    for (std::size_t i = 0; i < asked.size() && i < lines.size(); ++i) {
      const auto fields = split(lines[i], ' ');
      // If hashing fails, the line still ends in a space and has three fields, the last one empty;
      // the length check keeps such an entry out.
      if (fields.size() != 3 || fields[2].size() != 64) continue;
      const auto size = parse_size(fields[0]);
      std::int64_t mtime = 0;
      auto [end, ec] = std::from_chars(fields[1].data(), fields[1].data() + fields[1].size(), mtime);
      if (!size || ec != std::errc() || end != fields[1].data() + fields[1].size()) continue;
      out[asked[i]] = Entry{*size, std::max<std::int64_t>(mtime, 0), std::string(fields[2])};
    }
    return out;
  }

  // Sets only the modification time, leaving the access time that the listing uses to judge last
  // use. A missing file or a link makes the test chain fail, which gives false. Negative times are
  // set as 0.
  bool set_mtime(std::string_view path, std::int64_t mtime) override {
    if (!checked(path)) return false;
    runtime::ensure_running();
    auto out = sandbox_channel::run(
        kUser,
        home_path_line(path) + "[ -f \"$P\" ] && [ ! -L \"$P\" ] && touch -m -d @" + std::to_string(std::max<std::int64_t>(mtime, 0)) +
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
    // The sandbox must be up before the command is built for it. Unlike sandbox_channel::run as
    // used here, this way takes standard input, which archives, file lists and removal records
    // need.
    runtime::ensure_running();
    auto out = util::run_with_timeout(runtime::sandbox_command(kUser, std::move(argv)), std::move(input), limit);
    if (!out) return std::unexpected(out.error());
    if (out->code != 0) return std::unexpected(failure(*out));
    return out;
  }

  // Names the conflict copy from the name agreed in the expectation and the number the script
  // settled on, so what is reported matches the file in the home.
  static std::string copy_name(const Expect& expect, std::string_view candidate) {
    int n = 0;
    std::from_chars(candidate.data(), candidate.data() + candidate.size(), n);
    return numbered_copy_name(expect.conflict_name, n);
  }

  // "<path> (Local)", "<path> (Local 2)", ... as the scripts name a kept version (candidate n).
  static std::string local_copy_name(const std::string& path, std::string_view candidate) {
    // Number 1, and text that is not a number, give the plain form: "a.txt" with "1" is "a.txt
    // (Local)", with "3" it is "a.txt (Local 3)".
    int n = 0;
    std::from_chars(candidate.data(), candidate.data() + candidate.size(), n);
    return path + (n > 1 ? " (Local " + std::to_string(n) + ")" : std::string(" (Local)"));
  }

  // Where a placement over a file the run saw keeps the version it swaps out: a hidden name of the
  // run, looked at once more at the run's end.
  Held hold(const std::string& path, const Expect& expect) {
    // Only a placement over a known file has an earlier version to keep. In other cases an empty
    // Held is returned and nothing is noted.
    if (expect.kind != Expect::Kind::file) return {};
    Held h{part_name(tag_), path, expect.stamp};
    held_.push_back(h);
    return h;
  }

  // A download runs its scripts through this object and shares its notes of versions set aside and
  // its left_parts_ flag.
  friend class HomeDownload;
  HomeOptions options_;
  // A fresh tag by default, so a run has one even if set_part_tag() is never called.
  std::string tag_ = new_part_tag();
  bool left_parts_ = false;
  std::map<std::string, std::string, std::less<>> stamps_;  // of the last listing: size, time and inode as find printed them
  std::vector<Held> held_;  // versions this run set aside, until its last look
};

// A big file into the home: its chunks go to a part file of the run beside the target; the last
// one places it after the check.
class HomeDownload final : public LocalDownload {
 public:
  HomeDownload(HomeSide& side, std::string path, std::string part, std::uint64_t total, Expect expect)
      : side_(side), path_(std::move(path)), part_(std::move(part)), total_(total), expect_(std::move(expect)) {}

  std::expected<std::optional<Placement>, std::string> write(std::uint64_t offset, std::int64_t mtime, bool executable,
                                                             std::string_view bytes) override {
    // A plain sum could wrap: an offset of 2^64 - 1 with 2 bytes would give 1 and pass the size
    // check below. Held at the maximum instead, it is refused, since begin_download() limits the
    // total to the sync size limit.
    const std::uint64_t end = bytes.size() > UINT64_MAX - offset ? UINT64_MAX : offset + bytes.size();
    if (end > total_) return std::unexpected(std::string("bad size"));
    // The chunk that reaches the total is the last one. An empty file works too: offset 0 with no
    // bytes ends at 0, which equals its total, so a single call places it.
    const bool last = end >= total_;
    // Only the last chunk replaces the target, so only then is a version to set aside noted, and
    // this happens before the script runs.
    const Held held = last ? side_.hold(path_, expect_) : Held{};
    auto out = side_.in_sandbox({"/bin/sh", "-c", home_chunk_writer(path_, part_, offset, last, mtime, executable, expect_, held)},
                                std::string(bytes), side_.options_.chunk_limit);
    if (!out) return std::unexpected(out.error());
    if (!last) return std::optional<Placement>();
    // The placement's word, and a "(Local)" copy of a version written while it was swapped out.
    std::string said, local_copy;
    // The two kinds of line may come in either order: the first "placed C" line gives the local
    // copy, and the first other line that isn't blank is the placement's word. The number starts
    // at position 9, after "placed C ".
    for (const auto piece : split(out->stdout_text, '\n')) {
      const std::string line = trim(piece);
      if (line.starts_with("placed C ")) {
        if (local_copy.empty()) local_copy = HomeSide::local_copy_name(path_, std::string_view(line).substr(9));
      } else if (said.empty() && !line.empty()) {
        said = line;
      }
    }
    // A placement that was answered has used up its part file, except with E. With E, or without a
    // proper answer, the part may still be there and the flag stays set.
    side_.left_parts_ = !said.starts_with("placed ") || said == "placed E";
    // Written normally, unless a local version was saved meanwhile: then both exist and the result
    // says so, with the name of the local copy.
    if (said == "placed W")
      return std::optional<Placement>(local_copy.empty() ? Placement{}
                                                         : Placement{Placement::How::kept_both, std::move(local_copy), {}, true});
    if (said == "placed L") return std::optional<Placement>(Placement{Placement::How::kept_local, {}, {}});
    if (said.starts_with("placed K "))
      return std::optional<Placement>(Placement{Placement::How::kept_both, HomeSide::copy_name(expect_, said.substr(9)), {}});
    return std::unexpected(std::string("could not write"));
  }

 private:
  // A reference, not ownership: the HomeSide must outlive the downloads it hands out.
  HomeSide& side_;
  std::string path_, part_;
  std::uint64_t total_;
  Expect expect_;
};

std::expected<std::unique_ptr<LocalDownload>, std::string> HomeSide::begin_download(std::string_view path,
                                                                                    std::uint64_t total, Expect expect) {
  // Path and size are refused here, before anything is written; the sandbox itself is first used
  // when a chunk arrives.
  if (!checked(path)) return std::unexpected(std::string("bad path"));
  if (total > kMaxSyncFileSize) return std::unexpected(std::string("bad size"));
  left_parts_ = true;  // until its last chunk is placed
  return std::make_unique<HomeDownload>(*this, std::string(path), part_name(tag_), total, std::move(expect));
}

}  // namespace


// Names and patterns matched against the last part of a path at any depth. A matching folder is
// skipped with all it contains. "*.velk-part" keeps the sync's own temporary files out of the
// listing.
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

// Unlike the exclusions, these folders are only candidates: parse_home_listing() holds one back
// when nothing in it was used lately, and otherwise syncs it like any other.
const std::vector<std::string>& tool_folder_names() {
  static const std::vector<std::string> names = {".wine", "node_modules", ".venv", "venv", "site-packages",
                                                 "dist-packages", ".cargo", ".rustup"};
  return names;
}

// Prints tab-separated lines: F for files, D for folders, X for the folder of an executable above
// 1 MiB. The home's own D line has an empty path and shows that the home exists; a missing home
// ends with status 0 and no output, which scan() reports as a missing root instead of an error.
std::string home_listing_script() {
  const std::string e = quoted_names(home_excludes());
  // find rounds sizes up to whole KiB before comparing, so "-524289k" lets through files of at
  // most 524288 KiB, that is 512 MiB. "-xdev" keeps the walk off other mounted file systems.
  return "cd /home/velk 2>/dev/null || exit 0\n"
         "find . -xdev \\( " + e + " \\) -prune -o -type f -size -524289k -printf 'F\\t%P\\t%s\\t%T@\\t%A@\\t%i\\n' -o -type d -printf 'D\\t%P\\n'\n"
         "find . -xdev \\( " + e + " \\) -prune -o -type f -perm /111 -size +1024k -printf 'X\\t%h\\n'\n";
}

// Works in two passes, because a tool folder can be judged only once the last use of all files in
// it is known. Lines that don't parse are dropped one by one. A null stamps pointer is allowed; a
// given map is added to, not cleared.
Listing parse_home_listing(std::string_view output, std::int64_t now_seconds,
                           std::map<std::string, std::string, std::less<>>* stamps) {
  struct Seen {
    Entry entry;
    std::int64_t last_use;
    std::string stamp;
  };
  // The sorted map keeps all files with a common prefix next to each other, which the search by
  // folder below depends on.
  std::map<std::string, Seen> files;
  std::set<std::string> candidates;
  for (auto line : split(output, '\n')) {
    const auto f = split(line, '\t');
    // The inode after the times, where find printed it: a file put there anew with the same size
    // and time is another version all the same.
    if (f[0] == "F" && (f.size() == 5 || f.size() == 6)) {
      const auto size = parse_size(f[2]);
      const auto mtime = parse_time(f[3]);
      const auto atime = parse_time(f[4]);
      const auto path = check_rel_path(f[1]);
      // A sixth field that is not a plain number drops the line, and a tab in a file name gives a
      // wrong number of fields with the same result.
      const bool inode = f.size() == 6 && !f[5].empty() && f[5].find_first_not_of("0123456789") == std::string_view::npos;
      if (!size || !mtime || !atime || !path || *path != f[1] || (f.size() == 6 && !inode)) continue;
      // The stamp keeps the times as printed, so a change within one second still shows. Size 12,
      // time 1700000000.5 and inode 99 give the entry time 1700000000 but the stamp "12
      // 1700000000.5 99". Last use is the later of modification and access.
      files[*path] = Seen{Entry{*size, std::max<std::int64_t>(*mtime, 0)}, std::max(*mtime, *atime),
                          std::string(f[2]) + " " + std::string(f[3]) + (inode ? " " + std::string(f[5]) : std::string())};
    } else if (f[0] == "D" && f.size() == 2 && !f[1].empty()) {
      const auto slash = f[1].rfind('/');
      const auto last = slash == std::string_view::npos ? f[1] : f[1].substr(slash + 1);
      for (const auto& name : tool_folder_names())
        if (wildcard_match(name, last)) {
          candidates.insert(std::string(f[1]));
          break;
        }
    } else if (f[0] == "X" && f.size() == 2 && f[1].size() > 2 && f[1].starts_with("./")) {
      // "./apps/tool" becomes "apps/tool". An executable directly in the home has the folder ".",
      // which fails the length check, so it can never hold back the whole home.
      candidates.insert(std::string(f[1].substr(2)));
    }
  }
  std::vector<std::string> sorted;
  // The closing slash limits the prefix comparison to whole folder names: "venv/" does not match
  // "venv2/a".
  for (const auto& c : candidates) sorted.push_back(c + "/");
  std::sort(sorted.begin(), sorted.end());
  // 2'592'000 seconds are 30 days; a single file used since then keeps its folder in the sync.
  const std::int64_t limit = now_seconds - 2'592'000;
  Listing listing;
  for (const auto& c : sorted) {
    // Sorting puts "a/" before "a/b/", so once a folder is held, the candidates inside it need no
    // look of their own.
    if (std::any_of(listing.held.begin(), listing.held.end(), [&](const std::string& h) { return c.starts_with(h); })) continue;
    bool used = false;
    for (auto it = files.lower_bound(c); it != files.end() && it->first.starts_with(c); ++it)
      if (it->second.last_use >= limit) {
        used = true;
        break;
      }
    // A candidate without any listed file counts as unused too and is held.
    if (!used) listing.held.push_back(c);
  }
  for (const auto& [path, seen] : files) {
    // Files in held folders get neither an entry nor a stamp; the folder's name in listing.held is
    // what tells them apart from deleted files.
    if (std::any_of(listing.held.begin(), listing.held.end(), [&](const std::string& h) { return path.starts_with(h); })) continue;
    listing.files[path] = seen.entry;
    if (stamps) (*stamps)[path] = seen.stamp;
  }
  return listing;
}

// The first line is the executable mark, "X" for yes, and the rest is the chunk in base64. Output
// without any newline gives an empty default chunk, not an error; only bytes that can't be decoded
// are one.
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
