#include "chats/scan.hpp"

#include <nlohmann/json.hpp>

#include <charconv>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "chats/store.hpp"
#include "json/json.hpp"
#include "json/sorted_writer.hpp"

namespace velk::chats {
namespace {

using Json = nlohmann::json;

// The parser's events over one chat: the top-level "id" and "updated", the order of every
// object's member names, and the ids of the turns. Nothing of the values is kept.
class Scanner {
 public:
  ChatScan result() const {
    ChatScan out;
    out.chat = top_object_ && id_valid_;
    out.key = key_;
    out.as_stored = out.chat && sorted_ && turns_have_ids_;
    return out;
  }

  bool null() { return not_a_string(); }
  bool boolean(bool) { return not_a_string(); }
  bool number_integer(Json::number_integer_t v) {
    if (at_top("updated")) key_ = v;
    return not_a_string();
  }
  bool number_unsigned(Json::number_unsigned_t v) {
    if (at_top("updated"))
      key_ = v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? static_cast<std::int64_t>(v) : 0;
    return not_a_string();
  }
  bool number_float(Json::number_float_t, const std::string&) {
    if (at_top("updated")) key_ = 0;
    return not_a_string();
  }
  bool string(std::string& s) {
    if (at_top("id")) id_valid_ = valid_chat_id(s);
    if (in_turn("id")) frames_.back().turn_has_id = !s.empty();
    return true;
  }
  bool binary(Json::binary_t&) { return not_a_string(); }

  bool start_object(std::size_t) {
    if (frames_.empty()) top_object_ = true;
    const bool turn = frames_.size() == 2 && frames_[1].turns;
    not_a_string();
    frames_.push_back(Frame{true, turn});
    return true;
  }
  bool key(std::string& k) {
    Frame& f = frames_.back();
    // Byte order, as the store's own objects hold their members; an equal name is a repeat.
    if (f.has_key && !(f.key < k)) sorted_ = false;
    f.key = k;
    f.has_key = true;
    return true;
  }
  bool end_object() {
    if (frames_.back().turn && !frames_.back().turn_has_id) turns_have_ids_ = false;
    frames_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    const bool turns = frames_.size() == 1 && frames_[0].key == "turns";
    not_a_string();
    frames_.push_back(Frame{false, false, turns});
    return true;
  }
  bool end_array() {
    frames_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  struct Frame {
    bool object = false;
    bool turn = false;   // an object directly in the top-level "turns" array
    bool turns = false;  // the top-level "turns" array
    std::string key;     // the member name whose value comes next (objects)
    bool has_key = false;
    bool turn_has_id = false;
  };

  bool at_top(std::string_view name) const { return frames_.size() == 1 && frames_[0].key == name; }
  bool in_turn(std::string_view name) const { return !frames_.empty() && frames_.back().turn && frames_.back().key == name; }

  // Any value but a string: a top-level "id" of that kind leaves the chat without an id, a turn's
  // leaves the turn without one (a later "id" decides, as the parser keeps the last value).
  bool not_a_string() {
    if (at_top("id")) id_valid_ = false;
    if (in_turn("id")) frames_.back().turn_has_id = false;
    return true;
  }

  std::vector<Frame> frames_;
  bool top_object_ = false;
  bool id_valid_ = false;
  std::int64_t key_ = 0;
  bool sorted_ = true;
  bool turns_have_ids_ = true;
};

// The same over a text the JSON layer has checked already, without the parser: one pass over the
// bytes that decodes nothing. None where it cannot decide without decoding (a top-level "id" or
// "updated" written with escapes); the parser's pass decides those.
class Walk {
 public:
  explicit Walk(std::string_view text) : s_(text) {}

