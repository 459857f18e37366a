/*
 * Runs the real fetch and load against a stub cloud server and a temporary cache file, signing
 * manifests with a fixed test seed. The fixture's source() ties these together: it points at the
 * stub, derives the public key from the seed and names the cache, so repeated calls within a test
 * reach the same file. A test scripts a reply, fetches, then looks at the file or at what loads
 * from it.
 */
#include "zorvo/manifest.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "shared/signatures.hpp"
#include "testkit/stub_server.hpp"
#include "util/build_values.hpp"
#include "util/test_tempdir.hpp"

namespace velk::zorvo {
namespace {

shared::Seed seed() {
  shared::Seed s{};
  // The bytes run 200, 199, 198 and so on, so the key pair is the same in each run.
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(200 - i);
  return s;
}

std::string read(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

const std::string kManifest = "{\"created\":\"2025-07-01\",\"apps\":[{\"package\":\"zorv-photo\",\"version\":\"0.19.0\","
                              "\"url\":\"https://github.com/zorvo-app/zorv-photo/releases/download/v0.19.0/p.deb\","
                              "\"sha256\":\"" +
                              std::string(64, 'c') + "\"}]}";

class Manifest : public ::testing::Test {
 protected:
  ManifestSource source() {
    ManifestSource s;
    s.cloud_base = cloud_.base_url();
    s.key = shared::public_key_hex(seed());
    s.cache = dir_.path() / "zorvo-manifest.json";
    return s;
  }
  void answer(const std::string& manifest, const std::string& signature) {
    // "issued" is not part of the signed text; finding it in the cache shows that the whole answer
    // is stored.
    cloud_.script("GET", "/api/zorv/manifest",
                  testkit::json_reply({{"manifest", manifest}, {"signature", signature}, {"issued", 7}}));
  }
  testkit::StubServer cloud_;
  util::testing::TempDir dir_;
};

TEST_F(Manifest, AGoodSignatureIsCachedAndLoads) {
  answer(kManifest, shared::sign_hex(seed(), kManifest));
  fetch_manifest(source());
  ASSERT_EQ(cloud_.requests_to("/api/zorv/manifest").size(), 1u);
  auto cached = nlohmann::json::parse(read(source().cache));
  EXPECT_EQ(cached["manifest"], kManifest);
  EXPECT_EQ(cached["issued"], 7);
  auto loaded = load_manifest(source());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->created, "2025-07-01");
  ASSERT_EQ(loaded->apps.size(), 1u);
  EXPECT_EQ(loaded->apps[0].version, "0.19.0");
  // Another key finds nothing to trust in the same file.
  ManifestSource other = source();
  // The key has the right length but belongs to another pair, so the check itself has to refuse
  // the file.
  other.key = std::string(64, '1');
  EXPECT_FALSE(load_manifest(other));
}

TEST_F(Manifest, ABadAnswerLeavesTheCachedCopyByteForByte) {
  answer(kManifest, shared::sign_hex(seed(), kManifest));
  fetch_manifest(source());
  const std::string before = read(source().cache);
  ASSERT_FALSE(before.empty());

  std::string tampered = kManifest;
  // find() hits the version field, which comes before the URL, so the URL keeps v0.19.0 and the
  // JSON stays well formed; the signature is what no longer fits.
  tampered.replace(tampered.find("0.19.0"), 6, "9.99.9");
  // The replies stop at different points: the first at the signature check, the next two for a
  // missing or non-string signature, then one at parsing and one at the status.
  const std::vector<testkit::Reply> bad = {
      testkit::json_reply({{"manifest", tampered}, {"signature", shared::sign_hex(seed(), kManifest)}}),
      testkit::json_reply({{"manifest", kManifest}}),
      testkit::json_reply({{"manifest", kManifest}, {"signature", 5}}),
      testkit::text_reply("not json"),
      testkit::json_reply({{"error", "down"}}, 503),
  };
  for (const auto& reply : bad) {
    cloud_.script("GET", "/api/zorv/manifest", reply);
    fetch_manifest(source());
    EXPECT_EQ(read(source().cache), before) << reply.body();
  }
  ASSERT_TRUE(load_manifest(source()));

  // A changed cache file is never used.
  std::string file = before;
  file.replace(file.find("0.19.0"), 6, "9.99.9");
  // The temporary stream closes at the end of the statement, so the load below reads the complete
  // file.
  std::ofstream(source().cache, std::ios::binary) << file;
  EXPECT_FALSE(load_manifest(source()));
  std::ofstream(source().cache, std::ios::binary) << "{";
  EXPECT_FALSE(load_manifest(source()));
  std::filesystem::remove(source().cache);
  EXPECT_FALSE(load_manifest(source()));
}

TEST_F(Manifest, AnUnreachableCloudEndsQuietly) {
  ManifestSource s = source();
  s.cloud_base = "http://127.0.0.1:9";
  fetch_manifest(s);
  EXPECT_FALSE(std::filesystem::exists(s.cache));
}

// The maker's key is a build value: only a test build takes it from the environment.
TEST(ManifestSource, TheKeyComesFromTheEnvironmentOnlyInATestBuild) {
  const std::string key(64, 'c');
  util::testing::ScopedEnv set_key("VELK_SANDBOX_IMAGE_KEY", key);
  // One comparison covers both kinds of build: the keys must match in a test build and differ in
  // any other.
  EXPECT_EQ(manifest_source().key == key, util::test_build());
}

}  // namespace
}  // namespace velk::zorvo
