/*
 * Signs a sample file with freshly made keys and checks that the parsers and the verifier accept
 * the result and refuse altered variants. The fixture provides the file, its key and its
 * signature. Each test derives its inputs from these, so every refusal is set against a signature
 * known to be good.
 */
#include "updater/minisign.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <fstream>

#include "updater/test_signing.hpp"
#include "util/test_tempdir.hpp"

namespace velk::updater::minisign {
namespace {

std::string base64(std::string_view bytes) {
  // The length macro counts the closing zero byte that libsodium writes, so the last character is
  // cut off again: three bytes need a buffer of 5 and give 4 characters.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

// `dir` has to be declared before `key`, which is created inside it. The file has 70016 bytes,
// enough to span many pieces when it is hashed in parts.
struct Signed {
  util::testing::TempDir dir;
  testing::SigningKey key{dir.path() / "k"};
  std::string file = std::string("release package\n") + std::string(70000, 'x');
  std::string signature;
  Signed() {
    // The temporary stream is closed at the end of this statement, so the signing step below reads
    // the complete file.
    std::ofstream(dir.path() / "pkg", std::ios::binary) << file;
    signature = key.sign(dir.path() / "pkg", "timestamp:1 file:pkg");
  }
};

TEST(Minisign, AcceptsTheToolsOwnSignatureInEveryForm) {
  Signed s;
  ASSERT_TRUE(s.key.ok());
  ASSERT_FALSE(s.signature.empty());
  const std::string key_text = s.key.public_key();
  const std::string key_line = key_text.substr(key_text.find('\n') + 1);
  // Three forms of the key times two of the signature: all six pairs must parse and verify alike.
  for (const std::string& k : {key_text, base64(key_text), key_line}) {
    for (const std::string& sig : {s.signature, base64(s.signature)}) {
      auto key = parse_public_key(k);
      ASSERT_TRUE(key) << key.error();
      auto parsed = parse_signature(sig);
      ASSERT_TRUE(parsed) << parsed.error();
      EXPECT_EQ(parsed->trusted_comment, "timestamp:1 file:pkg");
      EXPECT_TRUE(verify(s.file, *key, *parsed));
    }
  }
  // Piece by piece gives the same answer as the whole file.
  Verifier v;
  // 70016 bytes make 17 full pieces of 4096 and a last one of 384, so a short final piece is
  // covered too.
  for (std::size_t at = 0; at < s.file.size(); at += 4096) v.update(std::string_view(s.file).substr(at, 4096));
  EXPECT_TRUE(v.check(*parse_public_key(key_text), *parse_signature(s.signature)));
}

TEST(Minisign, RefusesWhatDoesNotCheckOut) {
  Signed s;
  ASSERT_FALSE(s.signature.empty());
  auto key = parse_public_key(s.key.public_key());
  ASSERT_TRUE(key);
  auto sig = parse_signature(s.signature);
  ASSERT_TRUE(sig);

  std::string tampered = s.file;
  tampered[100] ^= 1;
  EXPECT_FALSE(verify(tampered, *key, *sig)) << "changed byte";
  EXPECT_FALSE(verify(s.file.substr(1), *key, *sig)) << "shorter file";

  Signature comment = *sig;
  // The package and its signature are unchanged here, so only the global signature can notice the
  // difference.
  comment.trusted_comment = "timestamp:2 file:pkg";
  EXPECT_FALSE(verify(s.file, *key, comment)) << "changed trusted comment";

  testing::SigningKey other(s.dir.path() / "other");
  ASSERT_TRUE(other.ok());
  auto other_key = parse_public_key(other.public_key());
  ASSERT_TRUE(other_key);
  EXPECT_FALSE(verify(s.file, *other_key, *sig)) << "another key";
  // The plain other key is already refused for its id. With the right id copied in, the check gets
  // past that comparison and the signature itself has to fail.
  PublicKey same_id = *other_key;
  same_id.key_id = key->key_id;
  EXPECT_FALSE(verify(s.file, same_id, *sig)) << "another key with the right id";
}

TEST(Minisign, RefusesMalformedTexts) {
  Signed s;
  ASSERT_FALSE(s.signature.empty());
  testing::SigningKey legacy(s.dir.path() / "legacy", true);
  const std::string legacy_sig = legacy.sign(s.dir.path() / "pkg");
  ASSERT_FALSE(legacy_sig.empty());
  const std::string bad_signatures[] = {
      "",
      "untrusted comment: x\n",
      legacy_sig,                                                           // not prehashed
      s.signature.substr(0, s.signature.find("trusted comment:")),          // no trusted comment
      s.signature.substr(0, s.signature.rfind('\n', s.signature.size() - 2) + 5),  // cut global signature
  };
  for (const std::string& text : bad_signatures) EXPECT_FALSE(parse_signature(text)) << text;
  // Covers an empty text, a comment without a key line, and key lines that do not decode to the
  // required 42 bytes.
  for (const char* text : {"", "untrusted comment: only", "RWQ=", "not base64 !!"})
    EXPECT_FALSE(parse_public_key(text)) << text;
}

}  // namespace
}  // namespace velk::updater::minisign
