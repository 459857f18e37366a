#include "tokenizer/tokenizer.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <utf8proc.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <queue>
#include <sstream>
#include <unordered_map>

namespace velk::tokenizer {

namespace {

using nlohmann::json;

// ---- UTF-8 -----------------------------------------------------------------------------------

bool valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(s.size());
  while (left > 0) {
    if (*p < 0x80) {  // fast path for ASCII
      ++p;
      --left;
      continue;
    }
    utf8proc_int32_t cp = 0;
    auto n = utf8proc_iterate(p, left, &cp);
    if (n <= 0 || cp < 0) return false;
    p += n;
    left -= n;
  }
  return true;
}

// Length in bytes of the UTF-8 character starting with `lead` (input already validated).
std::size_t char_len(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead >> 5) == 0x6) return 2;
  if ((lead >> 4) == 0xE) return 3;
  return 4;
}

std::int32_t decode_at(std::string_view s, std::size_t i) {
  utf8proc_int32_t cp = 0;
  utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                   static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
  return cp;
}

void append_utf8(std::string& out, std::int32_t cp) {
  utf8proc_uint8_t buf[4];
  auto n = utf8proc_encode_char(cp, buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

bool is_white_space(std::int32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

bool is_word_char(std::int32_t c) {
  if (c == '_') return true;
  auto cat = utf8proc_category(c);
  switch (cat) {
    case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_LO: case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL: case UTF8PROC_CATEGORY_NO:
      return true;
    default:
      return false;
  }
}

std::expected<std::string, std::string> utf8_map(std::string_view s, int options) {
  utf8proc_uint8_t* out = nullptr;
  auto n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(s.data()),
                        static_cast<utf8proc_ssize_t>(s.size()), &out,
                        static_cast<utf8proc_option_t>(options));
  if (n < 0) return std::unexpected(std::string("text is not valid UTF-8"));
  std::string result(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
  std::free(out);
  return result;
}

// ---- byte-level alphabet -----------------------------------------------------------------------

// Printable bytes stand for themselves; the others are moved to code points from 256 up, so that
// every byte has a visible character.
struct ByteAlphabet {
  std::array<std::string, 256> byte_to_text;
  std::unordered_map<std::int32_t, unsigned char> char_to_byte;
  ByteAlphabet() {
    int extra = 0;
    for (int b = 0; b < 256; ++b) {
      bool printable = (b >= '!' && b <= '~') || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE);
      std::int32_t cp = printable ? b : 256 + extra++;
      append_utf8(byte_to_text[static_cast<std::size_t>(b)], cp);
      char_to_byte[cp] = static_cast<unsigned char>(b);
    }
  }
};

const ByteAlphabet& byte_alphabet() {
  static const ByteAlphabet alphabet;
  return alphabet;
}

// ---- regular expressions -----------------------------------------------------------------------

// One match context per thread, with a match limit, freed when the thread ends.
class MatchContext {
 public:
  MatchContext() : context_(pcre2_match_context_create(nullptr)) {
    if (context_ != nullptr) pcre2_set_match_limit(context_, 10'000'000);
  }
  ~MatchContext() { pcre2_match_context_free(context_); }
  MatchContext(const MatchContext&) = delete;
  MatchContext& operator=(const MatchContext&) = delete;
  pcre2_match_context* get() const { return context_; }

 private:
  pcre2_match_context* context_;
};

class Regex {
 public:
  static std::expected<std::shared_ptr<Regex>, std::string> compile(const std::string& file_pattern) {
    const std::string pattern = white_space_classes(file_pattern);
    int error = 0;
    PCRE2_SIZE offset = 0;
    // \C would match single bytes inside a character and read past the text.
    auto* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                               PCRE2_UTF | PCRE2_UCP | PCRE2_NEVER_BACKSLASH_C, &error, &offset, nullptr);
    if (code == nullptr) {
      PCRE2_UCHAR message[256];
      pcre2_get_error_message(error, message, sizeof message);
      return std::unexpected(fmt::format("bad pattern `{}`: {}", file_pattern,
                                         reinterpret_cast<const char*>(message)));
    }
    pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);  // falls back to the interpreter on failure
    return std::shared_ptr<Regex>(new Regex(code));
  }

  // The description files mean Unicode White_Space by \s and \S (PCRE2's \s also takes U+180E):
  // both are rewritten outside \Q...\E, escaped backslashes left alone.
  static std::string white_space_classes(std::string_view p) {
    std::string out;
    out.reserve(p.size() + 16);
    for (std::size_t i = 0; i < p.size(); ++i) {
      if (p[i] != '\\' || i + 1 >= p.size()) {
        out += p[i];
        continue;
      }
      const char next = p[i + 1];
      if (next == 's') {
        out += "\\p{White_Space}";
      } else if (next == 'S') {
        out += "\\P{White_Space}";
      } else if (next == 'Q') {
        auto end = p.find("\\E", i + 2);
        std::size_t stop = end == std::string_view::npos ? p.size() : end + 2;
        out.append(p.substr(i, stop - i));
        i = stop - 1;
        continue;
      } else {
        out += p[i];
        out += next;
      }
      ++i;
    }
    return out;
  }
  ~Regex() { pcre2_code_free(code_); }
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  // Byte ranges of all non-empty, non-overlapping matches; `text` must be valid UTF-8.
  std::expected<std::vector<std::pair<std::size_t, std::size_t>>, std::string> find_all(
      std::string_view text) const {
    std::vector<std::pair<std::size_t, std::size_t>> found;
    auto* data = pcre2_match_data_create_from_pattern(code_, nullptr);
    if (data == nullptr) return std::unexpected(std::string("out of memory"));
    // Patterns come from outside: a pathological one fails instead of running for ever.
    static thread_local const MatchContext context;
    std::size_t at = 0;
    while (at <= text.size()) {
      int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), at,
                           PCRE2_NO_UTF_CHECK, data, context.get());
      if (rc == PCRE2_ERROR_NOMATCH) break;
      if (rc < 0) {
        pcre2_match_data_free(data);
        return std::unexpected(fmt::format("pattern match failed ({})", rc));
      }
      auto* ov = pcre2_get_ovector_pointer(data);
      std::size_t start = ov[0], end = ov[1];
      if (end > start) {
        found.emplace_back(start, end);
        at = end;
      } else {
        if (start >= text.size()) break;
        at = start + char_len(static_cast<unsigned char>(text[start]));
      }
    }
    pcre2_match_data_free(data);
    return found;
  }

 private:
  explicit Regex(pcre2_code* code) : code_(code) {}
  pcre2_code* code_;
};

