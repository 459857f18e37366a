#include "json/json.hpp"
#include "json/text_detail.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <unordered_set>

namespace velk::json {

namespace detail {

namespace {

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

// ---- parser -------------------------------------------------------------------------------

struct SyntaxError {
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

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Length of the well-formed UTF-8 sequence starting at s[i] (a byte >= 0x80), or 0.
std::size_t utf8_sequence(const unsigned char* s, std::size_t n, std::size_t i) {
  const unsigned char c = s[i];
  auto cont = [&](std::size_t k) { return i + k < n && (s[i + k] & 0xC0) == 0x80; };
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

class Parser {
 public:
  Parser(std::string_view text, bool keep_duplicates)
      : s_(text.data()),
        u_(reinterpret_cast<const unsigned char*>(text.data())),
        n_(text.size()),
        keep_duplicates_(keep_duplicates) {}

  Node run() {
    Node root;
    value(root);
    skip_ws();
    if (i_ < n_) fail(peek_index(), "trailing characters");
    return root;
  }

 private:
  const char* s_;
  const unsigned char* u_;
  std::size_t n_;
  std::size_t i_ = 0;
  std::size_t depth_ = 0;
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

  void value(Node& out) {
    skip_ws();
    if (i_ >= n_) fail(peek_index(), "EOF while parsing a value");
    out.begin = i_;
    switch (s_[i_]) {
      case 'n':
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
        if (++depth_ >= kMaxDepth) fail(peek_index(), "recursion limit exceeded");
        ++i_;
        out.kind = Node::Kind::array;
        array(out);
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
      if (s_[i_++] != expected) fail(i_, "expected ident");
    }
  }

  void number(Node& out) {
    const std::size_t start = i_;
    const bool negative = s_[i_] == '-';
    if (negative) ++i_;
    if (i_ >= n_) fail(i_, "EOF while parsing a value");
    const char first = s_[i_++];
    std::uint64_t sig = 0;
    bool overflow = false;
    if (first == '0') {
      if (i_ < n_ && is_digit(s_[i_])) fail(peek_index(), "invalid number");
    } else if (first >= '1' && first <= '9') {
      sig = static_cast<std::uint64_t>(first - '0');
      while (i_ < n_ && is_digit(s_[i_])) {
        const auto d = static_cast<std::uint64_t>(s_[i_] - '0');
        if (!overflow && sig > (std::numeric_limits<std::uint64_t>::max() - d) / 10) overflow = true;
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
        out.i = static_cast<std::int64_t>(0 - sig);
        return;
      }
    }
    out.kind = Node::Kind::real;
    out.d = parse_double(start, i_);
  }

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
      if (s_[k] == '+' || s_[k] == '-') neg_exp = s_[k++] == '-';
      while (k < end) {
        if (exponent < 100000000) exponent = exponent * 10 + (s_[k] - '0');
        ++k;
      }
      if (neg_exp) exponent = -exponent;
    }
    magnitude = (int_digits > 0 ? int_digits : -leading_frac_zeros) + exponent;
    if (seen_nonzero && magnitude > 0) fail(end, "number out of range");
    return negative ? -0.0 : 0.0;
  }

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
      start = i_;
    }
  }

