#pragma once
// Large JSON texts without their value: a whole chat is checked and written in the form the JSON
// layer's dump gives it, and a top-level member found, while holding little more than its text.
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace velk::json {

// Writes `text` the way dump(parse(text)) gives it (compact, the members of every object in
// key-byte order), piece by piece to `out`, without building the value: it holds the keys of the
// objects it is inside and a buffer, whatever the text's size. Refuses what parse refuses, with
// parse's error text; `out` may have had part of the output by then. When `out` answers false the
// writing ends with the error "the output could not be written".
std::expected<void, std::string> write_sorted(std::string_view text, const std::function<bool(std::string_view)>& out);

// Checks `text` as parse does, without building the value.
std::expected<void, std::string> check_text(std::string_view text);

// Where the value of the top-level object's member `key` lies in `text`, as [first byte, past the
// last byte), for a text that opens an object; none when the object has no such member before the
// text stops reading as one. Only the top level is looked at: the values are skipped unchecked.
std::optional<std::pair<std::size_t, std::size_t>> top_level_member(std::string_view text, std::string_view key);

}  // namespace velk::json
