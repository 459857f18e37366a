#include "sandbox/files.hpp"

#include <utf8proc.h>

#include <charconv>
#include <random>

#include <fmt/format.h>

#include "helpers/unicode.hpp"
#include "sandbox/command.hpp"
#include "sandbox/texts.hpp"
#include "sandbox_channel/channel.hpp"
#include "util/base64.hpp"

namespace velk::sandbox {
namespace {

using sandbox_channel::encode_base64;
using sandbox_channel::shell_quote;

using helpers::trim;

// White space, then quote marks and backticks, then white space again, at both ends.
std::string_view unwrap(std::string_view s) {
  s = trim(s);
  auto quote = [](char c) { return c == '"' || c == '\'' || c == '`'; };
  while (!s.empty() && quote(s.front())) s.remove_prefix(1);
  while (!s.empty() && quote(s.back())) s.remove_suffix(1);
  return trim(s);
}

bool has_dot_component(std::string_view path) {
  while (true) {
    auto slash = path.find('/');
    std::string_view part = path.substr(0, slash);
    if (part == "." || part == "..") return true;
    if (slash == std::string_view::npos) return false;
    path.remove_prefix(slash + 1);
  }
}

std::string invalid_path(std::string_view as_given) { return text("invalid_path", {as_given, kWorkspace}); }

// The script lines that resolve `..` and links inside the sandbox and stop with the marker
// "OUTSIDE" when the real place is not below the home or /tmp. The shell variable p then holds
// the real path.
std::string confine_lines(std::string_view resolved) {
  return fmt::format(
      "p=$(realpath -m -- {}) || exit 1\n"
      "case \"$p\" in /home/velk/*|/tmp/?*) ;; *) echo OUTSIDE; exit 0;; esac\n",
      shell_quote(resolved));
}

bool outside(const SandboxOutput& out) { return out.code == 0 && trim(out.stdout).starts_with("OUTSIDE"); }

// Why a write failed: its shell's own words, or, when it was ended without any (killed with the
// runner or the sandbox), that it was cut short.
std::string failure_reason(const SandboxOutput& out) {
  std::string_view said = trim(out.stderr);
  if (!said.empty()) return std::string(said);
  return text("command_cut_short", {std::to_string(out.code)});
}

// After a write that failed: its temporary file, which a killed shell left behind, goes. `folder`
// is the script line that sets "$d" to the write's folder.
void remove_temporary(const SandboxHandle& sandbox, std::string_view folder, std::string_view temp) {
  (void)run_command(sandbox, fmt::format("{} || exit 1\nrm -f -- \"$d/{}\"\n", folder, temp), 30);
}

// The hidden name of a write's temporary file: chosen here, so that the file of a write whose
// shell was killed (it cannot remove it itself) is known and removed at once.
std::string temporary_name() {
  static thread_local std::mt19937_64 draw{std::random_device{}()};
  return fmt::format(".velk-write-{:016x}", draw());
}

// The lines that put the bytes `fill` writes to "$t" in the place of "$p" (in the folder "$d"):
// they go to the temporary file `temp` beside the target, which then takes the target's place in
// one rename, so a write cut short (time limit, full disk, a killed runner) leaves the old file
// whole. A replaced file keeps its permission bits; a new one gets the user's usual ones.
// Temporary files of killed writes that no one removed (the program ended with them) go with a
// later write to the folder. `heredoc`, when given, is the here-document `fill` reads (it ends at
// a line "VELK_EOF"); `then` runs after the rename.
std::string replace_whole_lines(std::string_view temp, std::string_view fill, std::string_view heredoc,
                                std::string_view then) {
  std::string out = fmt::format(
      "if [ -d \"$p\" ]; then echo \"$p: is a folder\" >&2; exit 1; fi\n"
      "find \"$d\" -maxdepth 1 -name '.velk-write-*' -mmin +10 -delete 2>/dev/null\n"
      // Made new, never an existing file or link of that name.
      "t=\"$d/{}\"; ( set -C; : > \"$t\" ) || exit 1\n"
      "if {} && sync -- \"$t\" && "
      "{{ chmod --reference=\"$p\" -- \"$t\" 2>/dev/null || chmod \"$(printf '%o' $((0666 & ~$(umask))))\" -- \"$t\"; }} && "
      "mv -f -- \"$t\" \"$p\"; then {}; else rm -f -- \"$t\"; exit 1; fi\n",
      temp, fill, then);
  if (!heredoc.empty()) {
    out += heredoc;
    out += "\nVELK_EOF\n";
  }
  return out;
}

}  // namespace

std::expected<std::string, std::string> resolve_path(std::string_view path) {
  std::string_view p = unwrap(path);
  std::string expanded;
  if (p == "~" || p == "$HOME") {
    expanded = kHome;
  } else if (p.starts_with("~/")) {
    expanded = std::string(kHome) + "/" + std::string(p.substr(2));
  } else if (p.starts_with("$HOME/")) {
    expanded = std::string(kHome) + "/" + std::string(p.substr(6));
  } else {
    expanded = std::string(p);
  }
  std::string_view e = expanded;
  std::string_view base, rest;
  if (e.starts_with("/")) {
    if (e.starts_with("/home/velk/")) {
      base = kHome;
      rest = e.substr(std::string_view("/home/velk/").size());
    } else if (e.starts_with("/tmp/")) {
      base = "/tmp";
      rest = e.substr(5);
    } else {
      return std::unexpected(invalid_path(path));
    }
  } else {
    base = kWorkspace;
    rest = e;
  }
  while (rest.starts_with('/')) rest.remove_prefix(1);
  while (rest.ends_with('/')) rest.remove_suffix(1);
  if (rest.empty() || has_dot_component(rest)) return std::unexpected(invalid_path(path));
  return std::string(base) + "/" + std::string(rest);
}

std::expected<std::string, std::string> check_sandbox_folder(std::string_view folder) {
  std::string_view f = trim(folder);
  while (f.ends_with('/')) f.remove_suffix(1);
  const bool inside = f == kHome || f.starts_with("/home/velk/");
  if (!inside || has_dot_component(f.substr(1))) return std::unexpected(message("invalid_filename"));
  return std::string(f);
}

std::string clean_file_name(std::string_view name) {
  std::string out;
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(name.data());
  utf8proc_ssize_t i = 0;
  const auto n = static_cast<utf8proc_ssize_t>(name.size());
  while (i < n) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t len = utf8proc_iterate(bytes + i, n - i, &cp);
    if (len <= 0) {  // a byte that is no character
      out.push_back('_');
      ++i;
      continue;
    }
    if (cp < 0x80) {
      char c = static_cast<char>(cp);
      bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' ||
                  c == '(' || c == ')' || c == '-' || c == '.' || c == '_';
      out.push_back(keep ? c : '_');
    } else {
      auto cat = utf8proc_category(cp);
      bool alnum = (cat >= UTF8PROC_CATEGORY_LU && cat <= UTF8PROC_CATEGORY_LO) ||
                   (cat >= UTF8PROC_CATEGORY_ND && cat <= UTF8PROC_CATEGORY_NO);
      if (alnum) {
        out.append(name.substr(static_cast<std::size_t>(i), static_cast<std::size_t>(len)));
      } else {
        out.push_back('_');
      }
    }
    i += len;
  }
  std::string_view t = trim(out);
  while (t.starts_with('.')) t.remove_prefix(1);
  return std::string(t);
}

