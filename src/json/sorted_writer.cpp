// The sorted writer: a large text (a whole chat) rewritten in the form dump(parse(text)) gives,
// without the value. An object's members are found first (their keys read, their values skipped),
// sorted, and then written one after the other from where they stand in the text; arrays and
// texts stream straight through. Every check of the parser is made on the way, so what it refuses
// is refused here too; the parser then names the fault.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "json/sorted_writer.hpp"

#include "json/json.hpp"
#include "json/text_detail.hpp"
#include "util/utf8.hpp"

namespace velk::json {
namespace {

constexpr std::size_t kFlushAt = 64 * 1024;

struct Fault {};           // the text does not read as JSON
struct OutputRefused {};   // the receiver of the output answered false

bool is_ws(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool ends_scalar(char c) { return is_ws(c) || c == ',' || c == ']' || c == '}'; }

class SortedWriter {
 public:
  SortedWriter(std::string_view text, const std::function<bool(std::string_view)>* out)
      : s_(text.data()), u_(reinterpret_cast<const unsigned char*>(text.data())), n_(text.size()), out_(out) {}

  void run() {
    value(0);
    skip_ws();
    if (i_ < n_) throw Fault{};
    flush();
  }

  // The span of the top-level member `key`; none when the text stops reading as an object first.
  std::optional<std::pair<std::size_t, std::size_t>> find_member(std::string_view key) {
    skip_ws();
    if (i_ >= n_ || s_[i_] != '{') return std::nullopt;
    ++i_;
    skip_ws();
    while (i_ < n_ && s_[i_] == '"') {
      ++i_;
      std::string name;
      read_key(name);
      skip_ws();
      if (i_ >= n_ || s_[i_] != ':') return std::nullopt;
      ++i_;
      skip_ws();
      const std::size_t begin = i_;
      skip_value(1);
      if (name == key) return std::make_pair(begin, i_);
      skip_ws();
      if (i_ >= n_ || s_[i_] != ',') return std::nullopt;
      ++i_;
      skip_ws();
    }
    return std::nullopt;
  }

 private:
  const char* s_;
  const unsigned char* u_;
  std::size_t n_;
  std::size_t i_ = 0;
  const std::function<bool(std::string_view)>* out_;
  std::string buf_;

  // ---- output ----

  void flush() {
    if (buf_.empty()) return;
    if (out_ != nullptr && !(*out_)(buf_)) throw OutputRefused{};
    buf_.clear();
  }
  void fill_check() {
    if (buf_.size() >= kFlushAt) flush();
  }
  void put(char c) {
    buf_.push_back(c);
    fill_check();
  }
  void put(std::string_view t) {
    if (t.size() >= kFlushAt) {
      // A long run goes out as it stands in the text: no copy of it is made.
      flush();
      if (out_ != nullptr && !(*out_)(t)) throw OutputRefused{};
      return;
    }
    buf_.append(t);
    fill_check();
  }
  void put_escaped(std::string_view decoded) {
    detail::write_escaped(buf_, decoded);
    fill_check();
  }

  // ---- reading ----

  void skip_ws() {
    while (i_ < n_ && is_ws(s_[i_])) ++i_;
  }
  void need() {
    if (i_ >= n_) throw Fault{};
  }

  // `depth`: the arrays and objects the value sits in.
  void value(int depth) {
    skip_ws();
    need();
    switch (s_[i_]) {
      case 'n': return literal("null");
      case 't': return literal("true");
      case 'f': return literal("false");
      case '"':
        ++i_;
        return text();
      case '[':
        enter(depth);
        return array(depth + 1);
      case '{':
        enter(depth);
        return object(depth + 1);
      default:
        if (s_[i_] == '-' || is_digit(s_[i_])) return number();
        throw Fault{};
    }
  }

  void enter(int depth) {
    if (static_cast<std::size_t>(depth) + 1 >= kMaxDepth) throw Fault{};
    ++i_;
  }

  void literal(std::string_view word) {
    if (n_ - i_ < word.size() || std::string_view(s_ + i_, word.size()) != word) throw Fault{};
    i_ += word.size();
    // The skipping pass took the whole run up to a delimiter: "truer" is no `true`.
    if (i_ < n_ && !ends_scalar(s_[i_])) throw Fault{};
    put(word);
  }

  // A number is written as the parser reads it: its own reading and the writer's form.
  void number() {
    const std::size_t start = i_;
    while (i_ < n_ && !ends_scalar(s_[i_])) ++i_;
    auto read = parse(std::string_view(s_ + start, i_ - start));
    if (!read || !read->is_number()) throw Fault{};
    put(dump(*read));
  }

  std::uint32_t hex4() {
    if (n_ - i_ < 4) throw Fault{};
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      const int h = detail::hex_value(s_[i_ + k]);
      if (h < 0) throw Fault{};
      v = v * 16 + static_cast<std::uint32_t>(h);
    }
    i_ += 4;
    return v;
  }

  // The character of the escape after a backslash, decoded into `out`.
  void escape(std::string& out) {
    need();
    switch (s_[i_++]) {
      case '"': out.push_back('"'); return;
      case '\\': out.push_back('\\'); return;
      case '/': out.push_back('/'); return;
      case 'b': out.push_back('\b'); return;
      case 'f': out.push_back('\f'); return;
      case 'n': out.push_back('\n'); return;
      case 'r': out.push_back('\r'); return;
      case 't': out.push_back('\t'); return;
      case 'u': break;
      default: throw Fault{};
    }
    const std::uint32_t first = hex4();
    if (first >= 0xDC00 && first <= 0xDFFF) throw Fault{};
    if (first < 0xD800 || first > 0xDBFF) return util::append_utf8(out, first);
    if (n_ - i_ < 2 || s_[i_] != '\\' || s_[i_ + 1] != 'u') throw Fault{};
    i_ += 2;
    const std::uint32_t second = hex4();
    if (second < 0xDC00 || second > 0xDFFF) throw Fault{};
    util::append_utf8(out, 0x10000 + ((first - 0xD800) << 10) + (second - 0xDC00));
  }

  // Up to the next quote, backslash or control character; throws on a byte that is not UTF-8.
  std::string_view plain_run() {
    const std::size_t start = i_;
    while (i_ < n_) {
      const unsigned char c = u_[i_];
      if (c == '"' || c == '\\' || c < 0x20) break;
      if (c < 0x80) {
        ++i_;
        continue;
      }
      const std::size_t len = detail::utf8_sequence(u_, n_, i_);
      if (len == 0) throw Fault{};
      i_ += len;
    }
    return {s_ + start, i_ - start};
  }

  // A text value after its opening quote. A plain run holds nothing the writer escapes, so it goes
  // out as it stands; each escape is decoded and written the writer's way.
  void text() {
    put('"');
    for (;;) {
      put(plain_run());
      need();
      const char c = s_[i_++];
      if (c == '"') return put('"');
      if (c != '\\') throw Fault{};
      std::string decoded;
      escape(decoded);
      put_escaped(decoded);
    }
  }

  // A key after its opening quote, decoded.
  void read_key(std::string& out) {
    for (;;) {
      out.append(plain_run());
      need();
      const char c = s_[i_++];
      if (c == '"') return;
      if (c != '\\') throw Fault{};
      escape(out);
    }
  }

  void array(int depth) {
    put('[');
    skip_ws();
    need();
    if (s_[i_] == ']') {
      ++i_;
      return put(']');
    }
    for (;;) {
      value(depth);
      skip_ws();
      need();
      const char c = s_[i_++];
      if (c == ']') return put(']');
      if (c != ',') throw Fault{};
      put(',');
      skip_ws();
      need();
      if (s_[i_] == ']') throw Fault{};  // a trailing comma
    }
  }

  struct Member {
    std::string key;
    std::size_t at = 0;  // where its value starts
  };

  void object(int depth) {
    skip_ws();
    need();
    if (s_[i_] == '}') {
      ++i_;
      return put("{}");
    }
    std::vector<Member> members;
    for (;;) {
      if (s_[i_] != '"') throw Fault{};
      ++i_;
      Member m;
      read_key(m.key);
      skip_ws();
      need();
      if (s_[i_] != ':') throw Fault{};
      ++i_;
      skip_ws();
      m.at = i_;
      members.push_back(std::move(m));
      skip_value(depth);
      skip_ws();
      need();
      const char c = s_[i_++];
      if (c == '}') break;
      if (c != ',') throw Fault{};
      skip_ws();
      need();
      if (s_[i_] == '}') throw Fault{};  // a trailing comma
    }
    const std::size_t after = i_;
    std::sort(members.begin(), members.end(), [](const Member& a, const Member& b) { return a.key < b.key; });
    for (std::size_t k = 1; k < members.size(); ++k)
      if (members[k].key == members[k - 1].key) throw Fault{};  // a duplicate key
    put('{');
    for (std::size_t k = 0; k < members.size(); ++k) {
      if (k > 0) put(',');
      put('"');
      put_escaped(members[k].key);
      put("\":");
      i_ = members[k].at;
      value(depth);
    }
    put('}');
    i_ = after;
  }

  // Past one value, checking only its nesting; the value itself is read when it is written.
  void skip_value(int depth) {
    skip_ws();
    need();
    const char first = s_[i_];
    if (first == '"') {
      ++i_;
      return skip_text();
    }
    if (first != '{' && first != '[') {
      const std::size_t start = i_;
      while (i_ < n_ && !ends_scalar(s_[i_])) ++i_;
      if (i_ == start) throw Fault{};
      return;
    }
    std::size_t level = 0;
    do {
      need();
      const char c = s_[i_++];
      if (c == '"') {
        skip_text();
      } else if (c == '{' || c == '[') {
        if (static_cast<std::size_t>(depth) + ++level >= kMaxDepth) throw Fault{};
      } else if (c == '}' || c == ']') {
        --level;
      }
    } while (level > 0);
  }

  void skip_text() {
    while (i_ < n_) {
      const char c = s_[i_++];
      if (c == '"') return;
      if (c == '\\') ++i_;
    }
    throw Fault{};
  }
};

}  // namespace

std::expected<void, std::string> write_sorted(std::string_view text, const std::function<bool(std::string_view)>& out) {
  try {
    SortedWriter(text, &out).run();
    return {};
  } catch (const OutputRefused&) {
    return std::unexpected(std::string("the output could not be written"));
  } catch (const Fault&) {
  }
  // The parser names the fault, with its position.
  auto read = parse(text);
  if (!read) return std::unexpected(std::move(read.error()));
  return std::unexpected(std::string("the text could not be rewritten"));
}

std::expected<void, std::string> check_text(std::string_view text) {
  return write_sorted(text, [](std::string_view) { return true; });
}

std::optional<std::pair<std::size_t, std::size_t>> top_level_member(std::string_view text, std::string_view key) {
  try {
    return SortedWriter(text, nullptr).find_member(key);
  } catch (const Fault&) {
    return std::nullopt;
  }
}

}  // namespace velk::json
