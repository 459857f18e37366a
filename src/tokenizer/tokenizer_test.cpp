/*
 * Checks loading, encoding and decoding against token ids that are written out in the cases. Most
 * tests take the JSON of base_description(), change a few fields, turn it into a Tokenizer with
 * load() and compare the ids of short texts. The expected ids rest on the order of kMerges and on
 * the added-token ids, so a change there moves the constants and the numbers in the cases. Where
 * ignore_merges is set, a whole piece found in the vocabulary gives one id, which makes the cuts
 * of the pre-tokeniser visible. The refusal cases call from_json_text() directly, since load()
 * expects success.
 */
#include "tokenizer/tokenizer.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "tokenizer/test_fixture.hpp"

namespace velk::tokenizer {
namespace {

using nlohmann::json;
using Ids = std::vector<std::uint32_t>;

using testing::byte_char;

// Token ids 0..255 are the single bytes (id = byte value); merged tokens follow from 256 in the
// order of the merges below, so every expected id can be worked out by hand.
const std::vector<std::pair<std::string, std::string>> kMerges = {
    {"h", "e"},           // 256 he
    {"l", "l"},           // 257 ll
    {"he", "ll"},         // 258 hell
    {"hell", "o"},        // 259 hello
    {byte_char(' '), "w"},  // 260 Ġw
    {"o", "r"},           // 261 or
    {byte_char(' ') + "w", "or"},  // 262 Ġwor
    {"l", "d"},           // 263 ld
    {byte_char(' ') + "wor", "ld"},  // 264 Ġworld
    {"e", "l"},           // 265 el: ranked after "h e", so "hel" becomes he + l
};
// Each value is 256 plus the position in kMerges: "hello" is at position 3, so 259, and the blank
// with "world" at position 8, so 264. A merge inserted before them shifts these numbers and the
// literal 261 and 263 in the cases.
constexpr std::uint32_t kHe = 256, kLl = 257, kHello = 259, kWorld = 264;
// Ids of the added tokens in base_description(). They lie above 265, the last merged token, so no
// id has two meanings.
constexpr std::uint32_t kBos = 300, kEos = 301, kTool = 302;

// Builds a complete description as a JSON value that the caller may alter before load(). With
// `with_all_bytes` false, ids 128 to 255 have no token, so non-ASCII text cannot be encoded, while
// the merges still work because they are made of ASCII bytes and the blank.
json base_description(bool with_all_bytes = true) {
  json vocab = json::object();
  for (int b = 0; b < 256; ++b)
    if (with_all_bytes || b < 128) vocab[byte_char(b)] = b;
  json merges = json::array();
  std::uint32_t next = 256;
  for (const auto& [a, b] : kMerges) {
    // Vocabulary id and merge rank both follow the list order, so an earlier entry in kMerges has
    // a lower id and also wins over later ones.
    vocab[a + b] = next++;
    merges.push_back(a + " " + b);
  }
  return json{
      {"version", "1.0"},
      {"truncation", nullptr},
      {"padding", nullptr},
      {"added_tokens",
       json::array({
           {{"id", kBos}, {"content", "<s>"}, {"single_word", false}, {"lstrip", false},
            {"rstrip", false}, {"normalized", false}, {"special", true}},
           {{"id", kEos}, {"content", "</s>"}, {"single_word", false}, {"lstrip", false},
            {"rstrip", false}, {"normalized", false}, {"special", true}},
           {{"id", kTool}, {"content", "<|tool|>"}, {"single_word", false}, {"lstrip", false},
            {"rstrip", false}, {"normalized", true}, {"special", false}},
       })},
      {"normalizer", nullptr},
      {"pre_tokenizer", {{"type", "ByteLevel"}, {"add_prefix_space", false}, {"trim_offsets", true}, {"use_regex", true}}},
      {"post_processor",
       {{"type", "TemplateProcessing"},
        {"single", json::array({{{"SpecialToken", {{"id", "<s>"}, {"type_id", 0}}}},
                                {{"Sequence", {{"id", "A"}, {"type_id", 0}}}}})},
        {"pair", json::array()},
        {"special_tokens", {{"<s>", {{"id", "<s>"}, {"ids", {kBos}}, {"tokens", {"<s>"}}}}}}}},
      {"decoder", {{"type", "ByteLevel"}}},
      {"model", {{"type", "BPE"}, {"dropout", nullptr}, {"unk_token", nullptr}, {"vocab", vocab}, {"merges", merges}}},
  };
}

// Goes through the JSON text, so each test also runs the parser. Every call builds a new
// tokenizer, and later changes to the JSON value do not reach one that was loaded before.
Tokenizer load(const json& description) {
  auto t = Tokenizer::from_json_text(description.dump());
  EXPECT_TRUE(t.has_value()) << (t ? "" : t.error());
  return std::move(*t);
}

// Id of a single byte in the base vocabulary. The cast through unsigned char matters where char is
// signed: '\xC3' must give 195, not a huge number from sign extension.
std::uint32_t b(char c) { return static_cast<unsigned char>(c); }

TEST(TokenizerEncode, MergesAndPreTokenizerSplits) {
  auto tok = load(base_description());
  struct Case {
    std::string text;
    Ids ids;
  };
  // "hello" shows the ranks at work: h e l l o becomes he l l o, then he ll o, hell o and hello.
  // In "helloworld" there is no blank, so after hello the rest stays w, or (261) and ld (263), as
  // "w" joins only with a blank before it.
  std::vector<Case> cases = {
      {"", {}},
      {"hello", {kHello}},
      {"hello world", {kHello, kWorld}},
      {"hel", {kHe, b('l')}},             // "h e" outranks "e l"
      {"ell", {b('e'), kLl}},             // "l l" outranks "e l"
      {"helloworld", {kHello, b('w'), 261, 263}},  // without the blank "Ġw" cannot apply
      {"it's", {b('i'), b('t'), b('\''), b('s')}},
      {"a  b", {b('a'), b(' '), b(' '), b('b')}},  // "\s+(?!\S)" leaves the last blank to the word
      {"42x", {b('4'), b('2'), b('x')}},
      {"\xC3\xA9", {0xC3, 0xA9}},         // é goes byte by byte
  };
  for (const auto& c : cases) {
    auto ids = tok.encode(c.text, false);
    ASSERT_TRUE(ids.has_value()) << c.text;
    EXPECT_EQ(*ids, c.ids) << c.text;
  }
}

TEST(TokenizerEncode, AddedTokensAreRecognisedInText) {
  auto tok = load(base_description());
  struct Case {
    std::string text;
    Ids ids;
  };
  // The tool token is the only one marked normalized and not special, so both kinds are looked up
  // here. The last text lacks the closing "|>", so it is ordinary text and comes out byte by byte.
  std::vector<Case> cases = {
      {"<s>hello</s>", {kBos, kHello, kEos}},
      {"hi<|tool|>he", {b('h'), b('i'), kTool, kHe}},
      {"<|tool|><|tool|>", {kTool, kTool}},
      {"<|tool", {b('<'), b('|'), b('t'), b('o'), b('o'), b('l')}},
  };
  for (const auto& c : cases) {
    auto ids = tok.encode(c.text, false);
    ASSERT_TRUE(ids.has_value()) << c.text;
    EXPECT_EQ(*ids, c.ids) << c.text;
  }
}

TEST(TokenizerEncode, ManyAddedTokensWithOneFirstByteLongestFirst) {
  auto d = base_description();
  // Tokens that share prefixes; the longest one that fits wins, a single-word one only at word
  // bounds, else the next shorter one.
  const std::vector<std::pair<std::string, bool>> extra = {
      {"<a", false}, {"<ab", false}, {"<abc", true}, {"<b", false}, {"<|tool|>x", false}};
  // Ids follow the position in `extra`: "<a" is 310, "<ab" 311, "<abc" 312, "<b" 313 and
  // "<|tool|>x" 314.
  for (std::size_t i = 0; i < extra.size(); ++i)
    d["added_tokens"].push_back({{"id", 310 + i}, {"content", extra[i].first}, {"single_word", extra[i].second},
                                 {"special", true}});
  // The id is 1000 plus the number in the token, so "<t30>" is 1030 and "<t2999>" is 3999.
  for (int i = 0; i < 3000; ++i)
    d["added_tokens"].push_back({{"id", 1000 + i}, {"content", "<t" + std::to_string(i) + ">"}, {"special", true}});
  auto tok = load(d);
  struct Case {
    std::string text;
    Ids ids;
  };
  // In "<abd" the longest token that fits is "<ab", which leaves d. "<|tool|>x" wins over the
  // shorter "<|tool|>" when an x follows, and the second tool token then matches on its own. "<t3"
  // without its ">" is no token and falls back to bytes.
  const std::vector<Case> cases = {
      {"<abc", {312}},
      {"x<abc", {b('x'), 311, b('c')}},  // "<abc" is single-word: not after "x"
      {"<abd", {311, b('d')}},
      {"<a<b", {310, 313}},
      {"<|tool|>x<|tool|>", {314, kTool}},
      {"<t2999><t30><t3", {3999, 1030, b('<'), b('t'), b('3')}},
      {"<", {b('<')}},
  };
  for (const auto& c : cases) {
    auto ids = tok.encode(c.text, false);
    ASSERT_TRUE(ids.has_value()) << c.text;
    EXPECT_EQ(*ids, c.ids) << c.text;
  }
}

TEST(TokenizerEncode, PatternWhiteSpaceIsUnicodeWhiteSpace) {
  // U+180E (Mongolian vowel separator) is no White_Space, though PCRE2's \s takes it.
  auto d = base_description();
  d["pre_tokenizer"] = {{"type", "Split"}, {"pattern", {{"Regex", "\\s+|\\S+"}}}, {"behavior", "Isolated"}};
  // With this set, a piece that is in the vocabulary as a whole gets its id directly. Id 500 can
  // therefore appear only if the pattern kept the text in one piece; a cut at the separator would
  // give other ids.
  d["model"]["ignore_merges"] = true;
  const std::string mvs = "\xE1\xA0\x8E";
  // The key is plain UTF-8 rather than byte_char() text, because this description has no ByteLevel
  // step to map the bytes.
  d["model"]["vocab"]["a" + mvs + "b"] = 500;
  d["model"]["vocab"][std::string("\xC2\xA0")] = 501;  // no-break space is White_Space
  auto tok = load(d);
  EXPECT_EQ(tok.encode("a" + mvs + "b", false).value(), (Ids{500}));
  // An escaped backslash before s is a backslash and an s, not white space.
  d["pre_tokenizer"]["pattern"]["Regex"] = "\\\\s";
  auto literal = load(d);
  // The C++ literal stands for the regex of three characters, backslash, backslash, s. It matches
  // the two middle characters of the text, and as that piece is no token, the ids are those of its
  // bytes.
  EXPECT_EQ(literal.encode("x\\sy", false).value(), (Ids{b('x'), b('\\'), b('s'), b('y')}));
}

TEST(TokenizerEncode, SpecialTokensOfThePostProcessorOnlyOnRequest) {
  auto tok = load(base_description());
  EXPECT_EQ(tok.encode("hello", false).value(), (Ids{kHello}));
  EXPECT_EQ(tok.encode("hello", true).value(), (Ids{kBos, kHello}));

  auto bert = base_description();
  // Each entry pairs the token text with its id. `cls` goes before the sequence and `sep` after
  // it, whereas the base template adds only the token in front.
  bert["post_processor"] = {{"type", "BertProcessing"}, {"cls", {"<s>", kBos}}, {"sep", {"</s>", kEos}}};
  EXPECT_EQ(load(bert).encode("hello", true).value(), (Ids{kBos, kHello, kEos}));
}

TEST(TokenizerEncode, TruncationAndPaddingApply) {
  struct Case {
    json truncation, padding;
    bool special;
    std::string text;
    Ids ids;
  };
  // With `max_length` 2 and one special token, a single place is left for text, so "abc" becomes
  // kBos and a. BatchLongest has just one text here, which is itself the longest, so nothing is
  // added until `pad_to_multiple_of` 3 raises two ids to three. The direction says which end is
  // cut or filled.
  std::vector<Case> cases = {
      {{{"max_length", 2}, {"direction", "Right"}}, nullptr, false, "abc", {b('a'), b('b')}},
      {{{"max_length", 2}, {"direction", "Left"}}, nullptr, false, "abc", {b('b'), b('c')}},
      {{{"max_length", 2}}, nullptr, true, "abc", {kBos, b('a')}},  // room is left for the special token
      {nullptr, {{"strategy", {{"Fixed", 4}}}, {"pad_id", 7}}, false, "ab", {b('a'), b('b'), 7, 7}},
      {nullptr, {{"strategy", "BatchLongest"}, {"pad_id", 7}}, false, "ab", {b('a'), b('b')}},
      {nullptr, {{"strategy", "BatchLongest"}, {"pad_to_multiple_of", 3}, {"pad_id", 7}, {"direction", "Left"}},
       false, "ab", {7, b('a'), b('b')}},
  };
  for (const auto& c : cases) {
    auto d = base_description();
    // A nullptr in a case becomes JSON null, which means no truncation or no padding.
    d["truncation"] = c.truncation;
    d["padding"] = c.padding;
    auto ids = load(d).encode(c.text, c.special);
    ASSERT_TRUE(ids.has_value());
    EXPECT_EQ(*ids, c.ids) << c.truncation.dump() << c.padding.dump();
  }
}

TEST(TokenizerEncode, FailsWhenATextHasNoToken) {
  // Without bytes from 0x80 up and without an unknown token, é cannot be encoded.
  auto tok = load(base_description(false));
  // Shows that the reduced vocabulary still encodes ASCII, so the failure below is due to é alone.
  EXPECT_TRUE(tok.encode("hello", false).has_value());
  auto r = tok.encode("caf\xC3\xA9", false);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("no token"), std::string::npos);
  // 0xFF occurs in no valid UTF-8. Only the failure is checked, not its message.
  EXPECT_FALSE(tok.encode("bad \xFF utf8", false).has_value());
}

TEST(TokenizerEncode, UnknownTokenAndByteFallbackInCharacterModels) {
  // A character-level model with Metaspace pre-tokenisation, an unknown token and byte fallback.
  json vocab = {{"<unk>", 0}, {"\xE2\x96\x81", 1}, {"a", 2}, {"b", 3}, {"\xE2\x96\x81" "a", 4}, {"<0xC3>", 5}, {"<0xA9>", 6}};
  json d = {
      {"normalizer", nullptr},
      {"pre_tokenizer", {{"type", "Metaspace"}, {"replacement", "\xE2\x96\x81"}, {"prepend_scheme", "always"}, {"split", true}}},
      {"model", {{"type", "BPE"}, {"unk_token", "<unk>"}, {"fuse_unk", true}, {"byte_fallback", false},
                 {"vocab", vocab}, {"merges", json::array({json::array({"\xE2\x96\x81", "a"})})}}},
  };
  // Metaspace puts its mark in front and in place of the blank, giving two pieces. The mark with a
  // merges to 4; the mark with b has no merge and stays 1 and 3.
  EXPECT_EQ(load(d).encode("a b", false).value(), (Ids{4, 1, 3}));
  // é, x and y are all missing from the vocabulary, and `fuse_unk` turns the run of three into one
  // unknown id.
  EXPECT_EQ(load(d).encode("a\xC3\xA9xy", false).value(), (Ids{4, 0}));  // fused unknowns
  d["model"]["byte_fallback"] = true;
  // é now becomes its two byte tokens, 5 and 6. There is no byte token for x, so it still ends as
  // the unknown id 0.
  EXPECT_EQ(load(d).encode("a\xC3\xA9x", false).value(), (Ids{4, 5, 6, 0}));
  // The byte tokens join back into é, while the Metaspace mark stays as it is and is not turned
  // into a blank.
  EXPECT_EQ(load(d).decode({4, 5, 6}, false).value(), "\xE2\x96\x81" "a\xC3\xA9");
}

TEST(TokenizerEncode, NormalisersRunBeforePreTokenisation) {
  auto d = base_description();
  // The steps run in list order: NFKC turns the full-width letter into a plain H, and Lowercase
  // then makes it h. Without the second step "h e" could not merge, since the vocabulary has no
  // merge with a capital.
  d["normalizer"] = {{"type", "Sequence"},
                     {"normalizers", json::array({{{"type", "NFKC"}}, {{"type", "Lowercase"}},
                                                  {{"type", "Strip"}, {"strip_left", true}, {"strip_right", true}}})}};
  // "HELLO" lower-cased merges fully; the full-width Ｈ (U+FF28) folds to h under NFKC.
  EXPECT_EQ(load(d).encode("  HELLO  ", false).value(), (Ids{kHello}));
  EXPECT_EQ(load(d).encode("\xEF\xBC\xA8" "ello", false).value(), (Ids{kHello}));
}

TEST(TokenizerEncode, SplitPreTokenizerWithIgnoreMerges) {
  // A llama-3 style description: a Split regex, then ByteLevel without its own regex.
  auto d = base_description();
  // The Split pattern alone decides the cuts. With `use_regex` false, ByteLevel only maps the
  // bytes of each piece to their characters.
  d["pre_tokenizer"] = {
      {"type", "Sequence"},
      {"pretokenizers",
       json::array({{{"type", "Split"}, {"pattern", {{"Regex", R"( ?\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+|\s+)"}}},
                     {"behavior", "Isolated"}, {"invert", false}},
                    {{"type", "ByteLevel"}, {"add_prefix_space", false}, {"use_regex", false}}})}};
  d["model"]["ignore_merges"] = true;
  // No merge produces "hel"; by merging it would be he and l, as in the first encode test.
  d["model"]["vocab"]["hel"] = 400;  // whole word in the vocabulary: taken without merging
  auto tok = load(d);
  EXPECT_EQ(tok.encode("hel", false).value(), (Ids{400}));
  EXPECT_EQ(tok.encode("hello world", false).value(), (Ids{kHello, kWorld}));
  // The pattern cuts the digits into 123 and 45. Neither is in the vocabulary and no merge joins
  // digits, so both end as single bytes.
  EXPECT_EQ(tok.encode("12345", false).value(), (Ids{b('1'), b('2'), b('3'), b('4'), b('5')}));
}

TEST(TokenizerEncode, SplitBehaviours) {
  // Whole pieces found in the vocabulary become one id (ignore_merges), so the ids show where
  // the pre-tokeniser cut.
  constexpr std::uint32_t kADash = 500, kDashB = 501, kDashDash = 502;
  auto d = base_description();
  d["model"]["ignore_merges"] = true;
  // These three tokens have no merge, so their ids can come only from a whole piece that the Split
  // step produced.
  d["model"]["vocab"]["a-"] = kADash;
  d["model"]["vocab"]["-b"] = kDashB;
  d["model"]["vocab"]["--"] = kDashDash;
  struct Case {
    std::string behavior;
    bool invert;
    std::string text;
    Ids ids;
  };
  // With "a--b", MergedWithNext gives a, - and -b, because the first dash has another match after
  // it and only the second is followed by b. Contiguous joins the two dashes into one piece,
  // Isolated keeps them apart. In "-b" there is nothing before the dash, so MergedWithPrevious
  // leaves it alone.
  std::vector<Case> cases = {
      {"Isolated", false, "a-b", {b('a'), b('-'), b('b')}},
      {"Removed", false, "a-b", {b('a'), b('b')}},
      {"MergedWithPrevious", false, "a-b", {kADash, b('b')}},
      {"MergedWithPrevious", false, "-b", {b('-'), b('b')}},
      {"MergedWithNext", false, "a-b", {b('a'), kDashB}},
      {"MergedWithNext", false, "a--b", {b('a'), b('-'), kDashB}},
      {"Contiguous", false, "a--b", {b('a'), kDashDash, b('b')}},
      {"Isolated", false, "a--b", {b('a'), b('-'), b('-'), b('b')}},
      {"Removed", true, "a-b", {b('-')}},  // inverted: the matches stay, the rest goes
  };
  for (const auto& c : cases) {
    // ByteLevel runs after Split so that the pieces are in the byte form of the vocabulary,
    // without further cuts of its own.
    d["pre_tokenizer"] = {
        {"type", "Sequence"},
        {"pretokenizers", json::array({{{"type", "Split"}, {"pattern", {{"String", "-"}}}, {"behavior", c.behavior},
                                        {"invert", c.invert}},
                                       {{"type", "ByteLevel"}, {"add_prefix_space", false}, {"use_regex", false}}})}};
    EXPECT_EQ(load(d).encode(c.text, false).value(), c.ids) << c.behavior << " " << c.text;
  }
}

TEST(TokenizerDecode, RoundTripsByteLevelText) {
  auto tok = load(base_description());
  // The texts cover merged words, multi-byte characters, control characters, added tokens and
  // repeated blanks. With `skip_special_tokens` false, "<s>" and "</s>" must come back too.
  for (std::string text : {"hello world", "Grüße, 世界!\n\tdone", "<s>x</s>", "a  b   c"}) {
    auto ids = tok.encode(text, false);
    ASSERT_TRUE(ids.has_value());
    EXPECT_EQ(tok.decode(*ids, false).value(), text);
  }
  EXPECT_EQ(tok.decode({kBos, kHello}, true).value(), "hello");
  EXPECT_FALSE(tok.decode({9999}, false).has_value());
  EXPECT_EQ(tok.token_to_id("hello"), kHello);
  EXPECT_EQ(tok.token_to_id("<|tool|>"), kTool);
  // id_to_token() returns the form stored in the vocabulary, with the mapped character for the
  // blank, whereas decode() turns it back into a real blank.
  EXPECT_EQ(tok.id_to_token(kWorld), byte_char(' ') + "world");
  // 256 bytes, 10 merged tokens and 3 added ones make 269. It is a count and not the highest id
  // plus one, as the added ids start at 300.
  EXPECT_EQ(tok.vocab_size(), 256u + kMerges.size() + 3u);
}

TEST(TokenizerEncode, SharedAcrossThreads) {
  const auto tok = load(base_description());
  std::string text;
  for (int i = 0; i < 200; ++i) text += "hello world <|tool|> Gr\xC3\xBC\xC3\x9F" "e 42 it's\n";
  const auto expected = tok.encode(text, true).value();
  // Sized before any thread starts and never resized, so each thread writes to its own element and
  // needs no lock.
  std::vector<std::vector<std::uint32_t>> results(4);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < results.size(); ++t)
    threads.emplace_back([&, t] {
      Tokenizer copy = tok;  // copies share the loaded description
      // Each round overwrites the last, so the comparison below sees the result of the final
      // round.
      for (int round = 0; round < 20; ++round) results[t] = copy.encode(text, true).value();
    });
  // The results may be read only after all threads have ended.
  for (auto& th : threads) th.join();
  for (const auto& r : results) EXPECT_EQ(r, expected);
}

