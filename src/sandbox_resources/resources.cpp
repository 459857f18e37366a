/*
 * Reads and writes the sandbox's memory and processor limits and measures how much the sandbox
 * uses. The limits live as a marked block in the [wsl2] section of an ini-like text:
 * wslconfig_block reads it, rewrite_wslconfig replaces it, and the file functions wrap these two
 * with reading and writing. Lines the user wrote outside the block take precedence, which is why
 * the writer leaves such keys out and effective_limits applies them on top. Usage takes a separate
 * path: one probe command runs in the sandbox, parse_usage reads its five lines by position, and
 * cap_disk relates the disk to the host's free space.
 */
#include "sandbox_resources/resources.hpp"

#include <sys/statvfs.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "helpers/unicode.hpp"
#include "runtime/linux_sandbox.hpp"
#include "runtime/runtime.hpp"
#include "util/ascii.hpp"
#include "util/log.hpp"
#include "sandbox_channel/channel.hpp"
#include "util/paths.hpp"

namespace velk::sandbox_resources {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

using helpers::trim;

// Strict reading: the whole text has to be a number that fits T, so "8x", "-1", an overflow and an
// empty text give nullopt. from_chars knows no plus sign, so one leading plus is removed first:
// "+7" gives 7 and "++7" nothing.
template <class T>
std::optional<T> unsigned_number(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}
// Copies the lines into strings of their own, because rewrite_wslconfig erases and inserts among
// them.
std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  for (std::string_view line : helpers::split_lines(text)) lines.emplace_back(line);
  return lines;
}
// Drops the first word, a label or device name, and then every word that is not a plain number. In
// "/dev/sda1 100 40 60 40% /" the result is 100, 40, 60. Later positions would shift if a word
// before them were not numeric.
std::vector<std::uint64_t> numbers_after_first(std::string_view line) {
  std::vector<std::uint64_t> out;
  auto w = helpers::split_white_space(line);
  for (std::size_t i = 1; i < w.size(); ++i) {
    if (auto n = unsigned_number<std::uint64_t>(w[i])) out.push_back(*n);
  }
  return out;
}
// A file that is missing or cannot be opened reads as empty text, so the readers then find no
// limits.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}
std::optional<fs::path> wslconfig_path() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return std::nullopt;
  return fs::path(home) / ".wslconfig";
}
}  // namespace

// The ordered type keeps the keys in the sequence in which they are assigned here.
nlohmann::ordered_json to_json(const WslLimits& l) {
  nlohmann::ordered_json o;
  o["memory_gb"] = l.memory_gb;
  o["processors"] = l.processors;
  o["own"] = l.own;
  o["supported"] = l.supported;
  return o;
}

nlohmann::ordered_json to_json(const SandboxUsage& u) {
  nlohmann::ordered_json o;
  o["cpus"] = u.cpus;
  o["cpu_pct"] = u.cpu_pct;
  o["mem_total"] = u.mem_total;
  o["mem_used"] = u.mem_used;
  o["disk_total"] = u.disk_total;
  o["disk_used"] = u.disk_used;
  o["disk_max"] = u.disk_max;
  return o;
}

bool limits_supported() { return false; }

bool linux_limits() { return runtime::active_kind() == runtime::Kind::wsl; }

fs::path linux_limits_path() { return util::data_dir() / kLinuxLimitsFile; }

std::pair<std::uint32_t, std::uint32_t> effective_limits(const WslLimits& limits) {
  std::uint32_t memory = limits.memory_gb, processors = limits.processors;
  // A value the user wrote by hand outside the block is the one the block leaves out.
  for (const auto& line : limits.own) {
    auto key = line_key(line);
    // Lines in own come from wslconfig_block and so contain an equals sign. Case, spaces and a
    // "gb" suffix do not matter: " 6 GB" is read as 6.
    std::string v = util::lower_ascii(trim(std::string_view(line).substr(line.find('=') + 1)));
    while (v.ends_with("gb")) v.resize(v.size() - 2);
    // A hand-written value that cannot be read counts as 0, meaning no limit set here, and does
    // not fall back to the block's number. With several lines for one key the last one wins.
    const std::uint32_t n = unsigned_number<std::uint32_t>(trim(v)).value_or(0);
    if (key == "memory") memory = std::min<std::uint32_t>(n, 1024);
    if (key == "processors") processors = std::min<std::uint32_t>(n, 512);
  }
  return {memory, processors};
}

