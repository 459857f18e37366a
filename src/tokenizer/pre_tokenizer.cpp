// The pre-tokeniser step: cuts normalised text into the pieces the model encodes one by one
// (byte-level, pattern splits with their delimiter behaviours, Metaspace, sequences).
#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "tokenizer/steps.hpp"

namespace velk::tokenizer::detail {

namespace {

// Turns the pre-tokeniser settings into a tree of PreTokenizer nodes and then cuts text with that
// tree. The whitespace, digit and punctuation types are reduced to the split kind with a built-in
// regex, and sequences are read recursively. At run time a node finds matches with its Pattern,
// split_ranges turns them into byte ranges, and the resulting pieces go straight to the sink; in a
// sequence, the sink of one child is the next child. A failed match or sink stops the run and its
// error is returned. The flag `first` stays true only for a piece starting at offset 0 of an input
// that was itself first.
constexpr const char* kByteLevelPattern =
    R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";

std::expected<Behavior, std::string> read_behavior(const json& j) {
  std::string b = j.is_string() ? j.get<std::string>() : "";
  if (b == "Removed") return Behavior::removed;
  if (b == "Isolated") return Behavior::isolated;
  if (b == "MergedWithPrevious") return Behavior::merged_with_previous;
  if (b == "MergedWithNext") return Behavior::merged_with_next;
  if (b == "Contiguous") return Behavior::contiguous;
  return std::unexpected(fmt::format("unsupported split behavior `{}`", b));
}

// Cuts `text` at the matches (or, inverted, at the gaps between them) by the behaviour. Every
// piece is a contiguous byte range of `text`; empty pieces are left out.
std::vector<Range> split_ranges(std::size_t size, const std::vector<Range>& matches, bool invert,
                                Behavior behavior) {
  struct Seg {
    std::size_t start, end;
    bool delimiter;
  };
  // The text is laid out as alternating gaps and matches that cover it without holes. Size 6 with
  // one match at 2 to 3 gives [0,2), [2,3) and [3,6), of which only the middle one is a delimiter;
  // `invert` swaps the flags and leaves the ranges alone. The matches must be sorted and must not
  // overlap.
  std::vector<Seg> segs;
  segs.reserve(matches.size() * 2 + 1);
  std::size_t at = 0;
  for (auto [s, e] : matches) {
    if (s > at) segs.push_back({at, s, invert});
    segs.push_back({s, e, !invert});
    at = e;
  }
  if (at < size) segs.push_back({at, size, invert});

  std::vector<Range> pieces;
  pieces.reserve(segs.size());
  bool pending_next = false;  // merged_with_next: the last piece waits for the next one
  bool last_delim = false;
  for (std::size_t k = 0; k < segs.size(); ++k) {
    const Seg& seg = segs[k];
    Range part{seg.start, seg.end};
    switch (behavior) {
      case Behavior::removed:
        if (!seg.delimiter) pieces.push_back(part);
        break;
      case Behavior::isolated:
        pieces.push_back(part);
        break;
      // Only the first delimiter of a run joins the piece before it: with `-` as the delimiter,
      // "a--b" gives "a-", "-" and "b".
      case Behavior::merged_with_previous:
        if (seg.delimiter && !pieces.empty() && !last_delim) pieces.back().second = part.second;
        else pieces.push_back(part);
        break;
      case Behavior::merged_with_next:
        // A delimiter joins the piece after it, unless that piece is a delimiter too.
        if (pending_next) pieces.back().second = part.second;
        else pieces.push_back(part);
        // Looking one segment ahead leaves a delimiter on its own when another delimiter or the
        // end follows: "a--b" gives "a", "-" and "-b".
        pending_next = seg.delimiter && k + 1 < segs.size() && !segs[k + 1].delimiter;
        break;
      // Neighbouring delimiters grow into one piece, so "a--b" gives "a", "--" and "b". Without
      // this each match would be a piece of its own, as with isolated.
      case Behavior::contiguous:
        if (seg.delimiter && last_delim && !pieces.empty()) pieces.back().second = part.second;
        else pieces.push_back(part);
        break;
    }
    last_delim = seg.delimiter;
  }
  std::erase_if(pieces, [](const Range& r) { return r.first == r.second; });
  return pieces;
}

std::expected<PreTokenizer, std::string> regex_split(const std::string& re, bool invert,
                                                     Behavior behavior) {
  auto pattern = Pattern::from_regex(re);
  if (!pattern) return std::unexpected(pattern.error());
  PreTokenizer p;
  p.kind = PreTokenizer::Kind::split;
  p.pattern = std::move(*pattern);
  p.invert = invert;
  p.behavior = behavior;
  return p;
}

}  // namespace

Status PreTokenizer::run(std::string_view piece, bool first, Sink emit) const {
  switch (kind) {
    case Kind::sequence:
      return run_chain(0, piece, first, emit);
    case Kind::split: {
      auto found = pattern.find_all(piece);
      if (!found) return std::unexpected(found.error());
      for (auto [b, e] : split_ranges(piece.size(), *found, invert, behavior))
        if (auto r = emit(piece.substr(b, e - b), first && b == 0); !r) return r;
      return {};
    }
    case Kind::byte_level: {
      const auto& alphabet = byte_alphabet();
      std::string prefixed;
      // Stays a view of the input unless a space has to be put in front. `prefixed` is declared
      // outside the branch because `source` may point into it until the last piece is emitted.
      std::string_view source = piece;
      if (add_prefix_space && !piece.starts_with(' ')) {
        prefixed = " ";
        prefixed.append(piece);
        source = prefixed;
      }
      std::vector<Range> ranges;
      if (use_regex) {
        auto found = pattern.find_all(source);
        if (!found) return std::unexpected(found.error());
        ranges = split_ranges(source.size(), *found, false, Behavior::isolated);
      } else if (!source.empty()) {
        ranges.emplace_back(0, source.size());
      }
      // One buffer serves all ranges, so the view given to the sink holds only until the next
      // round; a sink that needs the text later must copy it.
      std::string mapped;
      for (auto [b, e] : ranges) {
        mapped.clear();
        // The regex has already run on the real text. Mapping bytes to their visible characters
        // any earlier would hide spaces and letters from it.
        for (std::size_t i = b; i < e; ++i) mapped += alphabet.byte_to_text[static_cast<unsigned char>(source[i])];
        if (auto r = emit(mapped, first && b == 0); !r) return r;
      }
      return {};
    }
    case Kind::metaspace: {
      std::string s;
      s.reserve(piece.size() + replacement.size());
      for (char c : piece) {
        if (c == ' ') s += replacement;
        else s += c;
      }
      // The scheme "first" depends on the flag handed down by the caller, so a piece after an
      // added token gets no prefix. Text that already starts with the replacement is not given a
      // second one.
      bool prepend = prepend_scheme == "always" || (prepend_scheme == "first" && first);
      if (prepend && !s.starts_with(replacement)) s.insert(0, replacement);
      if (!split) return s.empty() ? Status{} : emit(s, first);
      // The replacement is matched as a literal, so characters special to regexes mean nothing
      // here. With `_` as replacement and a prefix added, "a b" becomes "_a_b" and is cut into
      // "_a" and "_b".
      Pattern literal{replacement, nullptr};
      auto found = literal.find_all(s);
      if (!found) return std::unexpected(found.error());
      for (auto [b, e] : split_ranges(s.size(), *found, false, Behavior::merged_with_next))
        if (auto r = emit(std::string_view(s).substr(b, e - b), first && b == 0); !r) return r;
      return {};
    }
  }
  return {};
}

Status PreTokenizer::run_chain(std::size_t index, std::string_view piece, bool first, Sink emit) const {
  // Past the last child the piece goes to the caller's sink, so a sequence without children passes
  // its input through unchanged.
  if (index == children.size()) return emit(piece, first);
  // Sink only borrows the callable, so the lambda needs a name and must outlive the run call
  // below. Each piece goes through the rest of the chain before the next one is cut, which keeps
  // the output in text order.
  auto next = [&](std::string_view p, bool f) { return run_chain(index + 1, p, f, emit); };
  return children[index].run(piece, first, Sink(next));
}

std::expected<PreTokenizer, std::string> read_pre_tokenizer(const json& j) {
  std::string type = j.value("type", "");
  using K = PreTokenizer::Kind;
  if (type == "ByteLevel") {
    PreTokenizer p;
    p.kind = K::byte_level;
    p.add_prefix_space = j.value("add_prefix_space", true);
    p.use_regex = j.value("use_regex", true);
    if (p.use_regex) {
      // In this pattern `\s+(?!\S)` gives back the last space of a run so that it can lead the
      // next word: "a  b", with two spaces, is cut into "a", " " and " b".
      auto pattern = Pattern::from_regex(kByteLevelPattern);
      if (!pattern) return std::unexpected(pattern.error());
      p.pattern = std::move(*pattern);
    }
    return p;
  }
  if (type == "Split") {
    auto pat = read_pattern(j.value("pattern", json()));
    if (!pat) return std::unexpected(pat.error());
    auto behavior = read_behavior(j.value("behavior", json("Isolated")));
    if (!behavior) return std::unexpected(behavior.error());
    PreTokenizer p;
    p.kind = K::split;
    p.pattern = std::move(*pat);
    p.invert = j.value("invert", false);
    p.behavior = *behavior;
    return p;
  }
  if (type == "Digits") {
    bool individual = j.value("individual_digits", false);
    return regex_split(individual ? R"(\p{N})" : R"(\p{N}+)", false, Behavior::isolated);
  }
  // Inverted, the matches are what is kept and the gaps are removed: "hi, you" gives "hi", "," and
  // "you". WhitespaceSplit matches the spaces instead, so its first piece is "hi,".
  if (type == "Whitespace") return regex_split(R"(\w+|[^\w\s]+)", true, Behavior::removed);
  if (type == "WhitespaceSplit") return regex_split(R"(\s+)", false, Behavior::removed);
  if (type == "Punctuation") {
    auto behavior = read_behavior(j.value("behavior", json("Isolated")));
    if (!behavior) return std::unexpected(behavior.error());
    return regex_split(R"([\p{P}!-/:-@\[-`{-~])", false, *behavior);
  }
  if (type == "Metaspace") {
    PreTokenizer p;
    p.kind = K::metaspace;
    p.replacement = j.value("replacement", "\xE2\x96\x81");
    // An explicit scheme wins; without one, the boolean `add_prefix_space` chooses between
    // "always" and "never".
    p.prepend_scheme = j.value("prepend_scheme", j.value("add_prefix_space", true) ? "always" : "never");
    p.split = j.value("split", true);
    return p;
  }
  if (type == "Sequence") {
    PreTokenizer p;
    p.kind = K::sequence;
    for (const auto& c : j.value("pretokenizers", json::array())) {
      auto child = read_pre_tokenizer(c);
      if (!child) return child;
      p.children.push_back(std::move(*child));
    }
    return p;
  }
  return std::unexpected(fmt::format("unsupported pre_tokenizer `{}`", type));
}

}  // namespace velk::tokenizer::detail
