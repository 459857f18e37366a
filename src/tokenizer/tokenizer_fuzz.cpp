// Fuzz target: tokenizer description files and the texts they encode. An even first byte makes the
// rest a description to load (then a fixed text is encoded and decoded with it); an odd one makes
// it a text for a fixed byte-level description with added tokens and a Split pattern.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tokenizer/test_fixture.hpp"
#include "tokenizer/tokenizer.hpp"

namespace {

using velk::tokenizer::testing::byte_char;

std::string escaped(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

const velk::tokenizer::Tokenizer& fixed() {
  static const velk::tokenizer::Tokenizer tok = [] {
    std::string vocab;
    for (int b = 0; b < 256; ++b) vocab += (b ? "," : "") + std::string("\"") + escaped(byte_char(b)) + "\":" + std::to_string(b);
    vocab += ",\"he\":256,\"ll\":257,\"hell\":258,\"hello\":259";
    std::string text = R"({"added_tokens":[{"id":300,"content":"<s>","special":true},{"id":301,"content":"<|tool|>","special":true},)"
                       R"({"id":302,"content":"<|tool|>x","single_word":true,"lstrip":true,"rstrip":true,"special":true}],)"
                       R"("pre_tokenizer":{"type":"Sequence","pretokenizers":[{"type":"Split","pattern":{"Regex":" ?\\p{L}+|\\p{N}{1,3}| ?[^\\s\\p{L}\\p{N}]+|\\s+"},"behavior":"Isolated"},{"type":"ByteLevel","add_prefix_space":false,"use_regex":false}]},)"
                       R"("decoder":{"type":"ByteLevel"},"padding":{"strategy":{"Fixed":8},"pad_id":0},"truncation":{"max_length":512},)"
                       R"("model":{"type":"BPE","vocab":{)" + vocab + R"(},"merges":["h e","l l","he ll","hell o"]}})";
    auto loaded = velk::tokenizer::Tokenizer::from_json_text(text);
    if (!loaded) std::abort();
    return *loaded;
  }();
  return tok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] % 2 == 0) {
    auto tok = velk::tokenizer::Tokenizer::from_json_text(rest);
    if (!tok) return 0;
    auto ids = tok->encode("hello <s> world 123 ümlaut", true);
    if (ids) (void)tok->decode(*ids, false);
    return 0;
  }
  auto ids = fixed().encode(rest, data[0] % 4 == 1);
  if (ids) {
    auto text = fixed().decode(*ids, false);
    if (!text) std::abort();
  }
  return 0;
}