constexpr const char* kByteLevelPattern =
    R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";

// A "String" or "Regex" pattern of the description.
struct Pattern {
  std::string literal;
  std::shared_ptr<Regex> regex;

  std::expected<std::vector<std::pair<std::size_t, std::size_t>>, std::string> find_all(
      std::string_view text) const {
    if (regex) return regex->find_all(text);
    std::vector<std::pair<std::size_t, std::size_t>> found;
    if (literal.empty()) return found;
    for (std::size_t at = text.find(literal); at != std::string_view::npos;
         at = text.find(literal, at + literal.size()))
      found.emplace_back(at, at + literal.size());
    return found;
  }
};

std::expected<Pattern, std::string> read_pattern(const json& j) {
  if (!j.is_object()) return std::unexpected(std::string("pattern must be an object"));
  Pattern p;
  if (auto it = j.find("String"); it != j.end() && it->is_string()) {
    p.literal = it->get<std::string>();
    return p;
  }
  if (auto it = j.find("Regex"); it != j.end() && it->is_string()) {
    auto re = Regex::compile(it->get<std::string>());
    if (!re) return std::unexpected(re.error());
    p.regex = *re;
    return p;
  }
  return std::unexpected(std::string("pattern needs `String` or `Regex`"));
}

// ---- splitting with a delimiter behaviour --------------------------------------------------------

enum class Behavior { removed, isolated, merged_with_previous, merged_with_next, contiguous };

std::expected<Behavior, std::string> read_behavior(const json& j) {
  std::string b = j.is_string() ? j.get<std::string>() : "";
  if (b == "Removed") return Behavior::removed;
  if (b == "Isolated") return Behavior::isolated;
  if (b == "MergedWithPrevious") return Behavior::merged_with_previous;
  if (b == "MergedWithNext") return Behavior::merged_with_next;
  if (b == "Contiguous") return Behavior::contiguous;
  return std::unexpected(fmt::format("unsupported split behavior `{}`", b));
}

using Range = std::pair<std::size_t, std::size_t>;

