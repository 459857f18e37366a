/*
 * Checks the manifest parser with literal JSON texts: both accepted layouts, a list of texts it
 * must refuse, and the platform key of the running machine. No network or files are involved.
 */
#include "updater/manifest.hpp"

#include <gtest/gtest.h>

namespace velk::updater {
namespace {

TEST(Manifest, ReadsThePlatformEntryAndTheFlatForm) {
  // The date carries an offset of one hour, so the expected 08:00 shows that it is converted to
  // UTC and not just copied. Only the first entry has a size.
  const std::string nested = R"({"version":"1.2.11","notes":"Fixes","pub_date":"2025-03-01T09:00:00+01:00",
    "platforms":{"linux-x86_64":{"url":"https://u/p.tar.gz","signature":"sig","size":42},
                 "linux-aarch64":{"url":"https://u/a.tar.gz","signature":"asig"}}})";
  auto r = parse_manifest(nested, "linux-x86_64");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->version, "1.2.11");
  EXPECT_EQ(r->notes, "Fixes");
  EXPECT_EQ(r->date, "2025-03-01T08:00:00+00:00");
  EXPECT_EQ(r->url, "https://u/p.tar.gz");
  EXPECT_EQ(r->signature, "sig");
  EXPECT_EQ(r->size, 42u);
  // The same text gives another package for another platform, and the missing `size` stays unset
  // instead of becoming 0.
  auto arm = parse_manifest(nested, "linux-aarch64");
  ASSERT_TRUE(arm);
  EXPECT_EQ(arm->url, "https://u/a.tar.gz");
  EXPECT_FALSE(arm->size);

  // With no `platforms` the platform name plays no part, so "any" works. The null `notes` counts
  // as absent, and a version with a leading "v" is accepted.
  auto flat = parse_manifest(R"({"version":"v2.0.0","url":"https://u/f","signature":"s","notes":null})", "any");
  ASSERT_TRUE(flat) << flat.error();
  EXPECT_EQ(flat->notes, "");
  EXPECT_EQ(flat->date, "") << "no date gives the empty text";
  EXPECT_EQ(flat->url, "https://u/f");
}

TEST(Manifest, RefusesBrokenManifests) {
  // Apart from the first two, each text is a small manifest with one thing wrong, so a refusal
  // points to one rule. Keep new rows that way; a second mistake would hide whether the first is
  // still noticed.
  const char* bad[] = {
      "not json",
      "[1,2]",
      R"({"url":"u","signature":"s"})",                                    // no version
      R"({"version":"1.2","url":"u","signature":"s"})",                    // no semantic version
      R"({"version":"1.2.11","signature":"s"})",                           // no url
      R"({"version":"1.2.11","url":"u","signature":""})",                  // empty signature
      R"({"version":"1.2.11","url":"u","signature":"s","size":-1})",       // negative size
      R"({"version":"1.2.11","url":"u","signature":"s","size":"9"})",      // size as text
      R"({"version":"1.2.11","notes":5,"url":"u","signature":"s"})",       // notes no text
      R"({"version":"1.2.11","platforms":{"linux-other":{"url":"u","signature":"s"}}})",  // no entry
      R"({"version":"1.2.11","platforms":[]})",
  };
  for (const char* body : bad) EXPECT_FALSE(parse_manifest(body, "linux-x86_64")) << body;
}

TEST(Manifest, PlatformKeyNamesThisMachine) {
  const std::string key = platform_key();
  EXPECT_TRUE(key.starts_with("linux-")) << key;
  // "linux-" has six characters, so a longer key means that a machine name follows.
  EXPECT_GT(key.size(), 6u);
}

}  // namespace
}  // namespace velk::updater
