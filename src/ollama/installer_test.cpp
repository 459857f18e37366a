/*
 * Runs the installer against a stub web server with small archives built in memory. make_archive
 * produces the bytes, and serve registers them under the release path and points the pin and the
 * download site at the stub, so download_installer then takes its normal path. The refusal cases
 * skip the download and hand archive files straight to unpack_release. Results are judged by the
 * returned text, the recorded progress events and the files left on disk.
 */
#include "ollama/installer.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <fmt/format.h>

#include <thread>

#include "ollama/server.hpp"
#include "ollama/setup.hpp"
#include "ollama/test_support.hpp"

namespace velk::ollama {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One archive member. A set `link` wins over `type`, so a link entry may leave `type` at its
// default AE_IFREG.
struct Entry {
  std::string path;
  std::string content{};                   // a regular file's bytes
  std::optional<std::string> link{};       // a symbolic link's target
  unsigned type = AE_IFREG;
};

// A gzip-compressed tar archive of the entries, built in memory.
std::string make_archive(const std::vector<Entry>& entries) {
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  // A fixed 1 MiB buffer that libarchive writes into directly, so it must not be resized before
  // the archive is closed.
  std::string out(1 << 20, '\0');
  std::size_t used = 0;
  archive_write_open_memory(a, out.data(), out.size(), &used);
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.path.c_str());
    if (e.link) {
      archive_entry_set_filetype(entry, AE_IFLNK);
      archive_entry_set_symlink(entry, e.link->c_str());
      archive_entry_set_perm(entry, 0777);
    } else {
      archive_entry_set_filetype(entry, e.type);
      // Files carry no execute bit, so the permission check in the first test shows that
      // unpack_release sets it.
      archive_entry_set_perm(entry, e.type == AE_IFDIR ? 0755 : 0644);
      // A tar header states the size ahead of the data, so it must equal the bytes written below;
      // folders and pipes have none.
      archive_entry_set_size(entry, e.type == AE_IFREG ? static_cast<la_int64_t>(e.content.size()) : 0);
    }
    archive_write_header(a, entry);
    if (e.type == AE_IFREG && !e.link) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
  // Closing flushes the rest of the gzip stream and brings `used` up to date, so the cut comes
  // after it.
  out.resize(used);
  return out;
}

// Uses OpenSSL's one-shot function instead of the installer's incremental class, so the two are
// checked against each other.
std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  std::string out;
  for (unsigned char c : digest) out += fmt::format("{:02x}", c);
  return out;
}

// Covers both trees that unpack_release moves, plus a relative link inside lib/ollama that has to
// arrive as a link.
const std::vector<Entry> kRelease = {
    {"bin/ollama", "#!/bin/sh\nexit 0\n"},
    {"lib/ollama/libggml-base.so.1", "ELF pretend"},
    {"lib/ollama/libggml-base.so", "", std::string("libggml-base.so.1")},
};

class LocalInstall : public testing::LocalFixture {
 protected:
  testkit::StubServer site;
  // Must equal what release_address builds from the pin in serve(), or the request misses the
  // stub's handler.
  const std::string path = "/ollama/ollama/releases/download/v9.8.7/ollama-linux-amd64.tgz";

  // Without a digest the pin is computed from `archive`, so the check passes; a given digest
  // forces a mismatch or fills in where the body never completes. A reply that already has chunks
  // is sent as it is, and `archive` then matters only for the default digest.
  void serve(const std::string& archive, std::optional<std::string> digest = std::nullopt,
             testkit::Reply reply = {}) {
    if (reply.chunks.empty()) {
      reply.content_type = "application/gzip";
      reply.chunks = {archive};
    }
    site.on("GET", path, [reply](const testkit::RecordedRequest&) { return reply; });
    // options() returns a copy, so the changed set is stored back whole; this keeps the places and
    // folders the fixture chose.
    Options o = local->options();
    o.release = ReleasePin{"9.8.7", "ollama-linux-amd64.tgz", digest.value_or(sha256_hex(archive))};
    o.download_site = site.base_url();
    o.timing.download_stall = 300ms;
    local->set_options(o);
  }
  // value() throws when no home is set, so a test cannot slip into the real home folder.
  fs::path prefix() { return local->options().places.home.value() / ".local"; }
  std::vector<fs::path> downloads() {
    std::vector<fs::path> out;
    std::error_code ec;
    // With an error code, a folder that does not exist yields an empty list instead of an
    // exception.
    for (const auto& e : fs::directory_iterator(tmp.path() / "data" / "downloads", ec)) out.push_back(e.path());
    return out;
  }
};