  std::optional<ChatScan> run() {
    while (i_ < s_.size()) {
      const char c = s_[i_];
      switch (c) {
        case ' ':
        case '\n':
        case '\r':
        case '\t':
        case ':':
          ++i_;
          break;
        case ',':
          if (!frames_.empty() && frames_.back().object) frames_.back().expect_key = true;
          ++i_;
          break;
        case '{':
        case '[': {
          if (frames_.empty()) top_object_ = c == '{';
          const bool turn = c == '{' && frames_.size() == 2 && frames_[1].turns;
          const bool turns = c == '[' && at_top("turns");
          if (!other_value()) return std::nullopt;
          frames_.push_back(Frame{c == '{', turn, turns});
          frames_.back().expect_key = c == '{';
          ++i_;
          break;
        }
        case '}':
        case ']':
          if (frames_.back().turn && !frames_.back().turn_has_id) turns_have_ids_ = false;
          frames_.pop_back();
          ++i_;
          break;
        case '"':
          if (!text()) return std::nullopt;
          break;
        default:
          if (!scalar()) return std::nullopt;
      }
    }
    ChatScan out;
    out.chat = top_object_ && id_valid_;
    out.key = key_;
    out.as_stored = out.chat && sorted_ && turns_have_ids_;
    return out;
  }

 private:
  struct Frame {
    bool object = false;
    bool turn = false;
    bool turns = false;
    std::string_view key;  // as written, between its quotes
    bool has_key = false;
    bool expect_key = false;
    bool turn_has_id = false;
  };

  bool at_top(std::string_view name) const { return frames_.size() == 1 && frames_[0].key == name; }
  bool in_turn(std::string_view name) const { return !frames_.empty() && frames_.back().turn && frames_.back().key == name; }

  // A string from its opening quote: a member name or a value.
  bool text() {
    const std::size_t begin = ++i_;
    bool escaped = false;
    while (s_[i_] != '"') {
      if (s_[i_] == '\\') {
        escaped = true;
        ++i_;
      }
      ++i_;
    }
    const std::string_view raw = s_.substr(begin, i_ - begin);
    ++i_;
    Frame* f = frames_.empty() ? nullptr : &frames_.back();
    if (f != nullptr && f->expect_key) {
      // Escaped names are compared only once decoded: such a chat is rebuilt.
      if (escaped || (f->has_key && !(f->key < raw))) sorted_ = false;
      f->key = raw;
      f->has_key = true;
      f->expect_key = false;
      return true;
    }
    if (at_top("id")) {
      if (escaped) return false;
      id_valid_ = valid_chat_id(raw);
    }
    if (in_turn("id")) f->turn_has_id = !raw.empty();
    return true;
  }

  // A number, true, false or null.
  bool scalar() {
    const std::size_t begin = i_;
    while (i_ < s_.size() && s_[i_] != ',' && s_[i_] != '}' && s_[i_] != ']' && s_[i_] != ' ' && s_[i_] != '\n' &&
           s_[i_] != '\r' && s_[i_] != '\t')
      ++i_;
    if (at_top("updated")) {
      // An integer within the signed 64-bit range counts as itself; anything else as 0.
      const std::string_view word = s_.substr(begin, i_ - begin);
      std::int64_t v = 0;
      auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), v);
      key_ = ec == std::errc{} && end == word.data() + word.size() ? v : 0;
    }
    return other_value();
  }

  bool other_value() {
    if (at_top("id")) id_valid_ = false;
    if (in_turn("id")) frames_.back().turn_has_id = false;
    return true;
  }

  std::string_view s_;
  std::size_t i_ = 0;
  std::vector<Frame> frames_;
  bool top_object_ = false;
  bool id_valid_ = false;
  std::int64_t key_ = 0;
  bool sorted_ = true;
  bool turns_have_ids_ = true;
};

}  // namespace

ChatScan scan_chat(std::string_view text) {
  // A file nested past the JSON layer's limit is no chat of ours (and no walk over it is safe).
  if (!json::within_depth(text)) return {};
  // The parser passes over a byte-order mark, which no JSON array may hold inside: such a file
  // goes the parser's way and is rebuilt.
  const bool bom = text.starts_with("\xEF\xBB\xBF");
  if (!bom && json::check_text(text)) {
    if (auto walked = Walk(text).run()) return *walked;
  }
  Scanner scanner;
  if (!Json::sax_parse(text, &scanner, nlohmann::detail::input_format_t::json, true)) return {};
  ChatScan out = scanner.result();
  if (bom) out.as_stored = false;
  return out;
}

}  // namespace velk::chats