  std::uint32_t hex4() {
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
      append_utf8(out, first);
      return;
    }
    if (i_ >= n_) fail(n_, "EOF while parsing a string");
    if (s_[i_++] != '\\') fail(i_, "unexpected end of hex escape");
    if (i_ >= n_) fail(n_, "EOF while parsing a string");
    if (s_[i_++] != 'u') fail(i_, "unexpected end of hex escape");
    const std::uint32_t second = hex4();
    if (second < 0xDC00 || second > 0xDFFF) fail(i_, "lone leading surrogate in hex escape");
    append_utf8(out, 0x10000 + ((first - 0xD800) << 10) + (second - 0xDC00));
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
      if (s_[i_] != '"') fail(peek_index(), "key must be a string");
      ++i_;
      std::string key;
      string(key);
      skip_ws();
      if (is_duplicate(out, seen, key)) {
        if (!keep_duplicates_) fail(i_, fmt::format("duplicate field `{}`", key));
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
    constexpr std::size_t kLinear = 16;
    const auto& ms = obj.members;
    if (ms.size() < kLinear) {
      for (const Member& m : ms)
        if (m.key == key) return true;
      return false;
    }
    if (seen.empty())
      for (const Member& m : ms) seen.insert(m.key);
    return !seen.insert(key).second;
  }
};

// ---- describing values --------------------------------------------------------------------

// Splits the shortest round-trip form of |v| into digits and a decimal exponent, so that
// |v| = 0.d1d2d3… × 10^kk.
void shortest_digits(double v, std::string& digits, int& kk) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  std::string_view text(buf, static_cast<std::size_t>(r.ptr - buf));
  const auto e = text.find('e');
  digits.clear();
  for (char c : text.substr(0, e))
    if (c != '.') digits.push_back(c);
  int exp10 = 0;
  std::string_view ex = text.substr(e + 1);
  if (!ex.empty() && ex[0] == '+') ex.remove_prefix(1);
  std::from_chars(ex.data(), ex.data() + ex.size(), exp10);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  kk = exp10 + 1;
}

// A float the way an error message shows it: the same shortest form the writer uses.
std::string display_float(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  return format_float(v);
}


// ---- conversions --------------------------------------------------------------------------

template <class J>
void fill_tree(const J& v, Node& out, std::size_t& counter) {
  out.begin = counter++;
  using V = nlohmann::detail::value_t;
  switch (v.type()) {
    case V::null:
    case V::discarded:
      out.kind = Node::Kind::null;
      break;
    case V::boolean:
      out.kind = Node::Kind::boolean;
      out.b = v.template get<bool>();
      break;
    case V::number_unsigned:
      out.kind = Node::Kind::uint;
      out.u = v.template get<std::uint64_t>();
      break;
    case V::number_integer: {
      const auto x = v.template get<std::int64_t>();
      if (x >= 0) {
        out.kind = Node::Kind::uint;
        out.u = static_cast<std::uint64_t>(x);
      } else {
        out.kind = Node::Kind::sint;
        out.i = x;
      }
      break;
    }
    case V::number_float:
      out.kind = Node::Kind::real;
      out.d = v.template get<double>();
      break;
    case V::string:
      out.kind = Node::Kind::string;
      out.s = v.template get_ref<const std::string&>();
      break;
    case V::binary: {
      out.kind = Node::Kind::array;
      for (auto byte : v.get_binary()) {
        Node b;
        b.kind = Node::Kind::uint;
        b.u = byte;
        b.begin = counter++;
        b.end = counter++;
        out.items.push_back(std::move(b));
      }
      break;
    }
    case V::array:
      out.kind = Node::Kind::array;
      out.items.resize(v.size());
      for (std::size_t k = 0; k < v.size(); ++k) fill_tree(v[k], out.items[k], counter);
      break;
    case V::object:
      out.kind = Node::Kind::object;
      out.members.reserve(v.size());
      for (const auto& [key, value] : v.items()) {
        out.members.push_back(Member{key, Node{}});
        fill_tree(value, out.members.back().value, counter);
      }
      break;
  }
  out.end = counter++;
}

template <class J>
J tree_to(const Node& n) {
  switch (n.kind) {
    case Node::Kind::null: return J(nullptr);
    case Node::Kind::boolean: return J(n.b);
    case Node::Kind::uint: return J(n.u);
    case Node::Kind::sint: return J(n.i);
    case Node::Kind::real: return J(n.d);
    case Node::Kind::string: return J(n.s);
    case Node::Kind::array: {
      J out = J::array();
      auto& arr = out.template get_ref<typename J::array_t&>();
      arr.reserve(n.items.size());
      for (const Node& item : n.items) arr.push_back(tree_to<J>(item));
      return out;
    }
    case Node::Kind::object: {
      J out = J::object();
      auto& obj = out.template get_ref<typename J::object_t&>();
      for (const Member& m : n.members) obj.emplace(m.key, tree_to<J>(m.value));
      return out;
    }
  }
  return J(nullptr);
}

