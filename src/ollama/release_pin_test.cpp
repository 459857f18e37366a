// A build that pins a local model server release: this binary's own definitions stand for the
// build values (as VELK_OLLAMA_VERSION and VELK_OLLAMA_SHA256_* set them), and the install downloads
// exactly that release from the download site, checks it against the pinned digest and installs
// it, with no pin handed in by the caller.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "ollama/installer.hpp"
#include "ollama/server.hpp"
#include "ollama/test_support.hpp"
#include "testkit/stub_server.hpp"

extern "C" {
extern const char velk_ollama_version[] = "9.8.7";
extern const char velk_ollama_sha256_amd64[] = VELK_TEST_RELEASE_SHA256;
extern const char velk_ollama_sha256_arm64[] = VELK_TEST_RELEASE_SHA256;
}

namespace velk::ollama {
namespace {

std::string read(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class PinnedBuild : public testing::LocalFixture {};

TEST_F(PinnedBuild, TheBuildsPinnedReleaseIsDownloadedCheckedAndInstalled) {
  auto pin = pinned_release();
  ASSERT_TRUE(pin) << "the build values pin a release for " << release_architecture();
  EXPECT_EQ(pin->version, "9.8.7");
  EXPECT_EQ(pin->sha256, VELK_TEST_RELEASE_SHA256);

  const std::string archive = read(std::filesystem::path(VELK_TESTDATA) / "ollama-linux-9.8.7.tgz");
  ASSERT_FALSE(archive.empty());
  testkit::StubServer site;
  site.on("GET", "/ollama/ollama/releases/download/v9.8.7/" + pin->archive, [archive](const testkit::RecordedRequest&) {
    testkit::Reply r;
    r.content_type = "application/gzip";
    r.chunks = {archive};
    return r;
  });
  Options o = local->options();
  ASSERT_FALSE(o.release) << "no pin handed in: the build's own is used";
  o.download_site = site.base_url();
  local->set_options(o);

  auto installed = download_installer(*local);
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(site.request_count(), 1u);
  auto program = find_exe(local->options().places);
  ASSERT_TRUE(program);
  EXPECT_NE(read(*program).find("ollama version is 9.8.7"), std::string::npos);
}

}  // namespace
}  // namespace velk::ollama