// The function handed over reads the file again at each call, so it sees what write_wsl_limits
// stored without being installed anew.
void install_limits() {
  runtime::linux_sandbox::set_limits_source([] {
    auto [memory, processors] = effective_limits(read_limits_file(linux_limits_path()));
    return runtime::linux_sandbox::limits_for(memory, processors);
  });
}

// Gives the part before the first equals sign, trimmed and in lower case, so "  Memory = 3" gives
// "memory". Comments, empty lines and section headers without an equals sign have no key.
std::optional<std::string> line_key(std::string_view line) {
  std::string_view t = trim(line);
  if (t.empty() || t.front() == ';' || t.front() == '#') return std::nullopt;
  auto eq = t.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  return util::lower_ascii(trim(t.substr(0, eq)));
}

// Returns the index of the first [wsl2] header and the index just past its last line, which is the
// next line starting with a bracket or the end of the text. For "x", "[wsl2]", "a=1", "[b]" that
// is 1 and 3.
std::optional<std::pair<std::size_t, std::size_t>> find_wsl2_section(const std::vector<std::string>& lines) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (util::lower_ascii(trim(lines[i])) != "[wsl2]") continue;
    std::size_t end = i + 1;
    while (end < lines.size() && !trim(lines[end]).starts_with('[')) ++end;
    return std::make_pair(i, end);
  }
  return std::nullopt;
}

WslLimits wslconfig_block(std::string_view text) {
  WslLimits limits;
  // Set before the section is looked for: an empty text means that limits can be kept but none are
  // set.
  limits.supported = true;
  auto lines = split_lines(text);
  auto section = find_wsl2_section(lines);
  if (!section) return limits;
  // The markers switch between the program's lines and the user's. They are comments to the ini
  // format, so they have to be recognised before line_key skips them. After a begin marker without
  // an end, the rest of the section counts as inside.
  bool inside = false;
  for (std::size_t i = section->first + 1; i < section->second; ++i) {
    std::string_view t = trim(lines[i]);
    if (t == kEndMarker) {
      inside = false;
      continue;
    }
    if (t == kBeginMarker) {
      inside = true;
      continue;
    }
    auto key = line_key(lines[i]);
    if (!key || (*key != "memory" && *key != "processors")) continue;
    if (inside) {
      // The key exists, so there is an equals sign. Trimming again after the suffix is gone turns
      // "8 gb" into "8"; other units such as "8192MB" are unreadable and give 0.
      std::string v = util::lower_ascii(trim(t.substr(t.find('=') + 1)));
      while (v.ends_with("gb")) v.resize(v.size() - 2);
      std::uint32_t n = unsigned_number<std::uint32_t>(trim(v)).value_or(0);
      (*key == "memory" ? limits.memory_gb : limits.processors) = n;
    } else {
      limits.own.emplace_back(t);
    }
  }
  return limits;
}

