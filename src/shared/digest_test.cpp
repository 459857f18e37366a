/*
 * Compares sha256_hex with the known digests of two inputs, then the stream with sha256_hex.
 */
#include "shared/digest.hpp"

#include <gtest/gtest.h>

namespace velk::shared {
namespace {

TEST(Digest, Sha256) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Digest, Sha256InPiecesEqualsTheWhole) {
  Sha256Stream stream;
  // The empty piece in the middle must leave the digest of "abc" unchanged.
  for (const char* piece : {"a", "", "bc"}) stream.update(piece);
  EXPECT_EQ(stream.hex(), sha256_hex("abc"));
  EXPECT_EQ(stream.hex(), sha256_hex("")) << "starts again after each digest";
}

}  // namespace
}  // namespace velk::shared
