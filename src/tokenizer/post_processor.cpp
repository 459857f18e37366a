// The post-processor step: the special tokens around a sequence, then the description's
// truncation (which leaves room for them) and padding.
#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "tokenizer/steps.hpp"

namespace velk::tokenizer::detail {

namespace {

// A length of the truncation or padding settings: absent or null gives `fallback`; anything but
// a whole number up to kMaxLength is refused before it can size an allocation.
constexpr std::uint64_t kMaxLength = 1u << 20;
// Both truncation and padding take their numbers from here. A null counts as absent, so a
// description that writes `null` for a length gets the fallback and no error.
std::expected<std::size_t, std::string> bounded_length(const json& j, const char* key, std::size_t fallback) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return fallback;
  // JSON numbers such as -1 or 2.0 are not held as unsigned, so the type test refuses them before
  // the value is read. The comparison is made on 64 bits, ahead of the cast to size_t.
  if (!it->is_number_unsigned() || it->get<std::uint64_t>() > kMaxLength)
    return std::unexpected(fmt::format("`{}` must be a whole number up to {}", key, kMaxLength));
  return static_cast<std::size_t>(it->get<std::uint64_t>());
}

}  // namespace

// Appends to `before` and `after` and never clears them, so the members of a Sequence add their
// tokens in the order listed. ByteLevel is accepted but contributes no ids. A field of the wrong
// JSON type makes the library throw, which from_json_text turns into an error.
std::expected<void, std::string> read_post_processor(const json& j, PostProcessor& pp) {
  std::string type = j.value("type", "");
  if (type == "ByteLevel") return {};
  if (type == "Sequence") {
    for (const auto& c : j.value("processors", json::array()))
      if (auto r = read_post_processor(c, pp); !r) return r;
    return {};
  }
  if (type == "BertProcessing" || type == "RobertaProcessing") {
    auto cls = j.value("cls", json::array());
    auto sep = j.value("sep", json::array());
    // Both settings are pairs with the id at index 1, so the sizes are checked before that index
    // is read.
    if (cls.size() != 2 || sep.size() != 2 || !cls[1].is_number_unsigned() || !sep[1].is_number_unsigned())
      return std::unexpected(fmt::format("{} needs `cls` and `sep`", type));
    pp.before.push_back(cls[1].get<std::uint32_t>());
    pp.after.push_back(sep[1].get<std::uint32_t>());
    return {};
  }
  if (type == "TemplateProcessing") {
    auto specials = j.value("special_tokens", json::object());
    // Marks which side of the text a special token belongs to. For a template of token A,
    // Sequence, token B, with ids 1 and 2, `before` gets 1 and `after` gets 2. A token may stand
    // for several ids, which keep their order.
    bool seen_sequence = false;
    for (const auto& piece : j.value("single", json::array())) {
      if (piece.contains("Sequence")) {
        seen_sequence = true;
        continue;
      }
      auto st = piece.find("SpecialToken");
      if (st == piece.end()) return std::unexpected(std::string("bad TemplateProcessing piece"));
      std::string name = st->value("id", "");
      auto sp = specials.find(name);
      if (sp == specials.end())
        return std::unexpected(fmt::format("TemplateProcessing names unknown token `{}`", name));
      for (const auto& id : sp->value("ids", json::array())) {
        if (!id.is_number_unsigned()) return std::unexpected(std::string("bad special token id"));
        (seen_sequence ? pp.after : pp.before).push_back(id.get<std::uint32_t>());
      }
    }
    return {};
  }
  return std::unexpected(fmt::format("unsupported post_processor `{}`", type));
}

Status read_truncation(const json& t, PostProcessor& pp) {
  auto length = bounded_length(t, "max_length", 512);
  if (!length) return std::unexpected(length.error());
  pp.truncate_to = *length;
  pp.truncate_left = t.value("direction", "Right") == "Left";
  return {};
}

Status read_padding(const json& p, PostProcessor& pp) {
  pp.padding = true;
  auto strategy = p.value("strategy", json("BatchLongest"));
  // Only an object of the form {"Fixed": n} sets a fixed length. Otherwise `pad_fixed` stays unset
  // and apply can lengthen a sequence only through `pad_multiple`, where 0 means no rounding.
  if (strategy.is_object() && strategy.contains("Fixed")) {
    auto fixed = bounded_length(strategy, "Fixed", 0);
    if (!fixed) return std::unexpected(fixed.error());
    pp.pad_fixed = *fixed;
  }
  auto multiple = bounded_length(p, "pad_to_multiple_of", 0);
  if (!multiple) return std::unexpected(multiple.error());
  pp.pad_multiple = *multiple;
  pp.pad_left = p.value("direction", "Right") == "Left";
  auto pad_id = p.value("pad_id", json(0));
  if (!pad_id.is_number_unsigned() || pad_id.get<std::uint64_t>() > UINT32_MAX)
    return std::unexpected(std::string("padding `pad_id` must be a token id"));
  pp.pad_id = pad_id.get<std::uint32_t>();
  return {};
}

// The order of the three stages matters: the text is cut before the special tokens go on, so they
// are never cut off, and padding comes last because it counts them in the length.
void PostProcessor::apply(std::vector<std::uint32_t>& ids, bool add_special_tokens) const {
  std::size_t specials = add_special_tokens ? before.size() + after.size() : 0;
  if (truncate_to) {
    // With a limit of 8 and two special tokens, room is 6, so ten ids are cut to six and end up as
    // eight. The comparison keeps the unsigned subtraction from wrapping when the specials
    // outnumber the limit; room is then 0.
    std::size_t room = *truncate_to > specials ? *truncate_to - specials : 0;
    if (ids.size() > room) {
      if (truncate_left) ids.erase(ids.begin(), ids.end() - static_cast<std::ptrdiff_t>(room));
      else ids.resize(room);
    }
  }
  if (add_special_tokens) {
    ids.insert(ids.begin(), before.begin(), before.end());
    ids.insert(ids.end(), after.begin(), after.end());
  }
  if (padding) {
    std::size_t target = ids.size();
    // The fixed length is a minimum, so a longer sequence keeps its length. It is rounded up
    // afterwards: ten ids with a fixed length of 12 and a multiple of 8 give a target of 16, hence
    // six pad ids.
    if (pad_fixed) target = std::max(target, *pad_fixed);
    if (pad_multiple > 0 && target % pad_multiple != 0)
      target += pad_multiple - target % pad_multiple;
    if (target > ids.size()) {
      std::size_t extra = target - ids.size();
      if (pad_left) ids.insert(ids.begin(), extra, pad_id);
      else ids.insert(ids.end(), extra, pad_id);
    }
  }
}

}  // namespace velk::tokenizer::detail