std::expected<std::string, ReadError> read_file(const SandboxHandle& sandbox, std::string_view path,
                                                std::uint64_t limit) {
  using Kind = ReadError::Kind;
  auto resolved = resolve_path(path);
  if (!resolved) return std::unexpected(ReadError{Kind::refused, resolved.error()});
  std::string script = confine_lines(*resolved);
  script += fmt::format(
      "if [ ! -f \"$p\" ]; then echo NOFILE; exit 0; fi\n"
      "s=$(stat -c %s -- \"$p\")\n"
      "if [ ! \"$s\" -le {} ]; then echo \"TOOBIG $s\"; exit 0; fi\n"
      "echo DATA; base64 -w0 -- \"$p\"\n",
      limit);
  SandboxOutput out = run_command(sandbox, script, 600);
  if (out.code != 0) return std::unexpected(ReadError{Kind::failed, message("read_bytes_failed", {trim(out.stderr)})});
  if (outside(out)) return std::unexpected(ReadError{Kind::refused, invalid_path(path)});
  std::string_view o = out.stdout;
  o = helpers::trim_start(o);
  if (o.starts_with("NOFILE")) return std::unexpected(ReadError{Kind::missing, text("file_missing", {path})});
  if (o.starts_with("TOOBIG ")) {
    std::string_view num = trim(o.substr(7));
    std::uint64_t size = 0;
    std::from_chars(num.data(), num.data() + num.size(), size);
    return std::unexpected(ReadError{
        Kind::too_large, text("handover_too_large", {path, std::to_string(size >> 20), std::to_string(limit >> 20)})});
  }
  if (o.starts_with("DATA")) o.remove_prefix(4);
  auto bytes = decode_base64(trim(o));
  if (!bytes) return std::unexpected(ReadError{Kind::failed, message("read_bytes_failed", {bytes.error()})});
  return std::move(*bytes);
}