// Removes the old block, looks at which keys the user sets in the remaining text, and puts a new
// block right below the [wsl2] header. Other lines keep their text and order. One CR LF anywhere
// makes all line ends of the result CR LF.
std::string rewrite_wslconfig(std::string_view old_text, std::uint32_t memory_gb, std::uint32_t processors) {
  const bool crlf = old_text.find("\r\n") != std::string_view::npos;
  auto lines = split_lines(old_text);
  std::optional<std::size_t> begin, end;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!begin && trim(lines[i]) == kBeginMarker) begin = i;
    if (!end && trim(lines[i]) == kEndMarker) end = i;
  }
  // Without a complete pair in the right order nothing is erased, since it would be unclear where
  // the program's lines stop. The search covers all sections, so a block outside [wsl2] is removed
  // as well.
  if (begin && end && *end > *begin) {
    lines.erase(lines.begin() + static_cast<long>(*begin), lines.begin() + static_cast<long>(*end) + 1);
  }
  std::string joined;
  for (std::size_t i = 0; i < lines.size(); ++i) joined += (i ? "\n" : "") + lines[i];
  bool own_memory = false, own_processors = false;
  // Uses the same reader as later calls, so both agree on what counts as the user's own line.
  for (const auto& line : wslconfig_block(joined).own) {
    auto key = line_key(line);
    if (key == "memory") own_memory = true;
    if (key == "processors") own_processors = true;
  }
  std::vector<std::string> block = {kBeginMarker};
  if (memory_gb != 0 && !own_memory) block.push_back(fmt::format("memory={}GB", memory_gb));
  if (processors != 0 && !own_processors) block.push_back(fmt::format("processors={}", processors));
  block.emplace_back(kEndMarker);
  // Two entries are just the markers: with no value to store, no block is written and no section
  // is added.
  if (block.size() > 2) {
    if (auto section = find_wsl2_section(lines)) {
      lines.insert(lines.begin() + static_cast<long>(section->first) + 1, block.begin(), block.end());
    } else {
      if (!lines.empty() && !trim(lines.back()).empty()) lines.emplace_back();
      lines.emplace_back("[wsl2]");
      lines.insert(lines.end(), block.begin(), block.end());
    }
  }
  const std::string eol = crlf ? "\r\n" : "\n";
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? eol : "") + lines[i];
  // The last line gets a line end, but an empty text stays empty.
  if (!out.empty()) out += eol;
  return out;
}

WslLimits read_limits_file(const fs::path& file) { return wslconfig_block(read_file(file)); }

// Both values are capped and written, and the result is read back from the new text, so it also
// carries the user's own lines. Zero removes a limit.
std::expected<WslLimits, std::string> write_limits_file(const fs::path& file, std::uint32_t memory_gb,
                                                        std::uint32_t processors) {
  std::string old;
  std::error_code ec;
  if (fs::exists(file, ec)) {
    std::ifstream in(file, std::ios::binary);
    // An existing file that cannot be read is an error here, unlike in read_file: taken as empty,
    // it would be overwritten and the user's settings lost.
    if (!in) return std::unexpected(fmt::format("cannot read {}", file.string()));
    old.assign(std::istreambuf_iterator<char>(in), {});
  }
  memory_gb = std::min<std::uint32_t>(memory_gb, 1024);
  processors = std::min<std::uint32_t>(processors, 512);
  std::string text = rewrite_wslconfig(old, memory_gb, processors);
  // Unchanged text is not written, so clearing limits that were never set creates no file.
  if (text != old) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
    out.flush();
    if (!out) return std::unexpected(fmt::format("cannot write {}", file.string()));
  }
  return wslconfig_block(text);
}

WslLimits read_wsl_limits() {
  if (linux_limits()) return read_limits_file(linux_limits_path());
  if (!limits_supported()) return WslLimits{};
  auto path = wslconfig_path();
  return path ? read_limits_file(*path) : wslconfig_block("");
}

std::expected<WslLimits, std::string> write_wsl_limits(std::uint32_t memory_gb, std::uint32_t processors) {
  if (linux_limits()) {
    auto written = write_limits_file(linux_limits_path(), memory_gb, processors);
    if (!written) return written;
    // The running sandbox takes them at once where its cgroup allows, else at its next start.
    if (auto applied = runtime::linux_sandbox::apply_limits(); !applied) {
      // The values are already stored at this point, so a failure to apply them is only logged and
      // the call still succeeds.
      util::logf("SANDBOX", "Grenzen gespeichert, gelten ab dem nächsten Start: {}", applied.error());
    }
    return written;
  }
  if (!limits_supported()) return std::unexpected(std::string("memory and processor limits apply only to the Linux sandbox (bubblewrap)"));
  auto path = wslconfig_path();
  if (!path) return std::unexpected(std::string("no home folder"));
  return write_limits_file(*path, memory_gb, processors);
}

