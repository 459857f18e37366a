// The settings record's JSON text and value forms.
#include <charconv>
#include <cmath>
#include <cstdio>
#include <string>

#include "settings/detail.hpp"
#include "settings/settings_json.hpp"
#include "settings/settings.hpp"


namespace velk::settings {
namespace {

using json::Json;

// ---- numbers ------------------------------------------------------------------------------

// Lays out the shortest digits of a float: fixed notation with ".0" on whole numbers, an
// exponent for magnitudes of 1e16 and above or below 1e-5 ("1e16", "1.5e-7").
std::string format_f32(float value) {
  char buf[64];
  // With no precision given, to_chars yields the fewest digits that read back to the same float,
  // so 0.3f comes out as "3e-01" and not as its longer exact value.
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string sci(buf, res.ptr);  // "-d.ddde+XX" / "de-XX"
  bool negative = !sci.empty() && sci.front() == '-';
  if (negative) sci.erase(0, 1);
  // The value must be finite: the text for infinity or NaN has no exponent for the stoi below to
  // parse. The float overload of write_value tests this before it calls.
  auto e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits += c;
  int exp10 = std::stoi(sci.substr(e + 1));
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  std::string out = negative ? "-" : "";
  // Zero has no leading digit to place, so it leaves early; the sign is kept, and negative zero
  // becomes "-0.0".
  if (digits == "0") return out + "0.0";
  // The value is 0.d1d2... x 10^point.
  int point = exp10 + 1;
  int len = static_cast<int>(digits.size());
  // For 1e-5 exp10 is -5 and point is -4, so it stays fixed as "0.00001"; 1.5e-6 has point -5 and
  // takes the exponent form. At the upper end 1e16 has point 17 and is the first power of ten
  // written with an exponent.
  if (point > 16 || point <= -5) {
    out += digits.substr(0, 1);
    if (len > 1) out += "." + digits.substr(1);
    out += "e" + std::to_string(exp10);
  } else if (point >= len) {
    out += digits + std::string(static_cast<std::size_t>(point - len), '0') + ".0";
  } else if (point > 0) {
    // The decimal point falls inside the digits: 123456.7 has digits "1234567" and point 6, which
    // gives "123456" and "7".
    out += digits.substr(0, static_cast<std::size_t>(point)) + "." +
           digits.substr(static_cast<std::size_t>(point));
  } else {
    out += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  }
  return out;
}

// ---- text writer --------------------------------------------------------------------------

void write_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (char ch : s) {
    // Where char is signed, the bytes of a multi-byte UTF-8 character are negative and would pass
    // the test for control characters below; as unsigned they are 0x80 or more and are copied
    // unchanged.
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 0x08: out += "\\b"; break;
      case 0x09: out += "\\t"; break;
      case 0x0A: out += "\\n"; break;
      case 0x0C: out += "\\f"; break;
      case 0x0D: out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

class TextWriter;
void write_value(std::string& out, const std::string& v) { write_string(out, v); }
void write_value(std::string& out, bool v) { out += v ? "true" : "false"; }
void write_value(std::string& out, std::uint16_t v) { out += std::to_string(v); }
void write_value(std::string& out, std::uint32_t v) { out += std::to_string(v); }
void write_value(std::string& out, std::uint64_t v) { out += std::to_string(v); }
void write_value(std::string& out, std::int64_t v) { out += std::to_string(v); }
void write_value(std::string& out, Usize v) { out += std::to_string(v.value); }
// JSON has no infinity or NaN, so null takes their place. The reader refuses null for a number, so
// a record holding such a value does not read back.
void write_value(std::string& out, float v) { out += std::isfinite(v) ? format_f32(v) : "null"; }
void write_value(std::string& out, double v) {
  out += std::isfinite(v) ? json::format_float(v) : "null";
}
void write_value(std::string& out, const std::vector<std::string>& list) {
  out += '[';
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out += ',';
    write_string(out, list[i]);
  }
  out += ']';
}
// Must stand before TextWriter, whose template calls write_value: for a map of strings, lookup at
// instantiation searches only std and would not find this overload.
template <class T>
void write_value(std::string& out, const std::map<std::string, T>& map);
// The constraint keeps this template to types with a json_name; without it, any type lacking an
// exact overload would match here.
template <class R>
  requires requires { R::json_name; }
void write_value(std::string& out, const R& record);

// Visitor that fields() calls with a key and its value. Each object needs its own writer, because
// first_ tracks the commas of one pair of braces; a nested record gets a new writer on the same
// string.
class TextWriter {
 public:
  explicit TextWriter(std::string& out) : out_(out) {}
  template <class T>
  void operator()(std::string_view key, const T& value) {
    if (is_read_only_key(key)) return;  // older keys are read, never written
    // Comes after the read-only test, so a skipped key leaves no stray comma.
    if (!first_) out_ += ',';
    first_ = false;
    write_string(out_, key);
    out_ += ':';
    write_value(out_, value);
  }