TEST_F(LocalInstall, TheCheckedArchiveIsUnpackedUnderThePrefixAndFound) {
  std::string archive = make_archive(kRelease);
  serve(archive);
  auto installed = download_installer(*local);
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(find_exe(local->options().places), prefix() / "bin" / "ollama");
  EXPECT_TRUE(fs::is_symlink(prefix() / "lib" / "ollama" / "libggml-base.so"));
  auto perms = fs::status(prefix() / "bin" / "ollama").permissions();
  EXPECT_NE(perms & fs::perms::owner_exec, fs::perms::none);
  // The order matters as much as the names: verify has to come before install.
  EXPECT_EQ(phases_seen(), (std::vector<std::string>{"download", "verify", "install"}));
  auto seen = events_seen();
  bool sized = std::any_of(seen.begin(), seen.end(), [&](const nlohmann::json& e) {
    return e["phase"] == "download" && e["total"] == archive.size();
  });
  EXPECT_TRUE(sized) << "the announced size reaches the window";
  EXPECT_EQ(seen.back()["message"], "Installing Ollama in the background (no administrator rights needed) …");
  EXPECT_TRUE(downloads().empty()) << "the archive and the unpacking folder are removed";

  // Already installed (by another caller meanwhile): nothing is downloaded again.
  std::size_t requests = site.request_count();
  EXPECT_TRUE(download_installer(*local));
  EXPECT_EQ(site.request_count(), requests);
}

TEST_F(LocalInstall, AnArchiveThatDoesNotMatchItsDigestIsNeverUnpacked) {
  // 64 letters "a" are a well-formed digest, so the run gets as far as the comparison and fails
  // there.
  serve(make_archive(kRelease), std::string(64, 'a'));
  auto installed = download_installer(*local);
  ASSERT_FALSE(installed);
  // Only the start and end of the text are compared, because the computed digest stands between
  // them.
  EXPECT_TRUE(installed.error().starts_with("The downloaded archive does not match its pinned checksum (expected " +
                                            std::string(64, 'a')))
      << installed.error();
  EXPECT_TRUE(installed.error().ends_with(" Installation cancelled."));
  EXPECT_FALSE(fs::exists(prefix() / "bin" / "ollama"));
  EXPECT_TRUE(downloads().empty());
}

TEST_F(LocalInstall, DownloadFailuresAreReportedAndKeepOrDropThePartialFile) {
  serve("", std::nullopt, testkit::text_reply("no such release", 404));
  EXPECT_EQ(download_installer(*local).error(), "Download failed: HTTP 404 Not Found");

  // Stuck after the first piece: the partial file stays for a look.
  testkit::Reply stuck;
  stuck.content_type = "application/gzip";
  stuck.chunks = {"first bytes"};
  // After its one piece the stub goes quiet, so the 300 ms set in serve() ends the wait.
  stuck.stall = true;
  serve("", std::string(64, 'b'), stuck);
  EXPECT_EQ(download_installer(*local).error(), "The download has been stuck for 60 s – cancelled.");
  auto left = downloads();
  // One file, from the stalled run alone: the 404 before it failed before a partial file was
  // opened.
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(left[0].string().ends_with(".part"));
  site.stop();
}

