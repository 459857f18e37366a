#pragma once
// Support for tests and benchmarks that build byte-level tokenizer descriptions by hand.
#include <cstddef>
#include <string>
#include <vector>

namespace velk::tokenizer::testing {

// The visible character that stands for each byte in byte-level vocabularies: printable bytes are
// themselves, the other 68 take code points from 256 upward in byte order.
inline const std::string& byte_char(int b) {
  static const std::vector<std::string> table = [] {
    std::vector<std::string> t(256);
    int extra = 0;
    for (int i = 0; i < 256; ++i) {
      bool printable = (i >= 33 && i <= 126) || (i >= 161 && i <= 172) || i >= 174;
      int cp = printable ? i : 256 + extra++;
      std::string s;
      if (cp < 0x80) {
        s += static_cast<char>(cp);
      } else {
        s += static_cast<char>(0xC0 | (cp >> 6));
        s += static_cast<char>(0x80 | (cp & 0x3F));
      }
      t[static_cast<std::size_t>(i)] = s;
    }
    return t;
  }();
  return table[static_cast<std::size_t>(b)];
}

// A complete byte-level description without merges: every byte of a text is one token, so
// counts can be worked out by hand.
inline std::string bytes_only_description() {
  std::string vocab;
  for (int b = 0; b < 256; ++b) {
    std::string key;
    for (char c : byte_char(b)) {
      if (c == '"' || c == '\\') key += '\\';
      key += c;
    }
    vocab += (b ? "," : "") + ("\"" + key + "\":" + std::to_string(b));
  }
  return R"({"version":"1.0","truncation":null,"padding":null,"added_tokens":[],"normalizer":null,)"
         R"("pre_tokenizer":{"type":"ByteLevel","add_prefix_space":false,"trim_offsets":true,"use_regex":true},)"
         R"("post_processor":null,"decoder":{"type":"ByteLevel"},)"
         R"("model":{"type":"BPE","dropout":null,"unk_token":null,"vocab":{)" +
         vocab + R"(},"merges":[]}})";
}

}  // namespace velk::tokenizer::testing