// The same, taking the tree apart as it goes: texts and keys move into the value, and each
// container's nodes are released once converted, so a large document is never held twice.
template <class J>
J take_tree(Node& n) {
  switch (n.kind) {
    case Node::Kind::string: return J(std::move(n.s));
    case Node::Kind::array: {
      J out = J::array();
      auto& arr = out.template get_ref<typename J::array_t&>();
      arr.reserve(n.items.size());
      for (Node& item : n.items) arr.push_back(take_tree<J>(item));
      std::vector<Node>().swap(n.items);
      return out;
    }
    case Node::Kind::object: {
      J out = J::object();
      auto& obj = out.template get_ref<typename J::object_t&>();
      if constexpr (std::is_same_v<J, OrderedJson>) {
        // The parser refused repeated keys: appending skips ordered_map's search for each key,
        // which made a large object quadratic.
        obj.reserve(n.members.size());
        for (Member& m : n.members) obj.Container::emplace_back(std::move(m.key), take_tree<J>(m.value));
      } else {
        for (Member& m : n.members) obj.emplace(std::move(m.key), take_tree<J>(m.value));
      }
      std::vector<Member>().swap(n.members);
      return out;
    }
    default: return tree_to<J>(n);
  }
}

template <class To, class From>
To convert(const From& v) {
  using V = nlohmann::detail::value_t;
  switch (v.type()) {
    case V::array: {
      To out = To::array();
      auto& arr = out.template get_ref<typename To::array_t&>();
      arr.reserve(v.size());
      for (const auto& item : v) arr.push_back(convert<To>(item));
      return out;
    }
    case V::object: {
      To out = To::object();
      auto& obj = out.template get_ref<typename To::object_t&>();
      for (const auto& [key, value] : v.items()) obj.emplace(key, convert<To>(value));
      return out;
    }
    case V::boolean: return To(v.template get<bool>());
    case V::number_integer: return To(v.template get<std::int64_t>());
    case V::number_unsigned: return To(v.template get<std::uint64_t>());
    case V::number_float: return To(v.template get<double>());
    case V::string: return To(v.template get_ref<const std::string&>());
    case V::binary: {
      To out = To::array();
      for (auto byte : v.get_binary()) out.push_back(static_cast<std::uint64_t>(byte));
      return out;
    }
    default: return To(nullptr);
  }
}

// ---- writing ------------------------------------------------------------------------------

}  // namespace

void write_escaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto* u = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = u[i];
    if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      const std::size_t len = utf8_sequence(u, n, i);
      if (len != 0) {
        i += len;
        continue;
      }
    }
    out.append(s.data() + start, i - start);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out += "\xEF\xBF\xBD";  // a byte that is not UTF-8 becomes U+FFFD: the text stays valid
        }
    }
    ++i;
    start = i;
  }
  out.append(s.data() + start, n - start);
}

void write_string(std::string& out, std::string_view s) {
  out.push_back('"');
  write_escaped(out, s);
  out.push_back('"');
}

namespace {

void newline(std::string& out, int depth) {
  out.push_back('\n');
  out.append(static_cast<std::size_t>(depth) * 2, ' ');
}

template <class J>
void write(std::string& out, const J& v, bool pretty, int depth) {
  using V = nlohmann::detail::value_t;
  switch (v.type()) {
    case V::null:
    case V::discarded:
      out += "null";
      break;
    case V::boolean:
      out += v.template get<bool>() ? "true" : "false";
      break;
    case V::number_integer: {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, v.template get<std::int64_t>());
      out.append(buf, r.ptr);
      break;
    }
    case V::number_unsigned: {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, v.template get<std::uint64_t>());
      out.append(buf, r.ptr);
      break;
    }
    case V::number_float: {
      const double d = v.template get<double>();
      if (std::isfinite(d))
        out += format_float(d);
      else
        out += "null";
      break;
    }
    case V::string:
      write_string(out, v.template get_ref<const std::string&>());
      break;
    case V::binary: {
      out.push_back('[');
      bool first = true;
      for (auto byte : v.get_binary()) {
        if (!first) out.push_back(',');
        first = false;
        out += std::to_string(byte);
      }
      out.push_back(']');
      break;
    }
    case V::array: {
      const auto& arr = v.template get_ref<const typename J::array_t&>();
      if (arr.empty()) {
        out += "[]";
        break;
      }
      out.push_back('[');
      bool first = true;
      for (const auto& item : arr) {
        if (!first) out.push_back(',');
        first = false;
        if (pretty) newline(out, depth + 1);
        write(out, item, pretty, depth + 1);
      }
      if (pretty) newline(out, depth);
      out.push_back(']');
      break;
    }
    case V::object: {
      const auto& obj = v.template get_ref<const typename J::object_t&>();
      if (obj.empty()) {
        out += "{}";
        break;
      }
      out.push_back('{');
      bool first = true;
      for (const auto& [key, value] : obj) {
        if (!first) out.push_back(',');
        first = false;
        if (pretty) newline(out, depth + 1);
        write_string(out, key);
        out += pretty ? ": " : ":";
        write(out, value, pretty, depth + 1);
      }
      if (pretty) newline(out, depth);
      out.push_back('}');
      break;
    }
  }
}