// Cuts `text` at the matches (or, inverted, at the gaps between them) by the behaviour. Every
// piece is a contiguous byte range of `text`; empty pieces are left out.
std::vector<Range> split_ranges(std::size_t size, const std::vector<Range>& matches, bool invert,
                                Behavior behavior) {
  struct Seg {
    std::size_t start, end;
    bool delimiter;
  };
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
      case Behavior::merged_with_previous:
        if (seg.delimiter && !pieces.empty() && !last_delim) pieces.back().second = part.second;
        else pieces.push_back(part);
        break;
      case Behavior::merged_with_next:
        // A delimiter joins the piece after it, unless that piece is a delimiter too.
        if (pending_next) pieces.back().second = part.second;
        else pieces.push_back(part);
        pending_next = seg.delimiter && k + 1 < segs.size() && !segs[k + 1].delimiter;
        break;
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

// A borrowed callable: pieces are handed on without being collected first.
template <class Sig>
class FunctionRef;
template <class R, class... Args>
class FunctionRef<R(Args...)> {
 public:
  template <class F>
  FunctionRef(F& f) : object_(&f), call_([](void* o, Args... args) -> R { return (*static_cast<F*>(o))(args...); }) {}
  R operator()(Args... args) const { return call_(object_, args...); }

 private:
  void* object_;
  R (*call_)(void*, Args...);
};

using Status = std::expected<void, std::string>;
// Receives one piece and whether it starts at the beginning of the text.
using Sink = FunctionRef<Status(std::string_view, bool)>;

// ---- normalisers ------------------------------------------------------------------------------

struct Normalizer {
  enum class Kind { nfc, nfd, nfkc, nfkd, lowercase, strip, strip_accents, replace, prepend, sequence };
  Kind kind = Kind::nfc;
  bool left = false, right = false;
  Pattern pattern;
  std::string content;
  std::vector<Normalizer> children;

  std::expected<void, std::string> apply(std::string& s) const {
    switch (kind) {
      case Kind::nfc:
      case Kind::nfd:
      case Kind::nfkc:
      case Kind::nfkd: {
        int opt = UTF8PROC_STABLE;
        if (kind == Kind::nfc || kind == Kind::nfkc) opt |= UTF8PROC_COMPOSE;
        else opt |= UTF8PROC_DECOMPOSE;
        if (kind == Kind::nfkc || kind == Kind::nfkd) opt |= UTF8PROC_COMPAT;
        auto r = utf8_map(s, opt);
        if (!r) return std::unexpected(r.error());
        s = std::move(*r);
        return {};
      }
      case Kind::lowercase: {
        std::string out;
        out.reserve(s.size());
        for (std::size_t i = 0; i < s.size();) {
          auto n = char_len(static_cast<unsigned char>(s[i]));
          append_utf8(out, utf8proc_tolower(decode_at(s, i)));
          i += n;
        }
        s = std::move(out);
        return {};
      }
      case Kind::strip: {
        std::size_t b = 0, e = s.size();
        if (left)
          while (b < e && is_white_space(decode_at(s, b))) b += char_len(static_cast<unsigned char>(s[b]));
        if (right)
          while (e > b) {
            std::size_t p = e - 1;
            while (p > b && (static_cast<unsigned char>(s[p]) & 0xC0) == 0x80) --p;
            if (!is_white_space(decode_at(s, p))) break;
            e = p;
          }
        s = s.substr(b, e - b);
        return {};
      }
      case Kind::strip_accents: {
        std::string out;
        for (std::size_t i = 0; i < s.size();) {
          auto n = char_len(static_cast<unsigned char>(s[i]));
          if (utf8proc_category(decode_at(s, i)) != UTF8PROC_CATEGORY_MN) out.append(s, i, n);
          i += n;
        }
        s = std::move(out);
        return {};
      }
      case Kind::replace: {
        auto found = pattern.find_all(s);
        if (!found) return std::unexpected(found.error());
        std::string out;
        std::size_t at = 0;
        for (auto [b, e] : *found) {
          out.append(s, at, b - at);
          out += content;
          at = e;
        }
        out.append(s, at);
        s = std::move(out);
        return {};
      }
      case Kind::prepend:
        if (!s.empty()) s.insert(0, content);
        return {};
      case Kind::sequence:
        for (const auto& c : children)
          if (auto r = c.apply(s); !r) return r;
        return {};
    }
    return {};
  }
};

std::expected<Normalizer, std::string> read_normalizer(const json& j) {
  Normalizer n;
  std::string type = j.value("type", "");
  using K = Normalizer::Kind;
  if (type == "NFC") n.kind = K::nfc;
  else if (type == "NFD") n.kind = K::nfd;
  else if (type == "NFKC") n.kind = K::nfkc;
  else if (type == "NFKD") n.kind = K::nfkd;
  else if (type == "Lowercase") n.kind = K::lowercase;
  else if (type == "StripAccents") n.kind = K::strip_accents;
  else if (type == "Strip") {
    n.kind = K::strip;
    n.left = j.value("strip_left", true);
    n.right = j.value("strip_right", true);
  } else if (type == "Replace") {
    n.kind = K::replace;
    auto p = read_pattern(j.value("pattern", json()));
    if (!p) return std::unexpected(p.error());
    n.pattern = std::move(*p);
    n.content = j.value("content", "");
  } else if (type == "Prepend") {
    n.kind = K::prepend;
    n.content = j.value("prepend", "");
  } else if (type == "Sequence") {
    n.kind = K::sequence;
    for (const auto& c : j.value("normalizers", json::array())) {
      auto child = read_normalizer(c);
      if (!child) return child;
      n.children.push_back(std::move(*child));
    }
  } else {
    return std::unexpected(fmt::format("unsupported normalizer `{}`", type));
  }
  return n;
}

// ---- pre-tokenisers ----------------------------------------------------------------------------

struct PreTokenizer {
  enum class Kind { byte_level, split, sequence, metaspace };
  Kind kind = Kind::split;
  bool add_prefix_space = false;
  bool use_regex = true;
  Pattern pattern;
  bool invert = false;
  Behavior behavior = Behavior::isolated;
  std::string replacement;
  std::string prepend_scheme;  // "always", "first", "never"
  bool split = true;
  std::vector<PreTokenizer> children;

  // Cuts `piece` and hands every resulting piece to `emit`, in order.
  Status run(std::string_view piece, bool first, Sink emit) const {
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
        std::string mapped;
        for (auto [b, e] : ranges) {
          mapped.clear();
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
        bool prepend = prepend_scheme == "always" || (prepend_scheme == "first" && first);
        if (prepend && !s.starts_with(replacement)) s.insert(0, replacement);
        if (!split) return s.empty() ? Status{} : emit(s, first);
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

 private:
  Status run_chain(std::size_t index, std::string_view piece, bool first, Sink emit) const {
    if (index == children.size()) return emit(piece, first);
    auto next = [&](std::string_view p, bool f) { return run_chain(index + 1, p, f, emit); };
    return children[index].run(piece, first, Sink(next));
  }
};

std::expected<PreTokenizer, std::string> regex_split(const std::string& re, bool invert,
                                                     Behavior behavior) {
  auto r = Regex::compile(re);
  if (!r) return std::unexpected(r.error());
  PreTokenizer p;
  p.kind = PreTokenizer::Kind::split;
  p.pattern.regex = *r;
  p.invert = invert;
  p.behavior = behavior;
  return p;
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
      auto r = Regex::compile(kByteLevelPattern);
      if (!r) return std::unexpected(r.error());
      p.pattern.regex = *r;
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

// ---- added tokens ------------------------------------------------------------------------------

struct AddedToken {
  std::string content;
  std::uint32_t id = 0;
  bool single_word = false, lstrip = false, rstrip = false, normalized = false, special = false;
};

// Finds added tokens in a text: leftmost match, longest token first at the same place. The
// tokens sit in a byte trie, so each position costs one walk along the text however many tokens
// share a first byte.
class AddedMatcher {
 public:
  void add(const AddedToken* token) {
    if (token->content.empty()) return;
    if (nodes_.empty()) nodes_.emplace_back();
    std::uint32_t node = 0;
    for (char ch : token->content) {
      const auto byte = static_cast<unsigned char>(ch);
      std::uint32_t next = child(node, byte);
      if (next == 0) {
        next = static_cast<std::uint32_t>(nodes_.size());
        auto& edges = nodes_[node].edges;
        edges.insert(std::lower_bound(edges.begin(), edges.end(), std::make_pair(byte, std::uint32_t{0})),
                     {byte, next});
        nodes_.emplace_back();
        if (node == 0) root_[byte] = next;
      }
      node = next;
    }
    // Of two tokens with the same text the first one counts.
    if (nodes_[node].token == nullptr) nodes_[node].token = token;
  }

  struct Piece {
    std::string text;
    const AddedToken* token = nullptr;
  };

  // Cuts `text` into plain pieces and added-token pieces.
  std::vector<Piece> split(std::string_view text) const {
    std::vector<Piece> out;
    if (nodes_.empty()) {
      if (!text.empty()) out.push_back({std::string(text), nullptr});
      return out;
    }
    std::size_t plain_start = 0;
    std::size_t i = 0;
    std::vector<std::pair<std::size_t, const AddedToken*>> found;  // end, token; shortest first
    while (i < text.size()) {
      const AddedToken* hit = nullptr;
      std::size_t hit_end = 0;
      found.clear();
      for (std::uint32_t node = root_[static_cast<unsigned char>(text[i])], at = static_cast<std::uint32_t>(i + 1);
           node != 0; ++at) {
        if (nodes_[node].token != nullptr) found.emplace_back(at, nodes_[node].token);
        if (at >= text.size()) break;
        node = child(node, static_cast<unsigned char>(text[at]));
      }
      for (auto f = found.rbegin(); f != found.rend(); ++f) {
        if (f->second->single_word && !at_word_bounds(text, i, f->first)) continue;
        hit = f->second;
        hit_end = f->first;
        break;
      }
      if (hit == nullptr) {
        i += char_len(static_cast<unsigned char>(text[i]));
        continue;
      }
      std::size_t start = i, end = hit_end;
      if (hit->lstrip)
        while (start > plain_start && is_space_before(text, start)) start = prev_char(text, start);
      if (hit->rstrip)
        while (end < text.size() && is_white_space(decode_at(text, end)))
          end += char_len(static_cast<unsigned char>(text[end]));
      if (start > plain_start)
        out.push_back({std::string(text.substr(plain_start, start - plain_start)), nullptr});
      out.push_back({std::string(hit->content), hit});
      plain_start = i = end;
    }
    if (plain_start < text.size())
      out.push_back({std::string(text.substr(plain_start)), nullptr});
    return out;
  }

 private:
  struct Node {
    std::vector<std::pair<unsigned char, std::uint32_t>> edges;  // sorted by byte
    const AddedToken* token = nullptr;
  };

  std::uint32_t child(std::uint32_t node, unsigned char byte) const {
    if (node == 0) return root_[byte];
    const auto& edges = nodes_[node].edges;
    auto it = std::lower_bound(edges.begin(), edges.end(), std::make_pair(byte, std::uint32_t{0}));
    return it != edges.end() && it->first == byte ? it->second : 0;
  }

  static std::size_t prev_char(std::string_view s, std::size_t i) {
    do --i;
    while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80);
    return i;
  }
  static bool is_space_before(std::string_view s, std::size_t i) {
    return is_white_space(decode_at(s, prev_char(s, i)));
  }
  static bool at_word_bounds(std::string_view s, std::size_t b, std::size_t e) {
    if (b > 0 && is_word_char(decode_at(s, prev_char(s, b)))) return false;
    if (e < s.size() && is_word_char(decode_at(s, e))) return false;
    return true;
  }

  std::vector<Node> nodes_;  // node 0 is the root; no edge leads back to it
  std::array<std::uint32_t, 256> root_{};
};

// ---- post-processors ---------------------------------------------------------------------------

struct PostProcessor {
  // Ids put before and after the sequence of a single text.
  std::vector<std::uint32_t> before, after;
};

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
    if (cls.size() != 2 || sep.size() != 2 || !cls[1].is_number_unsigned() || !sep[1].is_number_unsigned())
      return std::unexpected(fmt::format("{} needs `cls` and `sep`", type));
    pp.before.push_back(cls[1].get<std::uint32_t>());
    pp.after.push_back(sep[1].get<std::uint32_t>());
    return {};
  }
  if (type == "TemplateProcessing") {
    auto specials = j.value("special_tokens", json::object());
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

// ---- BPE model ---------------------------------------------------------------------------------

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
};

struct Bpe {
  std::unordered_map<std::string, std::uint32_t, TextHash, std::equal_to<>> vocab;
  std::unordered_map<std::uint64_t, std::pair<std::uint32_t, std::uint32_t>> merges;  // pair -> rank, id
  std::optional<std::uint32_t> unk;
  bool fuse_unk = false;
  bool byte_fallback = false;
  bool ignore_merges = false;
  std::string prefix, suffix;
  std::array<std::optional<std::uint32_t>, 256> byte_tokens{};

  static std::uint64_t key(std::uint32_t a, std::uint32_t b) {
    return (static_cast<std::uint64_t>(a) << 32) | b;
  }

  std::optional<std::uint32_t> find(std::string_view s) const {
    auto it = vocab.find(s);
    if (it == vocab.end()) return std::nullopt;
    return it->second;
  }

  std::expected<void, std::string> tokenize(std::string_view word, std::vector<std::uint32_t>& out) const {
    if (word.empty()) return {};
    if (ignore_merges)
      if (auto id = find(word)) {
        out.push_back(*id);
        return {};
      }
    struct Sym {
      std::uint32_t id;
      int prev, next;
      bool alive;
    };
    std::vector<Sym> syms;
    syms.reserve(word.size());
    bool last_unk = false;
    std::string piece;
    for (std::size_t i = 0; i < word.size();) {
      auto n = char_len(static_cast<unsigned char>(word[i]));
      piece.clear();
      if (i > 0) piece += prefix;
      piece.append(word.substr(i, n));
      if (i + n >= word.size()) piece += suffix;
      auto push = [&](std::uint32_t id) {
        int idx = static_cast<int>(syms.size());
        syms.push_back({id, idx - 1, idx + 1, true});
      };
      if (auto id = find(piece)) {
        push(*id);
        last_unk = false;
      } else {
        bool done = false;
        if (byte_fallback) {
          bool all = true;
          for (std::size_t k = i; k < i + n; ++k)
            if (!byte_tokens[static_cast<unsigned char>(word[k])]) all = false;
          if (all) {
            for (std::size_t k = i; k < i + n; ++k) push(*byte_tokens[static_cast<unsigned char>(word[k])]);
            done = true;
            last_unk = false;
          }
        }
        if (!done) {
          if (!unk)
            return std::unexpected(fmt::format("no token for `{}`", word.substr(i, n)));
          if (!(fuse_unk && last_unk)) push(*unk);
          last_unk = true;
        }
      }
      i += n;
    }
    if (!syms.empty()) syms.back().next = -1;

    struct Cand {
      std::uint32_t rank;
      int left;
      std::uint32_t left_id, right_id, new_id;
      bool operator>(const Cand& o) const {
        return rank != o.rank ? rank > o.rank : left > o.left;
      }
    };
    std::priority_queue<Cand, std::vector<Cand>, std::greater<>> queue;
    auto consider = [&](int l) {
      if (l < 0) return;
      int r = syms[static_cast<std::size_t>(l)].next;
      if (r < 0) return;
      auto it = merges.find(key(syms[static_cast<std::size_t>(l)].id, syms[static_cast<std::size_t>(r)].id));
      if (it == merges.end()) return;
      queue.push({it->second.first, l, syms[static_cast<std::size_t>(l)].id,
                  syms[static_cast<std::size_t>(r)].id, it->second.second});
    };
    for (int i = 0; i + 1 < static_cast<int>(syms.size()); ++i) consider(i);
    while (!queue.empty()) {
      Cand c = queue.top();
      queue.pop();
      auto& l = syms[static_cast<std::size_t>(c.left)];
      if (!l.alive || l.id != c.left_id || l.next < 0) continue;
      auto& r = syms[static_cast<std::size_t>(l.next)];
      if (!r.alive || r.id != c.right_id) continue;
      l.id = c.new_id;
      r.alive = false;
      l.next = r.next;
      if (r.next >= 0) syms[static_cast<std::size_t>(r.next)].prev = c.left;
      consider(l.prev);
      consider(c.left);
    }
    for (const auto& s : syms)
      if (s.alive) out.push_back(s.id);
    return {};
  }
};

// The vocabulary and merges of a description, read straight from the text: they are most of a
// large file, and building a JSON tree for them first cost most of the load time.
struct BpeTables {
  std::vector<std::pair<std::string, std::uint64_t>> vocab;
  std::vector<std::pair<std::string, std::string>> merges;
  bool vocab_seen = false, merges_seen = false;
  std::optional<std::string> error;
};

// Builds the tree for everything but model.vocab and model.merges, which go to BpeTables (the
// tree gets an empty object and array in their place).
class DescriptionSax {
 public:
  DescriptionSax(json& root, BpeTables& tables) : dom_(root, false), tables_(tables) {}

  bool null() { return intercept() ? table_value_fault() : dom_.null(); }
  bool boolean(bool v) { return intercept() ? table_value_fault() : dom_.boolean(v); }
  bool number_integer(json::number_integer_t v) { return intercept() ? table_value_fault() : dom_.number_integer(v); }
  bool number_unsigned(json::number_unsigned_t v) {
    if (mode_ == Mode::vocab && depth_ == table_depth_) {
      tables_.vocab.emplace_back(std::move(key_), v);
      return true;
    }
    return intercept() ? table_value_fault() : dom_.number_unsigned(v);
  }
  bool number_float(json::number_float_t v, const std::string& text) {
    return intercept() ? table_value_fault() : dom_.number_float(v, text);
  }
  bool string(std::string& v) {
    if (mode_ == Mode::merges) {
      if (depth_ == table_depth_) {
        auto sp = v.find(' ');
        if (sp == std::string::npos || v.find(' ', sp + 1) != std::string::npos) {
          tables_.error = fmt::format("bad merge `{}`", v);
          return false;
        }
        tables_.merges.emplace_back(v.substr(0, sp), v.substr(sp + 1));
        return true;
      }
      if (depth_ == table_depth_ + 1 && pair_.size() < 2) {
        pair_.push_back(std::move(v));
        return true;
      }
      return table_value_fault();
    }
    return intercept() ? table_value_fault() : dom_.string(v);
  }
  bool binary(json::binary_t& v) { return intercept() ? table_value_fault() : dom_.binary(v); }

  bool start_object(std::size_t n) {
    if (intercept()) return table_value_fault();
    ++depth_;
    if (depth_ == 3 && model_ && pending_ == Mode::vocab) return enter(Mode::vocab);
    model_ = depth_ == 2 && pending_model_;
    pending_model_ = false;
    model_stack_.push_back(model_);
    return dom_.start_object(n);
  }
  bool key(std::string& k) {
    if (mode_ == Mode::vocab) {
      key_ = std::move(k);
      return true;
    }
    if (depth_ == 1) pending_model_ = k == "model";
    if (depth_ == 2 && model_) {
      pending_ = k == "vocab" ? Mode::vocab : k == "merges" ? Mode::merges : Mode::none;
    }
    return dom_.key(k);
  }
  bool end_object() {
    if (mode_ == Mode::vocab && depth_ == table_depth_) return leave(true);
    if (mode_ != Mode::none) return table_value_fault();
    --depth_;
    model_stack_.pop_back();
    model_ = !model_stack_.empty() && model_stack_.back();
    return dom_.end_object();
  }
  bool start_array(std::size_t n) {
    if (mode_ == Mode::merges && depth_ == table_depth_) {
      ++depth_;
      pair_.clear();
      return true;
    }
    if (intercept()) return table_value_fault();
    ++depth_;
    if (depth_ == 3 && model_ && pending_ == Mode::merges) return enter(Mode::merges);
    model_stack_.push_back(false);
    model_ = false;
    return dom_.start_array(n);
  }
  bool end_array() {
    if (mode_ == Mode::merges) {
      if (depth_ == table_depth_) return leave(false);
      if (depth_ == table_depth_ + 1) {
        --depth_;
        if (pair_.size() != 2) {
          tables_.error = "bad merge entry";
          return false;
        }
        tables_.merges.emplace_back(std::move(pair_[0]), std::move(pair_[1]));
        return true;
      }
    }
    --depth_;
    model_stack_.pop_back();
    model_ = !model_stack_.empty() && model_stack_.back();
    return dom_.end_array();
  }
  bool parse_error(std::size_t position, const std::string& last_token, const nlohmann::detail::exception& ex) {
    return dom_.parse_error(position, last_token, ex);
  }
  bool is_errored() const { return dom_.is_errored(); }

 private:
  enum class Mode { none, vocab, merges };

  bool intercept() const { return mode_ != Mode::none; }
  bool table_value_fault() {
    tables_.error = mode_ == Mode::vocab ? fmt::format("bad id for token `{}`", key_) : std::string("bad merge entry");
    return false;
  }
  bool enter(Mode m) {
    mode_ = m;
    table_depth_ = depth_;
    pending_ = Mode::none;
    (m == Mode::vocab ? tables_.vocab_seen : tables_.merges_seen) = true;
    return true;
  }
  bool leave(bool object) {
    mode_ = Mode::none;
    --depth_;
    // The tree keeps an empty placeholder of the same kind.
    return object ? dom_.start_object(0) && dom_.end_object() : dom_.start_array(0) && dom_.end_array();
  }

  nlohmann::detail::json_sax_dom_parser<json> dom_;
  BpeTables& tables_;
  Mode mode_ = Mode::none, pending_ = Mode::none;
  std::size_t depth_ = 0, table_depth_ = 0;
  bool model_ = false, pending_model_ = false;
  std::vector<bool> model_stack_;
  std::string key_;
  std::vector<std::string> pair_;
};

std::expected<void, std::string> read_bpe(const json& j, BpeTables& tables, Bpe& bpe) {
  std::string type = j.value("type", "BPE");
  if (type != "BPE") return std::unexpected(fmt::format("unsupported model type `{}`", type));
  if (!tables.vocab_seen) return std::unexpected(std::string("model has no vocab"));
  bpe.vocab.reserve(tables.vocab.size());
  for (auto& [token, id] : tables.vocab) {
    if (id > UINT32_MAX) return std::unexpected(fmt::format("bad id for token `{}`", token));
    // Of a repeated token the last id counts, as in a JSON object.
    bpe.vocab.insert_or_assign(std::move(token), static_cast<std::uint32_t>(id));
  }
  tables.vocab = {};
  bpe.prefix = j.value("continuing_subword_prefix", json()).is_string() ? j["continuing_subword_prefix"].get<std::string>() : "";
  bpe.suffix = j.value("end_of_word_suffix", json()).is_string() ? j["end_of_word_suffix"].get<std::string>() : "";
  bpe.fuse_unk = j.value("fuse_unk", false);
  bpe.byte_fallback = j.value("byte_fallback", false);
  bpe.ignore_merges = j.value("ignore_merges", false);
  if (auto u = j.find("unk_token"); u != j.end() && u->is_string()) {
    bpe.unk = bpe.find(u->get<std::string>());
    if (!bpe.unk) return std::unexpected(fmt::format("unk_token `{}` is not in the vocab", u->get<std::string>()));
  }
  for (int b = 0; b < 256; ++b)
    bpe.byte_tokens[static_cast<std::size_t>(b)] = bpe.find(fmt::format("<0x{:02X}>", b));

  std::uint32_t rank = 0;
  bpe.merges.reserve(tables.merges.size());
  std::string joined;
  for (const auto& [a, b] : tables.merges) {
    auto ia = bpe.find(a), ib = bpe.find(b);
    joined = a;
    if (!bpe.prefix.empty() && b.starts_with(bpe.prefix)) joined += b.substr(bpe.prefix.size());
    else joined += b;
    auto ij = bpe.find(joined);
    if (!ia || !ib || !ij) return std::unexpected(fmt::format("merge `{} {}` uses a token outside the vocab", a, b));
    bpe.merges.try_emplace(Bpe::key(*ia, *ib), rank, *ij);
    ++rank;
  }
  return {};
}

// A length of the truncation or padding settings: absent or null gives `fallback`; anything but
// a whole number up to kMaxLength is refused before it can size an allocation.
constexpr std::uint64_t kMaxLength = 1u << 20;
std::expected<std::size_t, std::string> bounded_length(const json& j, const char* key, std::size_t fallback) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return fallback;
  if (!it->is_number_unsigned() || it->get<std::uint64_t>() > kMaxLength)
    return std::unexpected(fmt::format("`{}` must be a whole number up to {}", key, kMaxLength));
  return static_cast<std::size_t>(it->get<std::uint64_t>());
}

}  // namespace