 private:
  std::string& out_;
  bool first_ = true;
};

template <class T>
void write_value(std::string& out, const std::map<std::string, T>& map) {
  out += '{';
  bool first = true;
  for (const auto& [key, value] : map) {  // std::map keeps ascending byte order
    if (!first) out += ',';
    first = false;
    write_string(out, key);
    out += ':';
    write_value(out, value);
  }
  out += '}';
}

template <class R>
  requires requires { R::json_name; }
void write_value(std::string& out, const R& record) {
  out += '{';
  TextWriter writer(out);
  fields(writer, record);
  out += '}';
}

// ---- value writer -------------------------------------------------------------------------

Json to_json_value(const std::string& v) { return v; }
Json to_json_value(bool v) { return v; }
Json to_json_value(std::uint16_t v) { return static_cast<std::uint64_t>(v); }
Json to_json_value(std::uint32_t v) { return static_cast<std::uint64_t>(v); }
Json to_json_value(std::uint64_t v) { return v; }
// Non-negative numbers are stored unsigned like those of the other integer overloads, and only
// negative ones stay signed: 5 becomes unsigned, -5 does not.
Json to_json_value(std::int64_t v) {
  if (v < 0) return v;
  return static_cast<std::uint64_t>(v);
}
Json to_json_value(Usize v) { return v.value; }
Json to_json_value(double v) {
  if (!std::isfinite(v)) return nullptr;
  return v;
}
// Widening is exact, so 0.3f shows up here as 0.30000001192092896 while the text form says 0.3;
// both read back to the same float.
Json to_json_value(float v) { return to_json_value(static_cast<double>(v)); }
Json to_json_value(const std::vector<std::string>& list) {
  Json arr = Json::array();
  for (const auto& s : list) arr.push_back(s);
  return arr;
}
template <class T>
Json to_json_value(const std::map<std::string, T>& map);
template <class R>
  requires requires { R::json_name; }
Json to_json_value(const R& record);

class ValueWriter {
 public:
  explicit ValueWriter(Json& out) : out_(out) {}
  template <class T>
  void operator()(std::string_view key, const T& value) {
    if (is_read_only_key(key)) return;
    out_[std::string(key)] = to_json_value(value);
  }

 private:
  Json& out_;
};

template <class T>
Json to_json_value(const std::map<std::string, T>& map) {
  // Starting from an explicit object makes an empty map come out as {} and not as null.
  Json obj = Json::object();
  for (const auto& [key, value] : map) obj[key] = to_json_value(value);
  return obj;
}

template <class R>
  requires requires { R::json_name; }
Json to_json_value(const R& record) {
  Json obj = Json::object();
  ValueWriter writer(obj);
  fields(writer, record);
  return obj;
}

}  // namespace

// The qualifier matters: an unqualified call would find detail::format_f32 itself and recurse
// without end.
std::string detail::format_f32(float value) { return settings::format_f32(value); }


std::string settings_to_json(const AppSettings& settings) {
  std::string out;
  out.reserve(128);
  write_value(out, settings);
  return out;
}

Json serialize_settings(const AppSettings& settings) { return to_json_value(settings); }

AppSettings clone_settings(const AppSettings& settings) { return settings; }

// Besides an object, an array is taken, its elements filling the fields by position; fields beyond
// its end are treated like missing keys.
std::expected<AppSettings, std::string> settings_from_json(std::string_view text) {
  return json::read_record<AppSettings>(text, json::ArrayForm::allowed);
}

std::expected<AppSettings, std::string> settings_from_value(const Json& value) {
  return json::from_value<AppSettings>(value, json::ArrayForm::allowed);
}

std::expected<ApiKeys, std::string> api_keys_from_json(std::string_view text) {
  return json::read_record<ApiKeys>(text, json::ArrayForm::allowed);
}

// Matches the exact lower-case name and returns a pointer into keys, valid only as long as that
// record; an unknown name gives nullptr. A further provider needs its own line here.
std::string* api_key_slot(ApiKeys& keys, std::string_view provider) {
  if (provider == "openrouter") return &keys.openrouter;
  if (provider == "openai") return &keys.openai;
  if (provider == "anthropic") return &keys.anthropic;
  if (provider == "gemini") return &keys.gemini;
  if (provider == "xai") return &keys.xai;
  if (provider == "cerebras") return &keys.cerebras;
  if (provider == "mistral") return &keys.mistral;
  if (provider == "github") return &keys.github;
  if (provider == "higgsfield") return &keys.higgsfield;
  return nullptr;
}

// The cast leads to no write: the other overload only takes addresses, and the result is const
// again on return.
const std::string* api_key_slot(const ApiKeys& keys, std::string_view provider) {
  return api_key_slot(const_cast<ApiKeys&>(keys), provider);
}

}  // namespace velk::settings