template <class J>
std::string dump_any(const J& v, bool pretty) {
  std::string out;
  write(out, v, pretty, 0);
  return out;
}

}  // namespace

// A string the way Rust's Debug shows it: quoted, with quotes, backslashes and controls escaped.
std::string debug_string(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F)
          out += fmt::format("\\u{{{:x}}}", c);
        else
          out.push_back(static_cast<char>(c));
    }
  }
  out += '"';
  return out;
}

std::string duplicate_key(const Node& object) {
  std::unordered_set<std::string_view> seen;
  for (const Member& m : object.members)
    if (!seen.insert(m.key).second) return m.key;
  return {};
}

// The earliest in the text, as the parser would have stopped there.
const Node* find_duplicate(const Node& tree, const std::vector<const Node*>& allowed) {
  const Node* best = nullptr;
  auto consider = [&](const Node* d) {
    if (d && (!best || d->duplicate_at < best->duplicate_at)) best = d;
  };
  if (tree.duplicate_at != 0 && std::find(allowed.begin(), allowed.end(), &tree) == allowed.end()) best = &tree;
  for (const Node& item : tree.items) consider(find_duplicate(item, allowed));
  for (const Member& m : tree.members) consider(find_duplicate(m.value, allowed));
  return best;
}

std::expected<Node, std::string> parse_tree(std::string_view text, bool keep_duplicates) {
  try {
    return Parser(text, keep_duplicates).run();
  } catch (const SyntaxError& e) {
    return std::unexpected(e.message + position_text(text, e.at));
  }
}

Node to_tree(const Json& value) {
  Node n;
  std::size_t counter = 0;
  fill_tree(value, n, counter);
  return n;
}

Node to_tree(const OrderedJson& value) {
  Node n;
  std::size_t counter = 0;
  fill_tree(value, n, counter);
  return n;
}

Json tree_to_json(const Node& node) { return tree_to<Json>(node); }
OrderedJson tree_to_ordered(const Node& node) { return tree_to<OrderedJson>(node); }
OrderedJson to_ordered(const Json& value) { return convert<OrderedJson>(value); }
Json to_free_value(const OrderedJson& value) { return convert<Json>(value); }

std::string describe(const Node& n) {
  switch (n.kind) {
    case Node::Kind::null: return "null";
    case Node::Kind::boolean: return fmt::format("boolean `{}`", n.b ? "true" : "false");
    case Node::Kind::uint: return fmt::format("integer `{}`", n.u);
    case Node::Kind::sint: return fmt::format("integer `{}`", n.i);
    case Node::Kind::real: return fmt::format("floating point `{}`", display_float(n.d));
    case Node::Kind::string: return "string " + debug_string(n.s);
    case Node::Kind::array: return "sequence";
    case Node::Kind::object: return "map";
  }
  return "value";
}

std::string describe(const Json& value) {
  using V = nlohmann::detail::value_t;
  switch (value.type()) {
    case V::boolean: return fmt::format("boolean `{}`", value.get<bool>() ? "true" : "false");
    case V::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
    case V::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case V::number_float: return fmt::format("floating point `{}`", display_float(value.get<double>()));
    case V::string: return "string " + debug_string(value.get_ref<const std::string&>());
    case V::array:
    case V::binary: return "sequence";
    case V::object: return "map";
    default: return "null";
  }
}