// ---- the tokenizer -----------------------------------------------------------------------------

struct Tokenizer::Impl {
  std::optional<Normalizer> normalizer;
  std::optional<PreTokenizer> pre_tokenizer;
  Bpe model;
  PostProcessor post;
  std::vector<AddedToken> added;
  AddedMatcher raw_matcher, normalized_matcher;
  std::unordered_map<std::uint32_t, const AddedToken*> added_by_id;
  std::vector<std::string> id_to_token;
  bool byte_level_decode = false;

  std::optional<std::size_t> truncate_to;
  bool truncate_left = false;
  std::optional<std::size_t> pad_fixed;
  std::size_t pad_multiple = 0;
  bool pad_left = false;
  std::uint32_t pad_id = 0;
  bool padding = false;
};

std::expected<Tokenizer, std::string> Tokenizer::from_json_text(std::string_view text) {
  json j;
  BpeTables tables;
  try {
    DescriptionSax sax(j, tables);
    const bool ok = json::sax_parse(text, &sax);
    if (tables.error) return std::unexpected(*tables.error);
    if (!ok) return std::unexpected(std::string("tokenizer description is not JSON"));
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("tokenizer description is not JSON: {}", e.what()));
  }
  if (!j.is_object()) return std::unexpected(std::string("tokenizer description is not an object"));
  auto impl = std::make_shared<Impl>();
  try {
    if (auto m = j.find("model"); m != j.end() && m->is_object()) {
      if (auto r = read_bpe(*m, tables, impl->model); !r) return std::unexpected(r.error());
    } else {
      return std::unexpected(std::string("tokenizer description has no model"));
    }
    if (auto n = j.find("normalizer"); n != j.end() && !n->is_null()) {
      auto r = read_normalizer(*n);
      if (!r) return std::unexpected(r.error());
      impl->normalizer = std::move(*r);
    }
    if (auto p = j.find("pre_tokenizer"); p != j.end() && !p->is_null()) {
      auto r = read_pre_tokenizer(*p);
      if (!r) return std::unexpected(r.error());
      impl->pre_tokenizer = std::move(*r);
    }
    if (auto p = j.find("post_processor"); p != j.end() && !p->is_null())
      if (auto r = read_post_processor(*p, impl->post); !r) return std::unexpected(r.error());
    if (auto d = j.find("decoder"); d != j.end() && d->is_object()) {
      std::string dt = d->value("type", "");
      impl->byte_level_decode = dt == "ByteLevel";
      if (dt == "Sequence")
        for (const auto& c : d->value("decoders", json::array()))
          if (c.value("type", "") == "ByteLevel") impl->byte_level_decode = true;
    }
    for (const auto& a : j.value("added_tokens", json::array())) {
      AddedToken t;
      if (!a.contains("id") || !a["id"].is_number_unsigned() || !a.contains("content") || !a["content"].is_string())
        return std::unexpected(std::string("added token needs `id` and `content`"));
      t.id = a["id"].get<std::uint32_t>();
      t.content = a["content"].get<std::string>();
      t.single_word = a.value("single_word", false);
      t.lstrip = a.value("lstrip", false);
      t.rstrip = a.value("rstrip", false);
      t.special = a.value("special", false);
      t.normalized = a.value("normalized", !t.special);
      impl->added.push_back(std::move(t));
    }
    if (auto t = j.find("truncation"); t != j.end() && t->is_object()) {
      auto length = bounded_length(*t, "max_length", 512);
      if (!length) return std::unexpected(length.error());
      impl->truncate_to = *length;
      impl->truncate_left = t->value("direction", "Right") == "Left";
    }
    if (auto p = j.find("padding"); p != j.end() && p->is_object()) {
      impl->padding = true;
      auto strategy = p->value("strategy", json("BatchLongest"));
      if (strategy.is_object() && strategy.contains("Fixed")) {
        auto fixed = bounded_length(strategy, "Fixed", 0);
        if (!fixed) return std::unexpected(fixed.error());
        impl->pad_fixed = *fixed;
      }
      auto multiple = bounded_length(*p, "pad_to_multiple_of", 0);
      if (!multiple) return std::unexpected(multiple.error());
      impl->pad_multiple = *multiple;
      impl->pad_left = p->value("direction", "Right") == "Left";
      auto pad_id = p->value("pad_id", json(0));
      if (!pad_id.is_number_unsigned() || pad_id.get<std::uint64_t>() > UINT32_MAX)
        return std::unexpected(std::string("padding `pad_id` must be a token id"));
      impl->pad_id = pad_id.get<std::uint32_t>();
    }
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("bad tokenizer description: {}", e.what()));
  }

  // The added tokens are complete now, so pointers into the list stay valid.
  for (const auto& t : impl->added) {
    (t.normalized && impl->normalizer ? impl->normalized_matcher : impl->raw_matcher).add(&t);
    impl->added_by_id[t.id] = &t;
  }
  std::uint32_t max_id = 0;
  for (const auto& [tok, id] : impl->model.vocab) max_id = std::max(max_id, id);
  for (const auto& t : impl->added) max_id = std::max(max_id, t.id);
  // Ids index a table; a stray huge id must not make the load allocate gigabytes.
  if (max_id >= (1u << 24) && max_id / 4 > impl->model.vocab.size() + impl->added.size())
    return std::unexpected(fmt::format("token id {} is far beyond the vocabulary", max_id));
  impl->id_to_token.resize(static_cast<std::size_t>(max_id) + 1);
  for (const auto& [tok, id] : impl->model.vocab) impl->id_to_token[id] = tok;
  for (const auto& t : impl->added) impl->id_to_token[t.id] = t.content;
  if (!impl->byte_level_decode && impl->pre_tokenizer &&
      impl->pre_tokenizer->kind == PreTokenizer::Kind::byte_level)
    impl->byte_level_decode = true;
  return Tokenizer(std::move(impl));
}

