// The languages of sed and awk, read as far as the reader must: whether a script runs a command,
// writes a file or reads one of its own choosing, and where sed edits in place.
#include <algorithm>
#include <string>
#include <vector>

#include "shell_read/programs.hpp"

namespace velk::shell_read {

namespace {

class SedScript {
 public:
  explicit SedScript(std::string_view s) : s_(s) {}

  std::vector<std::string> reads;  // the files r and R read

  // True when a command runs or writes, or something is not a command the reader knows.
  bool acts() {
    for (;;) {
      skip(" \t\n;");
      if (at_end()) return false;
      if (!address()) return true;
      skip(" \t");
      if (at_end()) return true;  // an address without its command
      const char c = s_[i_++];
      switch (c) {
        case '{':
        case '}':
          continue;
        case '#':
          to_line_end();
          continue;
        case 'e':
        case 'w':
        case 'W':
          return true;
        case 'r':
        case 'R': {
          skip(" \t");
          const std::size_t from = i_;
          to_line_end();
          reads.emplace_back(s_.substr(from, i_ - from));
          continue;
        }
        case 'a':
        case 'i':
        case 'c':
          text();
          continue;
        case ':':
        case 'b':
        case 't':
        case 'T':
          // A label ends at ";" or a line feed: what follows a ";" runs.
          while (!at_end() && s_[i_] != ';' && s_[i_] != '\n') ++i_;
          continue;
        case 's':
          if (!substitution()) return true;
          continue;
        case 'y': {
          if (at_end()) return true;
          const char d = s_[i_++];
          if (!plain(d) || !plain(d)) return true;
          break;
        }
        case 'q':
        case 'Q':
        case 'l':
        case 'L':
          skip(" \t");
          while (!at_end() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
          break;
        case 'v':
          while (!at_end() && s_[i_] != ';' && s_[i_] != '\n' && s_[i_] != '}') ++i_;
          break;
        case '=':
        case 'd':
        case 'D':
        case 'g':
        case 'G':
        case 'h':
        case 'H':
        case 'n':
        case 'N':
        case 'p':
        case 'P':
        case 'x':
        case 'z':
        case 'F':
          break;
        default:
          return true;
      }
      if (!command_end()) return true;
    }
  }

 private:
  bool at_end() const { return i_ >= s_.size(); }
  void skip(std::string_view chars) {
    while (!at_end() && chars.find(s_[i_]) != std::string_view::npos) ++i_;
  }
  void to_line_end() {
    while (!at_end() && s_[i_] != '\n') ++i_;
  }
  // After a command: blanks, then ";", a line feed, "}", a comment or the end.
  bool command_end() {
    skip(" \t");
    return at_end() || s_[i_] == ';' || s_[i_] == '\n' || s_[i_] == '}' || s_[i_] == '#';
  }
  // a, i, c: "a text" or "a\" and lines that end in "\": the text runs to an unescaped line feed.
  void text() {
    while (!at_end()) {
      if (s_[i_] == '\\') {
        i_ += 2;
        continue;
      }
      if (s_[i_] == '\n') return;
      ++i_;
    }
  }
  // A regular expression up to the delimiter `d`; a bracket expression may hold it unescaped.
  bool regex(char d) {
    while (!at_end()) {
      const char c = s_[i_];
      if (c == '\\') {
        i_ += 2;
      } else if (c == '[') {
        ++i_;
        if (!at_end() && s_[i_] == '^') ++i_;
        if (!at_end() && s_[i_] == ']') ++i_;
        while (!at_end() && s_[i_] != ']') {
          if (s_[i_] == '[' && i_ + 1 < s_.size() &&
              std::string_view(":.=").find(s_[i_ + 1]) != std::string_view::npos) {
            const char kind = s_[i_ + 1];
            i_ += 2;
            while (i_ + 1 < s_.size() && !(s_[i_] == kind && s_[i_ + 1] == ']')) ++i_;
            i_ += 2;
            continue;
          }
          ++i_;
        }
        ++i_;
      } else if (c == d) {
        ++i_;
        return true;
      } else {
        ++i_;
      }
    }
    return false;
  }
  // A replacement or y's text up to the delimiter: only "\" escapes it.
  bool plain(char d) {
    while (!at_end()) {
      if (s_[i_] == '\\') {
        i_ += 2;
        continue;
      }
      if (s_[i_++] == d) return true;
    }
    return false;
  }
  // Addresses: none, one or two ("N", "$", "/re/", "\cREc", "first~step", "addr,+N", "addr,~N"),
  // each regular expression with its I and M flags, then any "!".
  bool address() {
    for (int k = 0; k < 2; ++k) {
      if (at_end()) return true;
      const char c = s_[i_];
      if (c >= '0' && c <= '9') {
        while (!at_end() && ((s_[i_] >= '0' && s_[i_] <= '9') || s_[i_] == '~')) ++i_;
      } else if (c == '$') {
        ++i_;
      } else if (k == 1 && (c == '+' || c == '~')) {
        ++i_;
        while (!at_end() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
      } else if (c == '/' || c == '\\') {
        char d = '/';
        if (c == '\\') {
          if (i_ + 1 >= s_.size()) return false;
          d = s_[i_ + 1];
          ++i_;
        }
        ++i_;
        if (!regex(d)) return false;
        while (!at_end() && (s_[i_] == 'I' || s_[i_] == 'M')) ++i_;
      } else if (k == 1) {
        return false;  // "," without a second address
      } else {
        break;
      }
      skip(" \t");
      if (k == 0 && !at_end() && s_[i_] == ',') {
        ++i_;
        skip(" \t");
        continue;
      }
      break;
    }
    skip(" \t");
    while (!at_end() && s_[i_] == '!') {
      ++i_;
      skip(" \t");
    }
    return true;
  }
  // s/re/replacement/flags: the e and w flags act; a flag the reader does not know acts too.
  bool substitution() {
    if (at_end()) return false;
    const char d = s_[i_++];
    if (d == '\n' || d == '\\') return false;
    if (!regex(d) || !plain(d)) return false;
    while (!at_end() && s_[i_] != ';' && s_[i_] != '\n' && s_[i_] != '}') {
      const char f = s_[i_];
      if (f == 'e' || f == 'w') return false;
      if (f == ' ' || f == '\t') {
        skip(" \t");
        continue;
      }
      if (std::string_view("gpiImM0123456789").find(f) == std::string_view::npos) return false;
      ++i_;
    }
    return true;
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

}  // namespace

bool sed_script_acts(std::string_view script) { return SedScript(script).acts(); }

namespace {

bool sed_script_acts(std::string_view script, std::vector<std::string>& reads) {
  SedScript s(script);
  const bool acts = s.acts();
  reads.insert(reads.end(), s.reads.begin(), s.reads.end());
  return acts;
}

}  // namespace

SedCall read_sed(const std::vector<Word>& w) {
  SedCall out;
  bool script_given = false, options_done = false;
  auto script = [&](const Word& word, std::string_view text) {
    script_given = true;
    if (!word.literal()) out.understood = false;
    if (sed_script_acts(text, out.reads)) out.acts = true;
  };
  for (std::size_t i = 1; i < w.size(); ++i) {
    const Word& word = w[i];
    const std::string& t = word.text;
    if (options_done || t.size() < 2 || t[0] != '-') {
      if (!script_given && !options_done && t == "-") {
        out.files.push_back(i);
        continue;
      }
      if (!script_given)
        script(word, t);
      else
        out.files.push_back(i);
      continue;
    }
    if (!word.literal()) {
      out.understood = false;
      continue;
    }
    if (t == "--") {
      options_done = true;
      continue;
    }
    if (t.starts_with("--")) {
      const std::size_t eq = t.find('=');
      const std::string n = t.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
      if (n == "expression") {
        if (eq != std::string::npos)
          script(word, std::string_view(t).substr(eq + 1));
        else if (i + 1 < w.size()) {
          ++i;
          script(w[i], w[i].text);
        }
      } else if (n == "file") {
        out.acts = true;  // a script the reader cannot see
        script_given = true;
        if (eq == std::string::npos) ++i;
      } else if (n == "in-place") {
        out.in_place = true;
        if (eq != std::string::npos) out.backup = t.substr(eq + 1);
      } else if (n == "line-length") {
        if (eq == std::string::npos) ++i;
      } else if (!in_list("quiet,silent,regexp-extended,separate,unbuffered,null-data,zero-"
                          "terminated,posix,debug,sandbox,follow-symlinks,binary,help,version",
                          n) ||
                 eq != std::string::npos) {
        out.understood = false;
      }
      continue;
    }
    for (std::size_t k = 1; k < t.size(); ++k) {
      const char c = t[k];
      if (std::string_view("nrEsuzb").find(c) != std::string_view::npos) continue;
      if (c == 'i') {  // the rest of the word is the backup suffix
        out.in_place = true;
        out.backup = t.substr(k + 1);
        break;
      }
      if (c == 'e' || c == 'f' || c == 'l') {
        const bool attached = k + 1 < t.size();
        if (!attached && i + 1 >= w.size()) break;
        const Word value = attached ? word_tail(word, k + 1) : w[++i];
        if (c == 'e') script(value, value.text);
        if (c == 'f') {
          out.acts = true;
          script_given = true;
        }
        break;
      }
      out.understood = false;
      break;
    }
  }
  return out;
}

AwkCall read_awk(const std::vector<Word>& w) {
  AwkCall out;
  bool program_given = false;
  for (std::size_t i = 1; i < w.size(); ++i) {
    const Word& word = w[i];
    const std::string& t = word.text;
    if (program_given) {
      out.files.push_back(i);
      continue;
    }
    if (t == "--") {
      if (i + 1 < w.size()) {
        ++i;
        program_given = true;
        if (!w[i].literal() || awk_program_acts(w[i].text)) out.acts = true;
      }
      continue;
    }
    if (t.size() < 2 || t[0] != '-') {
      program_given = true;
      if (!word.literal() || awk_program_acts(t)) out.acts = true;
      continue;
    }
    // -v name=value and -F separator, attached or not; anything else (-f, -e, -i, -l, -E, the
    // long options) hands awk code or a file the reader does not follow.
    if (t == "-v" || t == "-F") {
      ++i;
      continue;
    }
    if ((t.starts_with("-v") || t.starts_with("-F")) && t.size() > 2) continue;
    out.understood = false;
    out.acts = true;
  }
  return out;
}

bool awk_program_acts(std::string_view p) {
  for (std::string_view mark : {"system", "getline", "|", ">", "close", "fflush", "@"})
    if (p.find(mark) != std::string_view::npos) return true;
  return false;
}

}  // namespace velk::shell_read
