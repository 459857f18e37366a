#include "sync/home.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <limits>
#include <map>
#include <set>

#include "runtime/runtime.hpp"
#include "sandbox_channel/channel.hpp"
#include "sync/chunks.hpp"
#include "util/process.hpp"
#include "vault/vault.hpp"

namespace velk::sync {
namespace {

constexpr std::string_view kUser = "velk";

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

  std::expected<LocalScan, std::string> scan() override {
    if (options_.before_listing) options_.before_listing();
    auto out = sandbox_channel::run(kUser, home_listing_script(), options_.list_limit);
    if (!out) return std::unexpected(out.error());
    if (out->code != 0) return std::unexpected(failure(*out));
    LocalScan scan;
    scan.listing = parse_home_listing(out->stdout_text, now_seconds());
    // The home itself always prints its own folder line: no output at all means no home.
    scan.root_missing = trim(out->stdout_text).empty();
    return scan;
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

  std::expected<std::vector<std::string>, std::string> unpack(std::string_view archive) override {
    // Only plain files under checked names reach tar: no links, devices or names out of the home.
    auto clean = clean_tar(archive, home_root());
    if (!clean) return std::unexpected(clean.error());
    std::vector<std::string> written;
    for (const auto& [path, e] : clean->entries) written.push_back(path);
    if (written.empty()) return written;
    auto out = in_sandbox({"tar", "-x", "-C", std::string(kHomeFolder), "--no-same-owner"}, std::move(clean->bytes),
                          options_.pack_limit);
    if (!out) return std::unexpected(out.error());
    return written;
  }

  std::expected<void, std::string> write_chunk(std::string_view path, std::uint64_t offset, std::uint64_t total,
                                               std::int64_t mtime, bool executable, std::string_view bytes) override {
    if (!checked(path)) return std::unexpected(std::string("bad path"));
    const bool last = offset + bytes.size() >= total;
    auto out = in_sandbox({"/bin/sh", "-c", home_chunk_writer(path, offset, last, mtime, executable)}, std::string(bytes),
                          options_.chunk_limit);
    if (!out) return std::unexpected(out.error());
    return {};
  }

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

  HomeOptions options_;
};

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

Listing parse_home_listing(std::string_view output, std::int64_t now_seconds) {
  struct Seen {
    Entry entry;
    std::int64_t last_use;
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
      files[*path] = Seen{Entry{*size, std::max<std::int64_t>(*mtime, 0)}, std::max(*mtime, *atime)};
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
  }
  return listing;
}

std::string home_chunk_writer(std::string_view path, std::uint64_t offset, bool last, std::int64_t mtime, bool executable) {
  std::string s = path_line(path);
  s += "T=\"$P.velk-part\"\n";
  s += "mkdir -p \"$(dirname \"$P\")\" || exit 1\n";
  const auto at = std::to_string(offset);
  if (offset > 0) {
    s += "[ \"$(stat -c %s \"$T\" 2>/dev/null)\" = \"" + at + "\" ] || { echo 'bad offset' >&2; exit 1; }\n";
    s += "dd of=\"$T\" bs=4M oflag=seek_bytes seek=" + at + " conv=notrunc status=none || exit 1\n";
  } else {
    s += "dd of=\"$T\" bs=4M status=none || exit 1\n";
  }
  if (last)
    s += "touch -m -d @" + std::to_string(std::max<std::int64_t>(mtime, 0)) + " \"$T\" && chmod " +
         (executable ? "755" : "644") + " \"$T\" && mv -f \"$T\" \"$P\"\n";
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
