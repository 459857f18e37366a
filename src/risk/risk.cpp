#include "risk/risk.hpp"

#include "helpers/regex.hpp"
#include "helpers/unicode.hpp"
#include "shell_read/runs.hpp"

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
// The chat agent's commands start in the workspace.
constexpr std::string_view kWorkspace = "/home/velk/workspace";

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

// A recursive removal: some option word (anywhere, as GNU rm reads them) with an r; its targets
// are the other words, every word after "--" included.
struct RmCall {
  bool recursive = false;
  std::vector<const shell_read::Word*> targets;
};

RmCall read_rm(const std::vector<shell_read::Word>& words) {
  RmCall call;
  bool options_end = false;
  for (std::size_t i = 1; i < words.size(); ++i) {
    const auto& w = words[i].text;
    if (!options_end && w == "--") {
      options_end = true;
      continue;
    }
    if (!options_end && w.size() > 1 && w[0] == '-') {
      if (w.find('r') != std::string::npos || w.find('R') != std::string::npos) call.recursive = true;
      continue;
    }
    call.targets.push_back(&words[i]);
  }
  return call;
}

// find's start folders ("." when none is given) and whether it deletes what it finds.
struct FindCall {
  std::vector<const shell_read::Word*> starts;
  bool deletes = false;
};

FindCall read_find(const shell_read::Reading& reading, std::size_t at) {
  const auto& run = reading.runs[at];
  const auto& words = run.words;
  FindCall call;
  std::size_t i = 1;
  while (i < words.size() && (words[i].text == "-h" || words[i].text == "-l" || words[i].text == "-p" ||
                              words[i].text == "-H" || words[i].text == "-L" || words[i].text == "-P" ||
                              (words[i].text.size() > 2 && words[i].text[0] == '-' && (words[i].text[1] == 'o' || words[i].text[1] == 'O'))))
    ++i;
  for (; i < words.size(); ++i) {
    const auto& w = words[i].text;
    if (w.starts_with('-') || w == "(" || w == "!" || w == ")") break;
    call.starts.push_back(&words[i]);
  }
  for (std::size_t j = i; j < words.size(); ++j)
    if (words[j].text == "-delete") call.deletes = true;
  // "-exec rm …": the command find runs follows it among the runs.
  for (std::size_t k = at + 1; k < reading.runs.size(); ++k) {
    const auto& next = reading.runs[k];
    if (!next.found || next.line != run.line || next.command != run.command) break;
    if (next.name() == "rm") call.deletes = true;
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

bool is_disk_tool(std::string_view name, const std::vector<shell_read::Word>& words) {
  if (name.starts_with("mkfs") || name == "wipefs" || name == "shred") return true;
  if (name != "dd") return false;
  return std::any_of(words.begin() + 1, words.end(), [](const shell_read::Word& w) { return w.text.starts_with("if="); });
}

// A word whose unread expansion comes from the current or home folder ("${pwd%/*}", "$oldpwd").
bool derived_from_place(std::string_view word) {
  return (word.find('$') != std::string_view::npos &&
          (word.find("pwd") != std::string_view::npos || word.find("home") != std::string_view::npos)) ||
         word.starts_with("~-");
}

// A recursive removal or deleting search aimed here would be destructive: the word as it stands
// (as the plain test reads it), or any folder it names from where its command runs.
bool dangerous_here(const shell_read::Word& word, const std::vector<std::string>& folders) {
  if (is_dangerous_delete_target(word.raw.empty() ? word.text : word.raw)) return true;
  if (!word.literal()) return derived_from_place(word.raw);
  std::string t = word.text;
  if (t == "~" || t.starts_with("~/")) t = std::string(kHome) + t.substr(1);
  for (const auto& folder : folders) {
    if (t.starts_with('/')) return is_dangerous_delete_target(shell_read::tidy(t));
    if (folder.empty()) continue;
    if (is_dangerous_delete_target(shell_read::tidy(folder + "/" + t))) return true;
  }
  return false;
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
  const shell_read::Reading reading = shell_read::read(lower, kWorkspace);
  bool dangerous_find = false, xargs_rm = false;
  for (std::size_t i = 0; i < reading.runs.size(); ++i) {
    const auto& run = reading.runs[i];
    const std::string name = run.name();
    auto dangerous = [&](const shell_read::Word* t) { return dangerous_here(*t, run.folders); };
    if (name == "rm") {
      auto rm = read_rm(run.words);
      xargs_rm = xargs_rm || run.from_input;
      if (rm.recursive && std::any_of(rm.targets.begin(), rm.targets.end(), dangerous)) return true;
    } else if (name == "find") {
      auto find = read_find(reading, i);
      const bool from_dangerous = std::any_of(find.starts.begin(), find.starts.end(), dangerous);
      if (from_dangerous && find.deletes) return true;
      dangerous_find = dangerous_find || from_dangerous;
    } else if (is_disk_tool(name, run.words)) {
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
  const shell_read::Reading reading = shell_read::read(lower, kWorkspace);
  for (std::size_t i = 0; i < reading.runs.size(); ++i) {
    const auto& run = reading.runs[i];
    const std::string name = run.name();
    if (name == "rm" && (run.from_input || read_rm(run.words).recursive)) return true;
    if (name == "rmdir" || name == "truncate" || name == "dd" || is_disk_tool(name, run.words)) return true;
    if (name == "find" && read_find(reading, i).deletes) return true;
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
