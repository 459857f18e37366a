// Writing values as text: escaping, compact and pretty forms, and the shortest float form.
#include "json/json.hpp"
#include "json/text_detail.hpp"

#include <charconv>
#include <cmath>
#include <string>

namespace velk::json {

namespace detail {

namespace {

// Splits the shortest round-trip form of |v| into digits and a decimal exponent, so that
// |v| = 0.d1d2d3… × 10^kk.
void shortest_digits(double v, std::string& digits, int& kk) {
  char buf[64];
  // Without a precision, to_chars gives the fewest digits that still read back as the same double,
  // so 64 bytes are ample and r.ec isn't checked. The sign is dropped here because format_float
  // writes it.
  auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  std::string_view text(buf, static_cast<std::size_t>(r.ptr - buf));
  const auto e = text.find('e');
  digits.clear();
  for (char c : text.substr(0, e))
    if (c != '.') digits.push_back(c);
  int exp10 = 0;
  std::string_view ex = text.substr(e + 1);
  // from_chars takes a minus but not a plus: with "+03" left as it is, exp10 would stay 0.
  if (!ex.empty() && ex[0] == '+') ex.remove_prefix(1);
  std::from_chars(ex.data(), ex.data() + ex.size(), exp10);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  // Scientific form has one digit before the point and 0.d1d2… has none, hence the one more: 1500
  // prints as 1.5e+03, giving digits "15" and kk 4.
  kk = exp10 + 1;
}

}  // namespace

// Appends to `out`. Bytes that need no change are not copied one by one: `start` marks the first
// byte not yet written, `i` the one being looked at, and the run between them goes out in one
// piece when an escape or the end is reached.
void write_escaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Where plain char is signed, bytes from 0x80 up would be negative and pass for control
  // characters.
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
      // A valid sequence stays in the run unchanged. Length 0 falls through to the switch, which
      // replaces this one byte and resumes at the next.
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

// Recurses once per nesting level and sets no depth limit of its own. Members come out in the
// order the object type iterates them.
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
      // The longest 64-bit values, signed or unsigned, take 20 characters.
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
    // Bytes become an array of numbers, such as [1,255], kept on one line even in the pretty form.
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
      // Without this early exit the pretty form would put a line break between the brackets.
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
      // The closing bracket goes back to the container's own indent, one level less than its
      // items.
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

}  // namespace detail

std::string dump(const Json& value) { return detail::dump_any(value, false); }
std::string dump(const OrderedJson& value) { return detail::dump_any(value, false); }
std::string dump_pretty(const Json& value) { return detail::dump_any(value, true); }
std::string dump_pretty(const OrderedJson& value) { return detail::dump_any(value, true); }

// Finite results always hold a point or an exponent, so they read back as floats and not as
// integers: 1 gives "1.0".
std::string format_float(double value) {
  if (!std::isfinite(value)) return "null";
  // signbit also sees the sign of negative zero, which `value < 0` would miss: the result is
  // "-0.0".
  std::string out = std::signbit(value) ? "-" : "";
  if (value == 0) return out + "0.0";
  std::string digits;
  int kk = 0;
  detail::shortest_digits(value, digits, kk);
  const int n = static_cast<int>(digits.size());
  const int k = kk - n;  // |value| = digits × 10^k
  // Whole numbers of up to 16 digits: 1500 has digits "15", kk 4 and k 2, giving "1500.0". 1e16
  // has kk 17 and falls to the exponent form.
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    // The point falls inside the digits, as k < 0 means kk < n: 12.5 has "125" and kk 2.
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    // 0.00001 has kk -4, so four zeros precede the 1; 0.000001 has kk -5 and is written "1e-6".
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits[0];
    if (n > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    // One digit now stands before the point, which undoes the shift made in shortest_digits: "25"
    // with kk -6 gives "2.5e-7".
    out += std::to_string(kk - 1);
  }
  return out;
}

}  // namespace velk::json
