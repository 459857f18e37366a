#include "risk/risk.hpp"

#include "helpers/regex.hpp"
#include "helpers/unicode.hpp"
#include "risk/shell_words.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

namespace velk::risk {

namespace {

constexpr std::array<std::string_view, kClassCount> kClassNames = {"read",   "write",  "share", "install",
                                                                   "upload", "submit", "delete"};

constexpr std::string_view kPayPattern =
    R"((?i)\b(kaufen|kauf\b|bestellen|bestellung abschlie|zahlungspflichtig|jetzt bezahlen|bezahlen|buy|purchase|order now|place order|checkout|pay now|pay\b|comprar|pagar|realizar pedido|acheter|commander|payer|valider la commande|acquista|ordina|paga\b)|购买|下单|支付|付款)";

constexpr std::string_view kSubmitPattern =
    R"((?i)\b(kaufen|kauf\b|bestellen|bestellung abschlie|zahlungspflichtig|jetzt bezahlen|bezahlen|absenden|abschicken|buy|purchase|order now|place order|checkout|pay now|pay\b|submit|comprar|pagar|realizar pedido|enviar formulario|acheter|commander|payer|valider la commande|acquista|ordina|paga\b|invia modulo)|购买|下单|支付|付款|提交)";

constexpr std::string_view kUploadPattern =
    R"((?ix))"
    R"(\bcurl\b[^|;&\n]*\s(-T|--upload-file|-F|--form|-d|--data(-binary|-raw|-urlencode)?|--json)\b)"
    R"(|\bcurl\b[^|;&\n]*\s-X\s*(POST|PUT|PATCH)\b)"
    R"(|\bwget\b[^|;&\n]*\s--(post-data|post-file|body-data|body-file)\b)"
    R"(|\b(scp|sftp|rsync)\b[^|;&\n]*\s([\w.\-]+@[\w.\-]+:|[a-z0-9][\w.\-]*:[^\s/:]|[a-z0-9][\w.\-]*:/[^/]))"
    R"(|\b(nc|ncat|netcat|socat|telnet|ftp|lftp)\b)"
    R"(|\bssh\b[^|;&\n]*\s[\w.\-]+@[\w.\-]+)"
    R"(|\b(rclone|s3cmd|gsutil|az\s+storage|aws\s+s3)\b[^|;&\n]*\b(copy|cp|sync|put|move|mv|upload)\b)"
    R"(|\|\s*(curl|nc|ncat|netcat)\b)"
    R"(|\bmail(x)?\s+-s\b)"
    R"(|\bsendmail\b)"
    R"(|/dev/tcp/)";

// A pattern that cannot be tested (the match limit was hit) counts as a match: the step is then
// treated as the riskier one.
bool found_in(const std::expected<helpers::Regex, std::string>& pattern, std::string_view text) {
  if (!pattern) return true;
  auto found = pattern->find_all(text);
  return !found || !found->empty();
}

constexpr std::string_view kHome = "/home/velk";

std::string strip_quotes(std::string_view w) {
  while (!w.empty() && (w.front() == '\'' || w.front() == '"')) w.remove_prefix(1);
  while (!w.empty() && (w.back() == '\'' || w.back() == '"')) w.remove_suffix(1);
  return std::string(w);
}

// "a//b/./c/../d" -> segments a, b, d; ".." never climbs above the root of an absolute path and is
// kept at the start of a relative one.
std::vector<std::string_view> resolve_segments(std::string_view path, bool absolute) {
  std::vector<std::string_view> out;
  for (auto seg : helpers::split_on(path, "/")) {
    if (seg == "..") {
      if (!out.empty() && out.back() != "..")
        out.pop_back();
      else if (!absolute)
        out.push_back(seg);
    } else if (!seg.empty() && seg != ".") {
      out.push_back(seg);
    }
  }
  return out;
}

std::string join_segments(const std::vector<std::string_view>& segs, bool absolute) {
  std::string out = absolute ? "/" : "";
  for (std::size_t i = 0; i < segs.size(); ++i) {
    if (i) out += '/';
    out += segs[i];
  }
  if (!absolute && out.empty()) out = ".";
  return out;
}

// The judged form of a delete target: quotes removed, the home folder written "~", "." and ".."
// resolved, no trailing "/". Empty only for an empty word.
std::string judged_target(std::string_view word) {
  std::string w = strip_quotes(word);
  if (w.empty()) return w;
  for (std::string_view home : {std::string_view("${home}"), std::string_view("$home"), kHome}) {
    if (w.starts_with(home) && (w.size() == home.size() || w[home.size()] == '/')) {
      w = "~" + w.substr(home.size());
      break;
    }
  }
  std::string absolute;
  if (w.starts_with('~')) {
    if (w.size() == 1 || w[1] == '/') {
      absolute = std::string(kHome) + w.substr(1);
    } else {  // "~user": another user's home
      auto slash = w.find('/');
      std::string user = w.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
      absolute = (user == "root" ? std::string("/root") : "/home/" + user) +
                 (slash == std::string::npos ? std::string() : w.substr(slash));
    }
  } else if (w.starts_with('/')) {
    absolute = w;
  } else {
    return join_segments(resolve_segments(w, false), false);
  }
  std::string resolved = join_segments(resolve_segments(absolute, true), true);
  if (resolved == kHome) return "~";
  if (resolved.starts_with(std::string(kHome) + "/")) return "~" + resolved.substr(kHome.size());
  return resolved;
}

bool is_relative(std::string_view t) { return !t.starts_with('/') && !t.starts_with('~'); }

// A relative target that only climbs ("..", "../..", "../*"): it leaves the folder the command
// runs in.
bool only_climbs(std::string_view t) {
  if (t == "." || t == "*") return false;
  auto segs = resolve_segments(t, false);
  if (segs.empty()) return false;
  for (std::size_t i = 0; i < segs.size(); ++i)
    if (segs[i] != ".." && !(i + 1 == segs.size() && segs[i] == "*" && i > 0)) return false;
  return true;
}

constexpr std::array<std::string_view, 9> kDangerousAsTheyStand = {"*",  ".",  "~",  "/",    "/*",
                                                                  "..", "~/*", "/home", "/root"};
constexpr std::array<std::string_view, 6> kWorkAreas = {"~/code/",     "~/workspace/", "~/projects/",
                                                        "~/projekte/", "/tmp/",        "/var/tmp/"};

struct RmCall {
  bool recursive = false;
  std::vector<std::string> targets;
};

// Flags anywhere among the words count ("rm -rf build -v /" removes "/" too); after "--" every
// word is a target; redirections are no targets.
RmCall read_rm(const Words& words, std::size_t k) {
  RmCall call;
  bool options_end = false;
  for (std::size_t i = k + 1; i < words.size(); ++i) {
    const auto& w = words[i];
    if (!options_end && w == "--") {
      options_end = true;
      continue;
    }
    bool takes_target = false;
    if (is_redirection(w, &takes_target)) {
      if (takes_target) ++i;
      continue;
    }
    if (!options_end && w.size() > 1 && w[0] == '-') {
      if (w.find('r') != std::string::npos || w.find('R') != std::string::npos) call.recursive = true;
      continue;
    }
    call.targets.push_back(w);
  }
  return call;
}

struct FindCall {
  std::vector<std::string> starts;
  bool deletes = false;
};

FindCall read_find(const Words& words, std::size_t k) {
  FindCall call;
  std::size_t i = k + 1;
  while (i < words.size()) {  // -H, -L, -P, -O3, -D debugopts
    const auto& w = words[i];
    if (w == "-h" || w == "-l" || w == "-p" || w == "-H" || w == "-L" || w == "-P" ||
        (w.size() > 2 && (w[1] == 'o' || w[1] == 'O') && w[0] == '-'))
      ++i;
    else if (w == "-d" || w == "-D")
      i += 2;
    else
      break;
  }
  for (; i < words.size(); ++i) {
    const auto& w = words[i];
    if (w.starts_with('-') || w == "(" || w == "!" || w == ")") break;
    call.starts.push_back(w);
  }
  for (std::size_t j = i; j < words.size(); ++j) {
    const auto& w = words[j];
    if (w == "-delete") call.deletes = true;
    if (w == "-exec" || w == "-execdir" || w == "-ok" || w == "-okdir") {
      Words rest(words.begin() + static_cast<std::ptrdiff_t>(j) + 1, words.end());
      std::size_t c = command_word_index(rest);
      if (c < rest.size() && command_name(rest[c]) == "rm") call.deletes = true;
    }
  }
  return call;
}

// The line as the plain word tests see it: lower-cased, command separators as blanks,
// padded with one blank on each side.
std::string padded_line(std::string_view lower) {
  std::string out = " ";
  for (char c : lower) out += (c == '\n' || c == ';' || c == '&' || c == '|') ? ' ' : c;
  out += ' ';
  return out;
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> parts) {
  return std::any_of(parts.begin(), parts.end(), [&](std::string_view p) { return text.find(p) != std::string_view::npos; });
}

bool is_disk_tool(std::string_view name, const Words& words, std::size_t k) {
  if (name.starts_with("mkfs") || name == "wipefs" || name == "shred") return true;
  if (name != "dd") return false;
  return std::any_of(words.begin() + static_cast<std::ptrdiff_t>(k) + 1, words.end(),
                     [](const std::string& w) { return w.starts_with("if="); });
}

bool home_or_workspace(std::string_view word, bool changes_folder) {
  std::string t = judged_target(word);
  static constexpr std::array<std::string_view, 8> kAlways = {"~", "~/*", "~/workspace", "~/workspace/*",
                                                              "/", "/*", "/home", "/home/*"};
  if (t.empty() || std::find(kAlways.begin(), kAlways.end(), t) != kAlways.end()) return true;
  if (changes_folder) return false;
  return t == "." || t == "*" || only_climbs(t);
}

}  // namespace

std::string_view class_name(ActionClass cls) { return kClassNames[static_cast<std::size_t>(cls)]; }

std::optional<ActionClass> class_from_word(std::string_view word) {
  for (std::size_t i = 0; i < kClassNames.size(); ++i)
    if (kClassNames[i] == word) return static_cast<ActionClass>(i);
  return std::nullopt;
}

Risk stronger(Risk a, Risk b) {
  if (a.level != b.level) return a.level > b.level ? a : b;
  return static_cast<std::uint8_t>(b.cls) > static_cast<std::uint8_t>(a.cls) ? b : a;
}

bool matches_pay_pattern(std::string_view text) {
  static const auto pattern = helpers::Regex::compile(kPayPattern);
  return found_in(pattern, text);
}
bool matches_submit_pattern(std::string_view text) {
  static const auto pattern = helpers::Regex::compile(kSubmitPattern);
  return found_in(pattern, text);
}
bool matches_upload_pattern(std::string_view text) {
  static const auto pattern = helpers::Regex::compile(kUploadPattern);
  return found_in(pattern, text);
}

bool is_dangerous_delete_target(std::string_view word) {
  std::string t = judged_target(word);
  if (t.empty()) return true;
  if (std::find(kDangerousAsTheyStand.begin(), kDangerousAsTheyStand.end(), t) != kDangerousAsTheyStand.end())
    return true;
  if (is_relative(t)) return only_climbs(t);
  if (t.find("node_modules") != std::string::npos) return false;
  // The work-area folders themselves count as inside ("~/code" and "/tmp" are free to go); a name
  // that only begins like one ("/tmpfiles") does not.
  t += '/';
  for (auto area : kWorkAreas)
    if (t.starts_with(area)) return false;
  return true;
}

bool is_destructive_command(std::string_view line) {
  std::string lower = helpers::to_lower(line);
  if (contains_any(padded_line(lower), {" mkfs", " wipefs ", " shred ", " dd if="})) return true;
  bool dangerous_find = false, xargs_rm = false;
  for (const auto& words : simple_commands(lower)) {
    bool through_xargs = false;
    std::size_t k = command_word_index(words, &through_xargs);
    if (k >= words.size()) continue;
    auto name = command_name(words[k]);
    if (name == "rm") {
      auto rm = read_rm(words, k);
      xargs_rm = xargs_rm || through_xargs;
      if (rm.recursive && std::any_of(rm.targets.begin(), rm.targets.end(),
                                      [](const std::string& t) { return is_dangerous_delete_target(t); }))
        return true;
    } else if (name == "find") {
      auto find = read_find(words, k);
      bool dangerous = std::any_of(find.starts.begin(), find.starts.end(),
                                   [](const std::string& t) { return is_dangerous_delete_target(t); });
      if (dangerous && find.deletes) return true;
      dangerous_find = dangerous_find || dangerous;
    } else if (is_disk_tool(name, words, k)) {
      return true;
    }
  }
  // "find / … | xargs rm": the removed names come from a search of a dangerous place.
  return dangerous_find && xargs_rm;
}

bool delete_words(std::string_view line) {
  std::string lower = helpers::to_lower(line);
  std::string padded = padded_line(lower);
  if (contains_any(padded, {" rmdir ", " shred ", " mkfs", " wipefs ", " dd ", " -delete ", " truncate ",
                            " git clean ", " git reset --hard"}))
    return true;
  if (contains_any(padded, {" remove ", " purge ", " autoremove ", " uninstall "}) &&
      contains_any(padded, {" apt", " apt-get", " dpkg", " pip", " pip3", " npm", " snap", " flatpak"}))
    return true;
  auto words = helpers::split_white_space(padded);
  for (std::size_t i = 0; i + 1 < words.size(); ++i)
    if (words[i] == "rm" && words[i + 1].starts_with('-') && words[i + 1].find('r') != std::string_view::npos)
      return true;
  for (const auto& cmd : simple_commands(lower)) {
    bool through_xargs = false;
    std::size_t k = command_word_index(cmd, &through_xargs);
    if (k >= cmd.size()) continue;
    auto name = command_name(cmd[k]);
    if (name == "rm" && (through_xargs || read_rm(cmd, k).recursive)) return true;
    if (name == "rmdir" || name == "truncate" || is_disk_tool(name, cmd, k) || name == "dd") return true;
    if (name == "find" && read_find(cmd, k).deletes) return true;
  }
  return false;
}

bool deletes_home_or_workspace(std::string_view line) {
  std::string lower = helpers::to_lower(line);
  auto commands = simple_commands(lower);
  bool changes_folder = std::any_of(commands.begin(), commands.end(), [](const Words& w) {
    std::size_t k = command_word_index(w);
    return k < w.size() && (command_name(w[k]) == "cd" || command_name(w[k]) == "pushd");
  });
  auto hits = [&](const std::vector<std::string>& targets) {
    return std::any_of(targets.begin(), targets.end(),
                       [&](const std::string& t) { return home_or_workspace(t, changes_folder); });
  };
  for (const auto& words : commands) {
    std::size_t k = command_word_index(words);
    if (k >= words.size()) continue;
    auto name = command_name(words[k]);
    if (name == "rm") {
      auto rm = read_rm(words, k);
      if (rm.recursive && hits(rm.targets)) return true;
    } else if (name == "find") {
      auto find = read_find(words, k);
      if (find.deletes && hits(find.starts)) return true;
    }
  }
  return false;
}

Risk command_risk(std::string_view command) {
  if (matches_upload_pattern(command)) return {2, ActionClass::upload};
  if (is_destructive_command(command)) return {2, ActionClass::delete_};
  if (delete_words(command)) return {1, ActionClass::delete_};
  if (helpers::to_lower(command).find("git push") != std::string::npos) return {1, ActionClass::upload};
  return {1, ActionClass::write};
}

}  // namespace velk::risk