// Returns the sum of all counters and the idle part, which is the fourth counter plus the fifth,
// the time waiting for I/O, when present. "cpu 1 2 3 4 5 6" gives 21 and 9.
std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_cpu_line(std::string_view line) {
  auto n = numbers_after_first(line);
  if (n.size() < 4) return std::nullopt;
  std::uint64_t total = 0;
  for (auto v : n) total += v;
  std::uint64_t idle = n[3] + (n.size() >= 5 ? n[4] : 0);
  return std::make_pair(total, idle);
}

// Expects the probe's lines in fixed order: two CPU samples, the processor count, memory, disk.
// The counters only grow, so the load is the difference of the samples: totals 1000 and 1200 with
// idle 800 and 900 give 200 elapsed, 100 busy, 50 percent.
std::optional<SandboxUsage> parse_usage(std::string_view output) {
  auto lines = split_lines(output);
  if (lines.size() < 5) return std::nullopt;
  auto a = parse_cpu_line(lines[0]);
  auto b = parse_cpu_line(lines[1]);
  if (!a || !b) return std::nullopt;
  SandboxUsage u;
  // Samples without time between them show no load (and divide by one, never by zero).
  const bool moved = b->first > a->first;
  std::uint64_t elapsed = moved ? b->first - a->first : 1;
  // The values are unsigned, so each subtraction is made only when it cannot wrap; an idle counter
  // that went back counts as 0.
  std::uint64_t idle = b->second > a->second ? b->second - a->second : 0;
  std::uint64_t busy = moved && elapsed > idle ? elapsed - idle : 0;
  u.cpu_pct = std::min(100.0f, static_cast<float>(busy) * 100.0f / static_cast<float>(elapsed));
  auto cpus = unsigned_number<std::uint32_t>(trim(lines[2]));
  if (!cpus) return std::nullopt;
  u.cpus = *cpus;
  auto mem = numbers_after_first(lines[3]);
  auto disk = numbers_after_first(lines[4]);
  if (mem.size() < 2 || disk.size() < 2) return std::nullopt;
  u.mem_total = mem[0];
  u.mem_used = mem[1];
  u.disk_total = disk[0];
  u.disk_used = disk[1];
  // Keeps the size the sandbox itself reports; cap_disk lowers only disk_total.
  u.disk_max = disk[0];
  return u;
}

void cap_disk(SandboxUsage& u, std::uint64_t host_free) {
  // Compares by subtraction, because the sum itself could wrap to a small number.
  std::uint64_t reach = u.disk_used > std::numeric_limits<std::uint64_t>::max() - host_free
                            ? std::numeric_limits<std::uint64_t>::max()
                            : u.disk_used + host_free;
  u.disk_total = std::min(u.disk_total, reach);
}

std::optional<SandboxUsage> usage() {
  // The pause gives the two samples some time between them. The sed and tail calls drop the
  // headings of free and df, which keeps the output at the five lines parse_usage counts on.
  auto out = sandbox_channel::run(
      "velk", "head -n1 /proc/stat; sleep 0.4; head -n1 /proc/stat; nproc; free -b | sed -n 2p; df -B1 / | tail -n1",
      10s);
  if (!out) return std::nullopt;
  auto u = parse_usage(out->stdout_text);
  if (!u) return std::nullopt;
  // Outside local mode the sandbox's disk can grow only as far as the host has room. If statvfs
  // fails, the reported total stands.
  if (!runtime::local_mode()) {
    struct statvfs st{};
    if (::statvfs(util::data_dir().c_str(), &st) == 0) {
      // f_bavail counts the blocks open to unprivileged users, in units of f_frsize, so the
      // product is bytes.
      cap_disk(*u, static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize));
    }
  }
  return u;
}

}  // namespace velk::sandbox_resources
