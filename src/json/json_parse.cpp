// Reading JSON text into the strict tree: the parser, its positions and the depth check.
#include "json/json.hpp"
#include "json/text_detail.hpp"
#include "util/utf8.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <unordered_set>

namespace velk::json {

namespace detail {

// ---- positions ----------------------------------------------------------------------------

// Line and column of a byte index the way serde_json counts them: lines from 1, the column is
// the number of bytes of the line before the index.
std::string position_text(std::string_view text, std::size_t index) {
  index = std::min(index, text.size());
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t k = 0; k < index; ++k) {
    if (text[k] == '\n') {
      ++line;
      line_start = k + 1;
    }
  }
  return fmt::format(" at line {} column {}", line, index - line_start);
}

namespace {

// ---- parser -------------------------------------------------------------------------------

struct SyntaxError {
  // For a bad byte this is one past it, so position_text, which counts the bytes before the index,
  // yields a column that starts from 1.
  std::size_t at;
  std::string message;
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// The text helpers the sorted writer shares (text_detail.hpp).
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Length of the well-formed UTF-8 sequence starting at s[i] (a byte >= 0x80), or 0.
std::size_t utf8_sequence(const unsigned char* s, std::size_t n, std::size_t i) {
  const unsigned char c = s[i];
  // The bound is tested before the byte is read, so a sequence cut off by the end of the text
  // gives 0 instead of reading past it.
  auto cont = [&](std::size_t k) { return i + k < n && (s[i + k] & 0xC0) == 0x80; };
  // Lead bytes 0xC0 and 0xC1 could only start overlong forms, so the range begins at 0xC2; stray
  // continuation bytes 0x80 to 0xBF match no range and fall through to 0.
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    const unsigned char c1 = s[i + 1];
    if (c == 0xE0 && c1 < 0xA0) return 0;  // overlong
    if (c == 0xED && c1 > 0x9F) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    const unsigned char c1 = s[i + 1];
    if (c == 0xF0 && c1 < 0x90) return 0;  // overlong
    if (c == 0xF4 && c1 > 0x8F) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

namespace {


// Recursive descent over borrowed text. The cursor only moves forward and errors leave by
// throwing, so one instance serves for one run, and the text must outlive it.
class Parser {
 public:
  Parser(std::string_view text, bool keep_duplicates)
      : s_(text.data()),
        u_(reinterpret_cast<const unsigned char*>(text.data())),
        n_(text.size()),
        keep_duplicates_(keep_duplicates) {}

  // Accepts one value with whitespace around it. For "1 2" the value ends after the 1, skip_ws
  // moves to index 2, and the leftover byte is reported at column 3.
  Node run() {
    Node root;
    value(root);
    skip_ws();
    if (i_ < n_) fail(peek_index(), "trailing characters");
    return root;
  }

 private:
  const char* s_;
  // The same bytes as s_, read as unsigned, so the tests against 0x20 and 0x80 in string() do not
  // depend on whether char is signed.
  const unsigned char* u_;
  std::size_t n_;
  std::size_t i_ = 0;
  // Containers open at this moment. It is not restored when an error is thrown, which is fine
  // because the parser is not used after that.
  std::size_t depth_ = 0;
  // When false, a repeated key is an error; when true, both members stay in the tree and the
  // object notes where the first repetition was.
  bool keep_duplicates_ = false;

  [[noreturn]] void fail(std::size_t at, std::string message) { throw SyntaxError{at, std::move(message)}; }
  // Index of the byte about to be read, counted the way serde reports a peeked byte.
  std::size_t peek_index() const { return std::min(n_, i_ + 1); }

  void skip_ws() {
    while (i_ < n_) {
      const char c = s_[i_];
      if (c == ' ' || c == '\n' || c == '\t' || c == '\r')
        ++i_;
      else
        break;
    }
  }

  // Expects a fresh node, since strings, items and members are appended to what is there. On
  // success begin and end enclose the value's own bytes without the whitespace around it.
  void value(Node& out) {
    skip_ws();
    if (i_ >= n_) fail(peek_index(), "EOF while parsing a value");
    out.begin = i_;
    switch (s_[i_]) {
      case 'n':
        // The first letter is consumed here and ident checks the rest. What follows the literal is
        // left to the caller, so "[nullx]" fails in array() as a missing comma or bracket.
        ++i_;
        ident("ull");
        out.kind = Node::Kind::null;
        break;
      case 't':
        ++i_;
        ident("rue");
        out.kind = Node::Kind::boolean;
        out.b = true;
        break;
      case 'f':
        ++i_;
        ident("alse");
        out.kind = Node::Kind::boolean;
        out.b = false;
        break;
      case '"':
        ++i_;
        out.kind = Node::Kind::string;
        string(out.s);
        break;
      case '[':
        // The check comes before the recursive call, so it bounds the stack used by hostile or
        // accidental nesting. With 128 opening brackets the last one stands at index 127 and is
        // reported at column 128.
        if (++depth_ >= kMaxDepth) fail(peek_index(), "recursion limit exceeded");
        ++i_;
        out.kind = Node::Kind::array;
        array(out);
        // Lowered once the container has closed, so siblings do not add up; only nesting counts.
        --depth_;
        break;
      case '{':
        if (++depth_ >= kMaxDepth) fail(peek_index(), "recursion limit exceeded");
        ++i_;
        out.kind = Node::Kind::object;
        object(out);
        --depth_;
        break;
      default:
        if (s_[i_] == '-' || is_digit(s_[i_]))
          number(out);
        else
          fail(peek_index(), "expected value");
    }
    out.end = i_;
  }

  void ident(std::string_view rest) {
    for (char expected : rest) {
      if (i_ >= n_) fail(i_, "EOF while parsing a value");
      // The cursor moves before the comparison, so the position includes the wrong byte: "nulx"
      // fails at column 4, while "nul" runs out at column 3.
      if (s_[i_++] != expected) fail(i_, "expected ident");
    }
  }

  // Checks the JSON grammar by hand and gathers integer digits on the way. Plain integers that fit
  // become uint or sint; a fraction, an exponent, an overflow or "-0" makes the number real,
  // converted again from its text.
  void number(Node& out) {
    const std::size_t start = i_;
    const bool negative = s_[i_] == '-';
    if (negative) ++i_;
    if (i_ >= n_) fail(i_, "EOF while parsing a value");
    const char first = s_[i_++];
    std::uint64_t sig = 0;
    bool overflow = false;
    if (first == '0') {
      // A leading zero must stand alone before any fraction or exponent, so "01" is refused at its
      // second digit.
      if (i_ < n_ && is_digit(s_[i_])) fail(peek_index(), "invalid number");
    } else if (first >= '1' && first <= '9') {
      sig = static_cast<std::uint64_t>(first - '0');
      while (i_ < n_ && is_digit(s_[i_])) {
        const auto d = static_cast<std::uint64_t>(s_[i_] - '0');
        // Detects that sig * 10 + d would pass the 64-bit maximum without computing it. With sig
        // 1844674407370955161 the digit 5 still fits exactly, but for 6 the quotient drops to
        // 1844674407370955160 and overflow is set.
        if (!overflow && sig > (std::numeric_limits<std::uint64_t>::max() - d) / 10) overflow = true;
        // After an overflow the digits are still scanned, so the end of the number is found, but
        // sig no longer has a meaning.
        if (!overflow) sig = sig * 10 + d;
        ++i_;
      }
    } else {
      fail(i_, "invalid number");
    }
    bool real = overflow;
    if (i_ < n_ && s_[i_] == '.') {
      ++i_;
      if (i_ >= n_) fail(peek_index(), "EOF while parsing a value");
      if (!is_digit(s_[i_])) fail(peek_index(), "invalid number");
      while (i_ < n_ && is_digit(s_[i_])) ++i_;
      real = true;
    }
    if (i_ < n_ && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (i_ < n_ && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (i_ >= n_) fail(i_, "EOF while parsing a value");
      if (!is_digit(s_[i_++])) fail(i_, "invalid number");
      while (i_ < n_ && is_digit(s_[i_])) ++i_;
      real = true;
    }
    if (!real) {
      if (!negative) {
        out.kind = Node::Kind::uint;
        out.u = sig;
        return;
      }
      // "-0" is the float -0.0; integers below i64's range continue as floats.
      if (sig != 0 && sig <= (std::uint64_t{1} << 63)) {
        out.kind = Node::Kind::sint;
        // Negating in unsigned arithmetic wraps by definition, so a magnitude of 2^63 becomes the
        // smallest int64 value without a signed overflow.
        out.i = static_cast<std::int64_t>(0 - sig);
        return;
      }
    }
    out.kind = Node::Kind::real;
    out.d = parse_double(start, i_);
  }

  // Converts a span whose syntax number() has already checked. from_chars reports too large and
  // too small alike as out of range, so the second half works out from the digits which of the two
  // it was.
  double parse_double(std::size_t start, std::size_t end) {
    double v = 0;
    auto [ptr, ec] = std::from_chars(s_ + start, s_ + end, v);
    if (ec == std::errc() && ptr == s_ + end) return v;
    if (ec != std::errc::result_out_of_range) fail(end, "invalid number");
    // Out of range: too large is an error, too small rounds to zero.
    std::size_t k = start;
    const bool negative = s_[k] == '-';
    if (negative) ++k;
    long long magnitude = 0;  // position of the first significant digit relative to the point
    bool seen_nonzero = false;
    long long int_digits = 0;
    long long leading_frac_zeros = 0;
    while (k < end && is_digit(s_[k])) {
      if (s_[k] != '0' || seen_nonzero) {
        seen_nonzero = true;
        ++int_digits;
      }
      ++k;
    }
    if (k < end && s_[k] == '.') {
      ++k;
      while (k < end && is_digit(s_[k])) {
        if (!seen_nonzero) {
          if (s_[k] == '0')
            ++leading_frac_zeros;
          else
            seen_nonzero = true;
        }
        ++k;
      }
    }
    long long exponent = 0;
    if (k < end && (s_[k] == 'e' || s_[k] == 'E')) {
      ++k;
      bool neg_exp = false;
      // Reading s_[k] needs no bound check because number() has made sure that a digit follows the
      // exponent sign.
      if (s_[k] == '+' || s_[k] == '-') neg_exp = s_[k++] == '-';
      while (k < end) {
        // Growth stops at nine digits, so an endless exponent cannot overflow the counter and is
        // still far outside the range of a double.
        if (exponent < 100000000) exponent = exponent * 10 + (s_[k] - '0');
        ++k;
      }
      if (neg_exp) exponent = -exponent;
    }
    // Combines the decimal place of the first nonzero digit with the exponent. "1e400" gives 1 +
    // 400 = 401 and is refused; "1e-400" gives 1 - 400 = -399 and becomes zero.
    magnitude = (int_digits > 0 ? int_digits : -leading_frac_zeros) + exponent;
    if (seen_nonzero && magnitude > 0) fail(end, "number out of range");
    return negative ? -0.0 : 0.0;
  }

  // Starts just after the opening quote and ends just after the closing one. Plain runs are copied
  // in one append and only escapes are handled byte by byte; object keys pass through here too.
  void string(std::string& out) {
    std::size_t start = i_;
    bool bad_utf8 = false;
    for (;;) {
      while (i_ < n_) {
        const unsigned char c = u_[i_];
        if (c == '"' || c == '\\' || c < 0x20) break;
        if (c < 0x80) {
          ++i_;
        } else {
          const std::size_t len = utf8_sequence(u_, n_, i_);
          if (len == 0) {
            // Only remembered, not raised: the scan goes on to the closing quote, so a control
            // character or bad escape later in the string is reported first.
            bad_utf8 = true;
            ++i_;
          } else {
            i_ += len;
          }
        }
      }
      out.append(s_ + start, i_ - start);
      if (i_ >= n_) fail(n_, "EOF while parsing a string");
      const char c = s_[i_++];
      if (c == '"') {
        if (bad_utf8) fail(i_, "invalid unicode code point");
        return;
      }
      // The scan stops only at a quote, a backslash or a byte below 0x20, so this byte is a
      // control character. A raw newline is already consumed, which puts the error at column 0 of
      // the next line.
      if (c != '\\') fail(i_, "control character (\\u0000-\\u001F) found while parsing a string");
      if (i_ >= n_) fail(n_, "EOF while parsing a string");
      switch (s_[i_++]) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': unicode_escape(out); break;
        default: fail(i_, "invalid escape");
      }
      // The next run begins after the escape, so its source characters are not copied along with
      // the decoded byte.
      start = i_;
    }
  }

  std::uint32_t hex4() {
    // i_ never exceeds n_, so the unsigned subtraction cannot wrap.
    if (n_ - i_ < 4) fail(n_, "EOF while parsing a string");
    std::uint32_t v = 0;
    bool ok = true;
    for (int k = 0; k < 4; ++k) {
      const int h = hex_value(s_[i_ + k]);
      if (h < 0) ok = false;
      v = v * 16 + static_cast<std::uint32_t>(h < 0 ? 0 : h);
    }
    i_ += 4;
    if (!ok) fail(i_, "invalid escape");
    return v;
  }

  void unicode_escape(std::string& out) {
    const std::uint32_t first = hex4();
    if (first >= 0xDC00 && first <= 0xDFFF) fail(i_, "lone leading surrogate in hex escape");
    if (first < 0xD800 || first > 0xDBFF) {
      util::append_utf8(out, first);
      return;
    }
    if (i_ >= n_) fail(n_, "EOF while parsing a string");
    if (s_[i_++] != '\\') fail(i_, "unexpected end of hex escape");
    if (i_ >= n_) fail(n_, "EOF while parsing a string");
    if (s_[i_++] != 'u') fail(i_, "unexpected end of hex escape");
    const std::uint32_t second = hex4();
    if (second < 0xDC00 || second > 0xDFFF) fail(i_, "lone leading surrogate in hex escape");
    util::append_utf8(out, 0x10000 + ((first - 0xD800) << 10) + (second - 0xDC00));
  }

  void array(Node& out) {
    skip_ws();
    if (i_ >= n_) fail(n_, "EOF while parsing a list");
    if (s_[i_] == ']') {
      ++i_;
      return;
    }
    for (;;) {
      out.items.emplace_back();
      // The element is filled in place. The reference stays valid because the nested call appends
      // to the child's containers, not to this one.
      value(out.items.back());
      skip_ws();
      if (i_ >= n_) fail(n_, "EOF while parsing a list");
      const char c = s_[i_];
      if (c == ']') {
        ++i_;
        return;
      }
      if (c != ',') fail(peek_index(), "expected `,` or `]`");
      ++i_;
      skip_ws();
      if (i_ >= n_) fail(n_, "EOF while parsing a value");
      // Checked here so that "[1,]" is called a trailing comma; value() would report the bracket
      // as "expected value".
      if (s_[i_] == ']') fail(peek_index(), "trailing comma");
    }
  }

  void object(Node& out) {
    skip_ws();
    if (i_ >= n_) fail(n_, "EOF while parsing an object");
    if (s_[i_] == '}') {
      ++i_;
      return;
    }
    std::unordered_set<std::string> seen;  // filled once the object grows large
    for (;;) {
      // Reading s_[i_] relies on the end checks made before the loop and after each comma.
      if (s_[i_] != '"') fail(peek_index(), "key must be a string");
      ++i_;
      std::string key;
      string(key);
      skip_ws();
      if (is_duplicate(out, seen, key)) {
        if (!keep_duplicates_) fail(i_, fmt::format("duplicate field `{}`", key));
        // Zero can mean "none" because a key always follows at least an opening brace. Later
        // repetitions in the same object leave the first position in place.
        if (out.duplicate_at == 0) out.duplicate_at = i_;
      }
      if (i_ >= n_) fail(n_, "EOF while parsing an object");
      if (s_[i_] != ':') fail(peek_index(), "expected `:`");
      ++i_;
      out.members.push_back(Member{std::move(key), Node{}});
      value(out.members.back().value);
      skip_ws();
      if (i_ >= n_) fail(n_, "EOF while parsing an object");
      const char c = s_[i_];
      if (c == '}') {
        ++i_;
        return;
      }
      if (c != ',') fail(peek_index(), "expected `,` or `}`");
      ++i_;
      skip_ws();
      if (i_ >= n_) fail(n_, "EOF while parsing a value");
      if (s_[i_] == '}') fail(peek_index(), "trailing comma");
    }
  }

  // Small objects compare keys directly; larger ones keep a set of the keys seen so far.
  static bool is_duplicate(const Node& obj, std::unordered_set<std::string>& seen, const std::string& key) {
    // Must be called once for each key and before its member is added: from 16 members on, the
    // call also records the key.
    constexpr std::size_t kLinear = 16;
    const auto& ms = obj.members;
    if (ms.size() < kLinear) {
      for (const Member& m : ms)
        if (m.key == key) return true;
      return false;
    }
    // Seeds the set with the first 16 keys when the seventeenth arrives; after that each call
    // inserts its own key, which keeps the set in step with the members.
    if (seen.empty())
      for (const Member& m : ms) seen.insert(m.key);
    return !seen.insert(key).second;
  }
};

}  // namespace

// Turns the parser's exception into an error value. Line and column are worked out only on
// failure, by scanning the text from the start; other exceptions, such as a failed allocation,
// pass through.
std::expected<Node, std::string> parse_tree(std::string_view text, bool keep_duplicates) {
  try {
    return Parser(text, keep_duplicates).run();
  } catch (const SyntaxError& e) {
    return std::unexpected(e.message + position_text(text, e.at));
  }
}

}  // namespace detail

// A loop without recursion that does not validate the text: bracket kinds are not matched and
// unbalanced input can pass. The limit is exclusive, so "[[[]]]" is within 4 and "[[[[]]]]" is
// not.
bool within_depth(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // Stray closers are ignored at depth 0, since lowering the unsigned counter there would wrap
      // it to a huge value and make the next check meaningless.
      if (++depth >= limit) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

}  // namespace velk::json