// Each case makes one change to a description that loads, so the refusal can be laid to that
// change. `error_part` is looked for inside the message, so the wording around it may vary but the
// quoted part must stay.
TEST(TokenizerLoad, RefusesWhatItCannotEncodeFaithfully) {
  struct Case {
    std::string name;
    std::function<void(json&)> change;
    std::string error_part;
  };
  // The id 4000000000 still fits in 32 bits (the limit is 4294967295), so that case is about the
  // gap to the other ids, not about overflow. "h e l" and the list of three are the same mistake
  // in the two notations for merges, a text and an array.
  std::vector<Case> cases = {
      {"wordpiece", [](json& d) { d["model"]["type"] = "WordPiece"; }, "unsupported model type `WordPiece`"},
      {"merge outside vocab", [](json& d) { d["model"]["merges"].push_back("x yz"); }, "outside the vocab"},
      {"bad normalizer", [](json& d) { d["normalizer"] = {{"type", "Precompiled"}}; }, "unsupported normalizer"},
      {"bad regex", [](json& d) {
         d["pre_tokenizer"] = {{"type", "Split"}, {"pattern", {{"Regex", "(["}}}, {"behavior", "Isolated"}};
       }, "bad pattern"},
      {"no model", [](json& d) { d.erase("model"); }, "no model"},
      {"unknown unk", [](json& d) { d["model"]["unk_token"] = "<nope>"; }, "unk_token"},
      {"sparse ids", [](json& d) { d["model"]["vocab"]["far"] = 4000000000u; }, "far beyond"},
      {"bad merge text", [](json& d) { d["model"]["merges"].push_back("h e l"); }, "bad merge"},
      {"merge pair of three", [](json& d) { d["model"]["merges"].push_back(json::array({"h", "e", "l"})); },
       "bad merge entry"},
      {"negative id", [](json& d) { d["model"]["vocab"]["neg"] = -3; }, "bad id for token `neg`"},
      {"text id", [](json& d) { d["model"]["vocab"]["txt"] = "7"; }, "bad id for token `txt`"},
      {"vocab as a list", [](json& d) { d["model"]["vocab"] = json::array(); }, "model has no vocab"},
      // \C reads single bytes of a character and can run past the text.
      {"backslash C", [](json& d) {
         d["pre_tokenizer"] = {{"type", "Split"}, {"pattern", {{"Regex", "\\C+"}}}, {"behavior", "Isolated"}};
       }, "bad pattern"},
      {"negative padding", [](json& d) { d["padding"] = {{"strategy", {{"Fixed", -1}}}}; }, "`Fixed`"},
      {"huge padding", [](json& d) { d["padding"] = {{"strategy", {{"Fixed", 4000000000ull}}}}; }, "`Fixed`"},
      {"huge multiple", [](json& d) { d["padding"] = {{"pad_to_multiple_of", 1ull << 40}}; }, "`pad_to_multiple_of`"},
      {"text pad id", [](json& d) { d["padding"] = {{"pad_id", "x"}}; }, "`pad_id`"},
      {"negative truncation", [](json& d) { d["truncation"] = {{"max_length", -5}}; }, "`max_length`"},
  };
  for (const auto& c : cases) {
    // A new description for every case, so changes do not add up.
    auto d = base_description();
    c.change(d);
    auto t = Tokenizer::from_json_text(d.dump());
    // Stops here if loading succeeded, because the next line reads the error, which exists only
    // after a failure.
    ASSERT_FALSE(t.has_value()) << c.name;
    EXPECT_NE(t.error().find(c.error_part), std::string::npos) << c.name << ": " << t.error();
  }
  // Text that is not JSON is reported through the return value as well, not by an exception.
  EXPECT_FALSE(Tokenizer::from_json_text("{not json").has_value());
}

TEST(TokenizerLoad, ReadsAFile) {
  auto path = std::filesystem::temp_directory_path() / "velk_tokenizer_test.json";
  // The stream is a temporary and is closed at the end of this statement, so the whole text is on
  // disk before from_file() reads it.
  std::ofstream(path) << base_description().dump();
  auto tok = Tokenizer::from_file(path);
  // Removed before the first assertion, so a failed load leaves no file behind. The encode below
  // also shows that the tokenizer no longer needs the file, and the last check uses the now
  // missing path.
  std::filesystem::remove(path);
  ASSERT_TRUE(tok.has_value());
  EXPECT_EQ(tok->encode("hello world", false).value(), (Ids{kHello, kWorld}));
  EXPECT_FALSE(Tokenizer::from_file(path).has_value());
}

}  // namespace
}  // namespace velk::tokenizer