TEST_F(LocalInstall, CancelWhileChunksArriveDropsThePartialFile) {
  testkit::Reply slow;
  slow.content_type = "application/gzip";
  // 200 pieces at 20 ms apart take about 4 s, which leaves time to cancel midway.
  for (int i = 0; i < 200; ++i) slow.chunks.push_back(std::string(1000, 'x'));
  slow.chunk_delay = 20ms;
  serve("", std::string(64, 'c'), slow);
  auto ticket = begin_setup(*local, "");
  ASSERT_TRUE(ticket);
  // Waits until an event reports received bytes, so the cancel lands inside the download loop.
  // After 500 rounds of 5 ms, about 2.5 s, it cancels anyway, so the thread always ends.
  std::thread canceller([&] {
    for (int i = 0; i < 500; ++i) {
      auto seen = events_seen();
      if (std::any_of(seen.begin(), seen.end(), [](const auto& e) { return e["completed"].template get<int>() > 0; }))
        break;
      std::this_thread::sleep_for(5ms);
    }
    request_cancel(*local);
  });
  auto result = download_installer(*local);
  canceller.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Cancelled.");
  // download_installer only returns the error; the phase "cancelled" is checked after finish_setup
  // has received that result.
  finish_setup(*local, *ticket, result, "");
  EXPECT_EQ(progress_snapshot(*local).phase, "cancelled");
  // Progress without a size says the size received only.
  auto seen = events_seen();
  bool size_only = std::any_of(seen.begin(), seen.end(), [](const nlohmann::json& e) {
    return e["message"].get<std::string>().starts_with("Downloading Ollama … ") &&
           e["message"].get<std::string>().ends_with(" MB");
  });
  EXPECT_TRUE(size_only);
  EXPECT_TRUE(downloads().empty());
  site.stop();
}

TEST_F(LocalInstall, HostileArchivesAreRefusedWithoutTouchingThePrefix) {
  struct Case {
    const char* what;
    std::vector<Entry> entries;
  };
  // The parent-folder and link-out cases also hold a bin/ollama, so a missing program cannot be
  // the reason for their refusal. From lib/ollama, two ".." reach the staging folder and the other
  // two leave it. The last case has only harmless entries but lacks the program.
  std::vector<Case> cases = {
      {"parent folder", {{"bin/ollama", "x"}, {"../escaped", "x"}}},
      {"absolute path", {{"/tmp/velk-absolute-escape", "x"}}},
      {"link out", {{"bin/ollama", "x"}, {"lib/ollama/out", "", std::string("../../../../etc/passwd")}}},
      {"absolute link", {{"lib/ollama/abs", "", std::string("/etc/passwd")}}},
      {"fifo", {{"bin/pipe", "", std::nullopt, AE_IFIFO}}},
      {"no program", {{"lib/ollama/libx.so", "x"}}},
  };
  auto archive_file = tmp.path() / "release.tgz";
  for (const auto& c : cases) {
    // The temporary stream closes at the end of this statement, so the archive is completely
    // written before it is unpacked.
    std::ofstream(archive_file, std::ios::binary | std::ios::trunc) << make_archive(c.entries);
    auto unpacked = unpack_release(archive_file, tmp.path() / "staging", tmp.path() / "prefix");
    EXPECT_FALSE(unpacked) << c.what;
    // The test never creates the prefix itself, so its existence would mean that something had
    // been moved there.
    EXPECT_FALSE(fs::exists(tmp.path() / "prefix")) << c.what;
    EXPECT_FALSE(fs::exists(tmp.path() / "staging")) << c.what;
  }
  // Where "../escaped" would land, seen from tmp/staging.
  EXPECT_FALSE(fs::exists(tmp.path() / "escaped"));
  EXPECT_FALSE(fs::exists("/tmp/velk-absolute-escape"));
  std::ofstream(archive_file, std::ios::binary | std::ios::trunc) << "not an archive";
  EXPECT_FALSE(unpack_release(archive_file, tmp.path() / "staging", tmp.path() / "prefix"));
}

TEST(LocalRelease, TheReleaseAddressNamesVersionAndArchive) {
  ReleasePin pin{"0.12.3", "ollama-linux-amd64.tgz", std::string(64, '0')};
  EXPECT_EQ(release_address("https://github.com", pin),
            "https://github.com/ollama/ollama/releases/download/v0.12.3/ollama-linux-amd64.tgz");
  EXPECT_FALSE(release_architecture().empty());
  // A build without a pin is valid, so the digest length is checked only when there is one.
  if (auto pinned = pinned_release()) {
    EXPECT_EQ(pinned->sha256.size(), 64u);
  }
}

}  // namespace
}  // namespace velk::ollama
