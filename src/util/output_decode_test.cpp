/*
 * Feeds hand-built byte strings to the decoders and compares the resulting UTF-8. The cases sit at
 * the edges of the encoding choice and of the replacement rules, and the last test sends a large
 * text through a real pipe.
 */
#include "util/output_decode.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>

namespace {

using velk::util::decode_output;
using velk::util::lossy_utf8;

// Builds the string byte by byte, so zeros and values above 0x7F can be listed as plain numbers; a
// string literal passed as a C string would end at its first zero.
std::string bytes(std::initializer_list<int> list) {
  std::string s;
  for (int b : list) s += static_cast<char>(b);
  return s;
}

const std::string kFffd = "\xEF\xBF\xBD";

TEST(DecodeOutput, Table) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  // In the "too few zeros" case the odd positions hold 00, D8 and DF. One zero of three is not
  // enough (2 * 1 < 3), so the bytes are read as UTF-8: FC is invalid, the NUL goes, 3C is "<", D8
  // 89 is a valid pair, and DF lacks its second byte. The same six bytes behind a byte-order mark
  // give "ü🎉".
  const Case cases[] = {
      {"empty", "", ""},
      {"single nul", bytes({0x00}), ""},
      {"single letter", "x", "x"},
      {"single invalid byte", bytes({0xFF}), kFffd},
      {"bom then utf16", bytes({0xFF, 0xFE, 0x68, 0x00, 0x69, 0x00}), "hi"},
      {"bom alone", bytes({0xFF, 0xFE}), ""},
      {"utf16 without bom", bytes({0x68, 0x00, 0x69, 0x00}), "hi"},
      {"three bytes are utf8, nul removed", bytes({0x68, 0x00, 0x69}), "hi"},
      {"utf16 odd length loses last byte", bytes({0x68, 0x00, 0x69, 0x00, 0x6A}), "hi"},
      {"bom utf16 odd length", bytes({0xFF, 0xFE, 0x41, 0x00, 0x42}), "A"},
      {"plain ascii", "hello world\n", "hello world\n"},
      {"utf8 multibyte unchanged", "Grüße 你好 🎉", "Grüße 你好 🎉"},
      {"invalid utf8 byte", "a" + bytes({0xC3}) + "b", "a" + kFffd + "b"},
      {"bom utf16 umlaut and emoji", bytes({0xFF, 0xFE, 0xFC, 0x00, 0x3C, 0xD8, 0x89, 0xDF}), "ü🎉"},
      {"too few zeros stay utf8", bytes({0xFC, 0x00, 0x3C, 0xD8, 0x89, 0xDF}), kFffd + "<" + "\xD8\x89" + kFffd},
      {"utf16 lone high surrogate", bytes({0x41, 0x00, 0x00, 0xD8, 0x42, 0x00}), "A" + kFffd + "B"},
      {"utf16 lone low surrogate", bytes({0x00, 0xDC, 0x41, 0x00}), kFffd + "A"},
      {"utf16 nul characters removed", bytes({0x41, 0x00, 0x00, 0x00, 0x42, 0x00}), "AB"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_output(c.in), c.want) << c.name;
  }
}

TEST(DecodeOutput, OnlyFirst256BytesDecideTheEncoding) {
  // 256 bytes of UTF-8 text, then a stretch that looks like UTF-16 with NULs in it.
  std::string text(256, 'a');
  std::string tail;
  // The explicit length 2 keeps the NUL, which would otherwise end the literal. These zeros start
  // at offset 257, beyond the 256 bytes that are counted, so the text is decoded as UTF-8 and
  // merely loses its NULs.
  for (int i = 0; i < 200; ++i) tail += std::string("b\0", 2);
  EXPECT_EQ(decode_output(text + tail), text + std::string(200, 'b'));

  // The other way round: UTF-16 at the start wins even when UTF-8 follows.
  std::string utf16;
  for (int i = 0; i < 128; ++i) utf16 += std::string("c\0", 2);
  EXPECT_EQ(decode_output(utf16), std::string(128, 'c'));
}

TEST(DecodeOutput, HalfTheOddPositionsZeroIsEnough) {
  // m = 8: odd positions 1,3,5,7; two zeros among those four switch to UTF-16 (U+4443, U+4645).
  EXPECT_EQ(decode_output(bytes({0x41, 0x00, 0x42, 0x00, 0x43, 0x44, 0x45, 0x46})), "AB\xE4\x91\x83\xE4\x99\x85");
  // One zero of four stays UTF-8 (the zero is removed).
  EXPECT_EQ(decode_output(bytes({0x41, 0x00, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47})), "ABCDEFG");
}

TEST(LossyUtf8, ReplacesMaximalSubparts) {
  struct Case {
    std::string in;
    std::string want;
  };
  // The number of replacements shows where decoding resumes. E2 82 is a valid beginning and yields
  // one. After ED the second byte must not exceed 9F, so A0 ends the sequence at one byte, and A0
  // and 80 are then replaced singly: three in all. F4 90 fails in the same way against the bound
  // 8F.
  const Case cases[] = {
      {bytes({0xE2, 0x82}), kFffd},                                 // truncated 3-byte sequence: one
      {bytes({0xE2, 0x82, 0x41}), kFffd + "A"},                     // broken before the last byte
      {bytes({0xC0, 0xAF}), kFffd + kFffd},                         // overlong lead: each byte
      {bytes({0xED, 0xA0, 0x80}), kFffd + kFffd + kFffd},           // encoded surrogate
      {bytes({0xF4, 0x90, 0x80, 0x80}), kFffd + kFffd + kFffd + kFffd},  // above U+10FFFF
      {bytes({0xF0, 0x9F, 0x8E, 0x89}), "🎉"},
      {bytes({0x80}), kFffd},
  };
  for (const auto& c : cases) EXPECT_EQ(lossy_utf8(c.in), c.want);
}

TEST(ReadOutputText, ReadsPipeToEndAndDecodesUtf16) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  std::string utf16 = bytes({0xFF, 0xFE});
  for (int i = 0; i < 50000; ++i) utf16 += std::string("z\0", 2);  // more than a pipe holds
  // The 100,002 bytes do not fit into a default Linux pipe of 64 KiB, so writing them on the
  // reading thread would block forever.
  std::thread writer([&] {
    const char* d = utf16.data();
    size_t left = utf16.size();
    while (left > 0) {
      ssize_t n = write(p[1], d, left);
      if (n <= 0) break;
      d += n;
      left -= static_cast<size_t>(n);
    }
    // The reader sees the end of the stream once the last write end is closed; without this it
    // would keep waiting.
    close(p[1]);
  });
  // Must come before the join, as the writer can finish only while someone drains the pipe.
  std::string text = velk::util::read_output_text(p[0]);
  writer.join();
  EXPECT_EQ(text, std::string(50000, 'z'));
  // F_GETFD fails on a number that is no longer open, which shows that the function closed its
  // descriptor.
  EXPECT_EQ(fcntl(p[0], F_GETFD), -1) << "the pipe is closed after reading";
}

}  // namespace
