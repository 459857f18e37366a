/*
 * Checks the order, the path separators and the skipped signature against known SHA-256 values.
 */
#include "skills/file_digests.hpp"

#include <gtest/gtest.h>

namespace velk::skills {
namespace {

TEST(FileDigests, Sha256OfEveryFileButTheSignature) {
  auto digests = skills::file_digests({{"SIGNATURE", "sig"}, {"docs\\guide.md", "abc"}, {"empty", ""}});
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // These are the standard digests of "abc" and of empty input, so an empty file still gets an
  // entry.
  EXPECT_EQ(digests, (Pairs{{"docs/guide.md", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
                            {"empty", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"}}));
}

}  // namespace
}  // namespace velk::skills