std::expected<Tokenizer, std::string> Tokenizer::from_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(fmt::format("cannot read {}", path.string()));
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return std::unexpected(fmt::format("cannot read {}", path.string()));
  return from_json_text(buf.str());
}

std::expected<std::vector<std::uint32_t>, std::string> Tokenizer::encode(std::string_view text,
                                                                         bool add_special_tokens) const {
  const Impl& m = *impl_;
  if (!valid_utf8(text)) return std::unexpected(std::string("text is not valid UTF-8"));
  std::vector<std::uint32_t> ids;
  bool first = true;
  auto to_ids = [&](std::string_view piece, bool) { return m.model.tokenize(piece, ids); };
  auto encode_plain = [&](std::string_view piece) -> Status {
    bool at_start = first;
    first = false;
    if (!m.pre_tokenizer) return m.model.tokenize(piece, ids);
    return m.pre_tokenizer->run(piece, at_start, Sink(to_ids));
  };
  for (auto& raw : m.raw_matcher.split(text)) {
    if (raw.token) {
      ids.push_back(raw.token->id);
      first = false;
      continue;
    }
    std::string normalized = std::move(raw.text);
    if (m.normalizer)
      if (auto r = m.normalizer->apply(normalized); !r) return std::unexpected(r.error());
    for (auto& piece : m.normalized_matcher.split(normalized)) {
      if (piece.token) {
        ids.push_back(piece.token->id);
        first = false;
        continue;
      }
      if (auto r = encode_plain(piece.text); !r) return std::unexpected(r.error());
    }
  }

  std::size_t specials = add_special_tokens ? m.post.before.size() + m.post.after.size() : 0;
  if (m.truncate_to) {
    std::size_t room = *m.truncate_to > specials ? *m.truncate_to - specials : 0;
    if (ids.size() > room) {
      if (m.truncate_left) ids.erase(ids.begin(), ids.end() - static_cast<std::ptrdiff_t>(room));
      else ids.resize(room);
    }
  }
  if (add_special_tokens) {
    ids.insert(ids.begin(), m.post.before.begin(), m.post.before.end());
    ids.insert(ids.end(), m.post.after.begin(), m.post.after.end());
  }
  if (m.padding) {
    std::size_t target = ids.size();
    if (m.pad_fixed) target = std::max(target, *m.pad_fixed);
    if (m.pad_multiple > 0 && target % m.pad_multiple != 0)
      target += m.pad_multiple - target % m.pad_multiple;
    if (target > ids.size()) {
      std::size_t extra = target - ids.size();
      if (m.pad_left) ids.insert(ids.begin(), extra, m.pad_id);
      else ids.insert(ids.end(), extra, m.pad_id);
    }
  }
  return ids;
}