std::expected<std::string, std::string> read_bytes(const SandboxHandle& sandbox, std::string_view path,
                                                   std::uint64_t limit) {
  auto bytes = read_file(sandbox, path, limit);
  if (!bytes) return std::unexpected(std::move(bytes.error().text));
  return std::move(*bytes);
}

std::expected<std::string, std::string> write_file(const SandboxHandle& sandbox, std::string_view path,
                                                   std::string_view content) {
  auto resolved = resolve_path(path);
  if (!resolved) return resolved;
  std::string script = confine_lines(*resolved);
  script += "d=$(dirname -- \"$p\") && mkdir -p -- \"$d\" || exit 1\n";
  const std::string temp = temporary_name();
  script += replace_whole_lines(temp, "echo " + encode_base64(content) + " | base64 -d > \"$t\"", "", "wc -c < \"$p\"");
  SandboxOutput out = run_command(sandbox, script, 30);
  if (outside(out)) return std::unexpected(invalid_path(path));
  if (out.code != 0) {
    remove_temporary(sandbox, fmt::format("p=$(realpath -m -- {}) && d=$(dirname -- \"$p\")", shell_quote(*resolved)),
                     temp);
    return std::unexpected(message("write_failed", {failure_reason(out)}));
  }
  return resolved;
}

std::expected<std::string, std::string> read_text_head(const SandboxHandle& sandbox, std::string_view path) {
  auto resolved = resolve_path(unwrap(path));
  if (!resolved) return std::unexpected(invalid_path(path));
  std::string script = confine_lines(*resolved) + "head -c 60000 -- \"$p\"\n";
  SandboxOutput out = run_command(sandbox, script, 30);
  if (outside(out)) return std::unexpected(invalid_path(path));
  if (out.code != 0) return std::unexpected(std::string(trim(out.stderr)));
  return std::move(out.stdout);
}

std::expected<std::string, std::string> upload_file(const SandboxHandle& sandbox, std::string_view folder,
                                                    std::string_view name, std::string_view data) {
  auto dir = check_sandbox_folder(folder);
  if (!dir) return dir;
  std::string clean = clean_file_name(name);
  if (clean.empty()) return std::unexpected(message("invalid_filename"));
  const std::string target = *dir + "/" + clean;
  // The folder (made first) must really lie in the home, and the target must not be a link out.
  std::string script = fmt::format(
      "mkdir -p {0} || exit 1\n"
      "d=$(realpath -m -- {0}) || exit 1\n"
      "case \"$d\" in /home/velk|/home/velk/*) ;; *) echo OUTSIDE; exit 0;; esac\n"
      "if [ -L {1} ]; then echo OUTSIDE; exit 0; fi\n"
      "p=\"$d\"/{2}\n",
      shell_quote(*dir), shell_quote(target), shell_quote(clean));
  // Written whole or not at all: an upload cut short leaves the file that was there.
  const std::string temp = temporary_name();
  script += replace_whole_lines(temp, "base64 -d > \"$t\" <<'VELK_EOF'", encode_base64(data), ":");
  SandboxOutput out = run_command(sandbox, script, 300);
  if (outside(out)) return std::unexpected(message("invalid_filename"));
  if (out.code != 0) {
    remove_temporary(sandbox, fmt::format("d=$(realpath -m -- {})", shell_quote(*dir)), temp);
    return std::unexpected(message("upload_failed", {failure_reason(out)}));
  }
  return target;
}

std::expected<std::string, std::string> decode_base64(std::string_view text) { return util::base64_decode(text); }

}  // namespace velk::sandbox