std::string invalid_type(const Node& node, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(node), expected);
}

std::string invalid_int_value(const Node& n, const std::string& name) {
  return fmt::format("invalid value: {}, expected {}", describe(n), name);
}

double widen_float(float value) {
  if (!std::isfinite(value)) return static_cast<double>(value);
  char buf[48];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  double d = 0;
  std::from_chars(buf, r.ptr, d);
  return d;
}

std::string ReadContext::error() const {
  if (!positioned) return message;
  return message + position_text(text, at);
}

const Node* ReaderImpl::next(std::string_view key, bool required) {
  const std::size_t index = count_++;
  const Node* found = nullptr;
  if (as_array_) {
    if (index < node_->items.size()) found = &node_->items[index];
  } else {
    found = node_->find(key);
  }
  if (!found && required && !missing_) {
    missing_ = true;
    missing_key_ = std::string(key);
  }
  return found;
}

void ReaderImpl::finish(std::string_view record_name) {
  if (!as_array_) {
    if (missing_) cx_->fail(node_->end, fmt::format("missing field `{}`", missing_key_));
    return;
  }
  const std::size_t have = node_->items.size();
  if (missing_) {
    const std::string what =
        fmt::format("{} element{}", count_, count_ == 1 ? "" : "s");
    cx_->fail(node_->end, record_name.empty()
                              ? fmt::format("invalid length {}, expected {}", have, what)
                              : fmt::format("invalid length {}, expected struct {} with {}", have,
                                            record_name, what));
    return;
  }
  if (have > count_) {
    if (cx_->positioned)
      cx_->fail(node_->items[count_].begin + 1, "trailing characters");
    else
      cx_->fail(node_->items[count_].begin,
                fmt::format("invalid length {}, expected fewer elements in array", have));
  }
}

}  // namespace detail

// ---- public text functions ----------------------------------------------------------------

std::expected<Json, std::string> parse(std::string_view text) {
  auto tree = detail::parse_tree(text);
  if (!tree) return std::unexpected(std::move(tree.error()));
  return detail::take_tree<Json>(*tree);
}

std::expected<OrderedJson, std::string> parse_ordered(std::string_view text) {
  auto tree = detail::parse_tree(text);
  if (!tree) return std::unexpected(std::move(tree.error()));
  return detail::take_tree<OrderedJson>(*tree);
}

std::string dump(const Json& value) { return detail::dump_any(value, false); }
std::string dump(const OrderedJson& value) { return detail::dump_any(value, false); }
std::string dump_pretty(const Json& value) { return detail::dump_any(value, true); }
std::string dump_pretty(const OrderedJson& value) { return detail::dump_any(value, true); }

std::string format_float(double value) {
  if (!std::isfinite(value)) return "null";
  std::string out = std::signbit(value) ? "-" : "";
  if (value == 0) return out + "0.0";
  std::string digits;
  int kk = 0;
  detail::shortest_digits(value, digits, kk);
  const int n = static_cast<int>(digits.size());
  const int k = kk - n;  // |value| = digits × 10^k
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits[0];
    if (n > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

std::string unknown_variant(std::string_view value, const std::vector<std::string_view>& names) {
  if (names.empty()) return fmt::format("unknown variant `{}`, there are no variants", value);
  std::string expected;
  if (names.size() == 1) {
    expected = fmt::format("`{}`", names[0]);
  } else if (names.size() == 2) {
    expected = fmt::format("`{}` or `{}`", names[0], names[1]);
  } else {
    expected = "one of ";
    for (std::size_t k = 0; k < names.size(); ++k) {
      if (k > 0) expected += ", ";
      expected += fmt::format("`{}`", names[k]);
    }
  }
  return fmt::format("unknown variant `{}`, expected {}", value, expected);
}

std::string invalid_type(const Json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", detail::describe(value), expected);
}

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
      if (++depth >= limit) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

}  // namespace velk::json