std::expected<std::string, std::string> Tokenizer::decode(const std::vector<std::uint32_t>& ids,
                                                          bool skip_special_tokens) const {
  const Impl& m = *impl_;
  const auto& alphabet = byte_alphabet();
  std::string out;
  for (auto id : ids) {
    if (id >= m.id_to_token.size()) return std::unexpected(fmt::format("unknown token id {}", id));
    if (auto a = m.added_by_id.find(id); a != m.added_by_id.end()) {
      if (!(skip_special_tokens && a->second->special)) out += a->second->content;
      continue;
    }
    const std::string& tok = m.id_to_token[id];
    if (m.model.byte_fallback && tok.size() == 6 && tok.starts_with("<0x") && tok.ends_with(">")) {
      unsigned value = 0;
      auto [end, ec] = std::from_chars(tok.data() + 3, tok.data() + 5, value, 16);
      if (ec == std::errc() && end == tok.data() + 5) {
        out += static_cast<char>(value);
        continue;
      }
    }
    if (!m.byte_level_decode) {
      out += tok;
      continue;
    }
    for (std::size_t i = 0; i < tok.size();) {
      auto n = char_len(static_cast<unsigned char>(tok[i]));
      auto it = alphabet.char_to_byte.find(decode_at(tok, i));
      if (it != alphabet.char_to_byte.end()) out += static_cast<char>(it->second);
      else out.append(tok, i, n);
      i += n;
    }
  }
  return out;
}

std::optional<std::uint32_t> Tokenizer::token_to_id(std::string_view token) const {
  for (const auto& t : impl_->added)
    if (t.content == token) return t.id;
  return impl_->model.find(token);
}

std::optional<std::string> Tokenizer::id_to_token(std::uint32_t id) const {
  if (id >= impl_->id_to_token.size() || impl_->id_to_token[id].empty()) return std::nullopt;
  return impl_->id_to_token[id];
}

std::size_t Tokenizer::vocab_size() const {
  std::size_t n = impl_->model.vocab.size();
  for (const auto& t : impl_->added)
    if (!impl_->model.vocab.contains(t.content)) ++n;
  return n;
}

}  // namespace velk::tokenizer
