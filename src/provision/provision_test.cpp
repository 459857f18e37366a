/*
 * Checks the provisioning from its small text helpers up to whole runs in a real bubblewrap root.
 * The fixtures use a loopback stub server as the source of downloads and keep their files in a
 * temporary folder, and an observer on the progress record collects the phases a run goes through.
 * The Provisioning tests publish what the server should offer, start run_provisioning or one of
 * its parts, and compare the text, the phases and the files left in the root. Runtime options and
 * the configuration are global, so SetUp sets them and TearDown puts the defaults back.
 */
#include "provision/provision.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "i18n/i18n.hpp"
#include "net/endpoints.hpp"
#include "provision/config.hpp"
#include "runtime/linux_sandbox.hpp"
#include "runtime/runtime.hpp"
#include "sandbox/detect.hpp"
#include "sandbox/status.hpp"
#include "sandbox/texts.hpp"
#include "sandbox_channel/channel.hpp"
#include "shared/image_manifest.hpp"
#include "shared/signatures.hpp"
#include "testkit/stub_server.hpp"
#include "testkit/test_root.hpp"
#include "util/build_values.hpp"
#include "util/process.hpp"
#include "util/test_tempdir.hpp"
#include "testkit/skip.hpp"

namespace velk::provision {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using sandbox::Phase;
using testkit::Reply;
using Kind = testkit::ArchiveEntry::Kind;

// Returns the whole file byte for byte. A file that cannot be opened gives an empty string, so a
// comparison with expected text fails instead of throwing.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

shared::Seed test_seed() {
  shared::Seed s{};
  // A fixed sequence (200, 197, 194, ...), so the public key set in SetUp and the signatures made
  // in publish_image come from the same seed.
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(200 - i * 3);
  return s;
}

Reply bytes_reply(std::string body, int status = 200) {
  Reply r;
  r.status = status;
  r.content_type = "application/octet-stream";
  r.chunks = {std::move(body)};
  return r;
}

TEST(ProvisionPieces, HexPartNamesAndMarkers) {
  // The length is given because the text starts with a zero byte, at which a plain C string would
  // end.
  EXPECT_EQ(hex_lower(std::string("\x00\x0f\xa0\xff", 4)), "000fa0ff");
  EXPECT_EQ(hex_lower(""), "");
  struct PartCase {
    const char* destination;
    const char* part;
  };
  // Only the last extension gives way: .tar.gz becomes .tar.part, while a name without one,
  // vmlinuz, gets .part added.
  for (const auto& c : {PartCase{"/d/velk-sandbox-rootfs.tar.gz", "/d/velk-sandbox-rootfs.tar.part"},
                        PartCase{"/d/system.qcow2", "/d/system.part"}, PartCase{"/d/vmlinuz", "/d/vmlinuz.part"}}) {
    EXPECT_EQ(part_path(c.destination).string(), c.part);
  }
  struct MarkerCase {
    const char* text;
    bool platform;
  };
  for (const auto& c : {MarkerCase{"error hcs_e_hyperv_not_installed here", true}, MarkerCase{"code 0x80370102", true},
                        MarkerCase{"Virtual Machine Platform missing", true}, MarkerCase{"disk full", false},
                        MarkerCase{"", false}}) {
    EXPECT_EQ(is_vm_platform_error(c.text), c.platform) << c.text;
  }
  net::endpoints::ScopedOverride images("sandbox_images", "http://127.0.0.1:9/sandbox");
  net::endpoints::ScopedOverride ubuntu("ubuntu_images", "http://127.0.0.1:9");
  EXPECT_EQ(image_url("vm/system.qcow2"), "http://127.0.0.1:9/sandbox/2/vm/system.qcow2");
  EXPECT_EQ(base_archive_url(),
            "http://127.0.0.1:9/ubuntu-base/releases/24.04/release/ubuntu-base-24.04.5-base-amd64.tar.gz");
  const std::string linux_script = harden_script(false);
  EXPECT_EQ(linux_script.find("iptables"), std::string::npos) << "the Linux sandbox gets its rules host-side";
  EXPECT_NE(linux_script.find(sandbox_channel::encode_base64(resolv_conf())), std::string::npos);
  EXPECT_NE(linux_script.find("rmdir /mnt/[a-z] 2>/dev/null; true"), std::string::npos);
  EXPECT_NE(harden_script(true).find("/usr/local/lib/velk/boot"), std::string::npos);
  // Pins the exact length, so an edit of the resolver text must change this number too.
  EXPECT_EQ(resolv_conf().size(), 112u);
}

// Downloads against a loopback server: the digest decides, the progress follows the body.
class Downloads : public ::testing::Test {
 protected:
  void SetUp() override { i18n::set_current_language(i18n::Lang::en); }
  util::testing::TempDir dir_;
  testkit::StubServer stub_;
  sandbox::SandboxHandle box_ = sandbox::new_sandbox_handle();
};

TEST_F(Downloads, DigestDecidesAndNamesTheFile) {
  const std::string body(300'000, 'x');
  // The lambda writes the reference file and returns its path. The stream is a temporary that is
  // destroyed at the end of its statement, so the file is flushed and closed before it is hashed.
  const std::string digest = *sha256_file([&] {
    std::ofstream(dir_.path() / "ref", std::ios::binary) << body;
    return dir_.path() / "ref";
  }());
  stub_.script("GET", "/f.tar.gz", bytes_reply(body));
  stub_.script("GET", "/missing", bytes_reply("nope", 404));
  std::vector<sandbox::SandboxProgress> seen;
  box_.shared->observer = [&](const sandbox::SandboxProgress& p) { seen.push_back(p); };

  const fs::path target = dir_.path() / "f.tar.gz";
  ASSERT_TRUE(download_checked(box_, stub_.base_url() + "/f.tar.gz", target, digest, 0.5f));
  EXPECT_EQ(read(target), body);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().phase, Phase::verifying);
  EXPECT_FLOAT_EQ(*seen.back().fraction, 0.5f);
  EXPECT_EQ(seen.back().bytes_done, body.size());
  // While downloading, the fraction may stand still but not fall, and it stays within the share.
  float last = 0;
  for (const auto& p : seen) {
    if (p.phase != Phase::downloading || !p.fraction) continue;
    EXPECT_GE(*p.fraction, last);
    EXPECT_LE(*p.fraction, 0.5f);
    last = *p.fraction;
  }

  // A wrong digest: the body arrives, is thrown away, and the text names the file.
  std::ofstream(part_path(dir_.path() / "g.tar.gz")) << "left by an earlier attempt";
  // The part file already holds other text here. The digest in the error is still that of the body
  // alone, so the leftover bytes did not enter the hash.
  auto wrong = download_checked(box_, stub_.base_url() + "/f.tar.gz", dir_.path() / "g.tar.gz",
                                std::string(64, '0'), 0.85f);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), "The checksum of g.tar.gz does not match (expected " + std::string(64, '0') + ", got " +
                               digest + "). The download was discarded.");
  EXPECT_FALSE(fs::exists(dir_.path() / "g.tar.gz"));
  EXPECT_FALSE(fs::exists(part_path(dir_.path() / "g.tar.gz")));

  // The status decides here: the text speaks of HTTP 404, not of a checksum, though the body
  // "nope" would not match the digest either.
  auto missing = download_checked(box_, stub_.base_url() + "/missing", dir_.path() / "m", digest, 0.1f);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Download failed: HTTP 404");
}

TEST_F(Downloads, WithoutALengthTheFractionWaitsForTheEnd) {
  Reply r = bytes_reply("");
  // Two chunks of 1000 bytes sent with chunked encoding tell the client no total in advance.
  r.chunks = {std::string(1000, 'a'), std::string(1000, 'b')};
  r.chunked = true;
  stub_.script("GET", "/c", r);
  std::vector<sandbox::SandboxProgress> seen;
  box_.shared->observer = [&](const sandbox::SandboxProgress& p) { seen.push_back(p); };
  std::ofstream(dir_.path() / "ref", std::ios::binary) << std::string(1000, 'a') + std::string(1000, 'b');
  ASSERT_TRUE(download_checked(box_, stub_.base_url() + "/c", dir_.path() / "c", *sha256_file(dir_.path() / "ref"),
                               0.07f));
  for (const auto& p : seen) {
    if (p.phase != Phase::downloading) continue;
    // With no total the share cannot be worked out, so the fraction stays 0 and bytes_total simply
    // follows bytes_done; only the end jumps to 0.07.
    EXPECT_FLOAT_EQ(p.fraction.value_or(-1), 0.0f);
    EXPECT_EQ(p.bytes_total, p.bytes_done);
  }
  EXPECT_FLOAT_EQ(*seen.back().fraction, 0.07f);
}

// The real Linux sandbox in a data folder of its own, with the image server and the base system
// served from loopback.
class Provisioning : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!runtime::linux_sandbox::program_found("bwrap")) VELK_SKIP_OR_FAIL() << "bubblewrap is not installed";
    i18n::set_current_language(i18n::Lang::en);
    // The test roots carry no Python for the resident runner: every script goes the direct way.
    channel_off_.emplace("VELK_SANDBOX_CHANNEL", "0");
    runtime::linux_sandbox::Options o;
    o.data_dir = dir_.path();
    o.network = false;
    runtime::linux_sandbox::configure(o);
    images_.emplace("sandbox_images", stub_.base_url() + "/sandbox");
    ubuntu_.emplace("ubuntu_images", stub_.base_url());
    Config c = default_config();
    c.image_key = shared::public_key_hex(test_seed());
    c.time_zone = [] { return std::string(); };
    // The lambda reads `prepare_` when the script is asked for, so a test can change the script
    // between two runs without setting the configuration again.
    c.prepare_script = [this](std::string_view) -> std::expected<std::string, std::string> { return prepare_; };
    set_config(c);
    // The image server answers from what the test published last (nothing at first).
    using Slot = std::pair<const char*, std::optional<std::string>*>;
    for (auto [path, slot] : {Slot{"/sandbox/2/manifest.json", &manifest_}, Slot{"/sandbox/2/manifest.json.sig", &signature_},
                              Slot{"/sandbox/2/velk-sandbox-rootfs.tar.gz", &rootfs_}}) {
      // The handler keeps a pointer to the slot and looks into it at each request, so whatever is
      // published or withdrawn later changes the answer. An empty slot answers 404. The lock is
      // the one publish_image holds while it writes.
      stub_.on("GET", path, [this, slot](const testkit::RecordedRequest&) {
        std::lock_guard lock(published_mutex_);
        return *slot ? bytes_reply(**slot) : bytes_reply("not here", 404);
      });
    }
  }
  void TearDown() override {
    // The runtime is stopped while it still has this test's data folder configured, then the
    // global options and configuration return to their defaults for the next test.
    runtime::linux_sandbox::stop();
    runtime::linux_sandbox::configure({});
    set_config(default_config());
  }

  // A root of the host's programs (built once for all tests) with this release text, packed; each
  // kind of root is packed once.
  static void SetUpTestSuite() { suite_dir_ = new util::testing::TempDir(); }
  static void TearDownTestSuite() {
    delete suite_dir_;
    suite_dir_ = nullptr;
    packed_.clear();
  }
  std::string root_archive(const std::string& os_release, const std::string& release,
                           const std::vector<testkit::ArchiveEntry>& extra = {}) {
    const fs::path archive = dir_.path() / ("root" + std::to_string(++n_) + ".tar.gz");
    // With `extra` the archive holds exactly those entries; the two release texts are ignored and
    // nothing is cached.
    if (!extra.empty()) {
      EXPECT_TRUE(testkit::write_archive(archive, extra));
      std::string bytes = read(archive);
      fs::remove(archive);
      return bytes;
    }
    const std::string key = os_release + "\n--\n" + release;
    if (auto hit = packed_.find(key); hit != packed_.end()) return hit->second;
    const fs::path tree = suite_dir_->path() / "tree";
    // The tree is built once and then reused, so it still carries the release files of whichever
    // kind was packed last; both are brought up to date below.
    if (!fs::exists(tree)) {
      EXPECT_TRUE(testkit::build_test_root(tree, os_release, release));
    }
    std::ofstream(tree / "etc/os-release", std::ios::trunc) << os_release;
    std::error_code ec;
    // Removed first, since an empty `release` must give a root without the file even when the kind
    // before had one.
    fs::remove(tree / "etc/velk-release", ec);
    if (!release.empty()) std::ofstream(tree / "etc/velk-release") << release;
    EXPECT_TRUE(testkit::pack_folder(tree, archive));
    // The bytes are kept in memory and the file is deleted, so the data folder does not fill up
    // with archives the tested code never put there.
    std::string bytes = read(archive);
    fs::remove(archive);
    return packed_[key] = bytes;
  }
  std::string digest_of(const std::string& bytes) {
    const fs::path p = dir_.path() / "digest-input";
    std::ofstream(p, std::ios::binary) << bytes;
    return *sha256_file(p);
  }
  // Serves `base` as the Ubuntu base archive and pins its digest.
  void serve_base(const std::string& base) {
    stub_.script("GET", "/ubuntu-base/releases/24.04/release/ubuntu-base-24.04.5-base-amd64.tar.gz",
                 bytes_reply(base));
    // Both values are set because the digest alone is not enough to choose the Ubuntu base:
    // without the Mint keyring the Debian root is built.
    Config c = config();
    c.base_sha256 = digest_of(base);
    c.mint_keyring = true;  // the preparation script is the test's own
    set_config(c);
  }
  // Publishes a signed manifest naming `rootfs` with `listed_digest`; `tamper` changes it after signing.
  void publish_image(const std::string& rootfs, const std::string& listed_digest, bool tamper = false) {
    // The manifest takes the base digest from the configuration of this moment, so serve_base has
    // to come before this call if the two are to agree.
    std::string text = "{\"kind\":\"velk-sandbox-image\",\"revision\":2,\"created\":\"2026-12-01\",\"os\":\"mint\","
                       "\"base_sha256\":\"" + config().base_sha256 +
                       "\",\"files\":[{\"name\":\"velk-sandbox-rootfs.tar.gz\",\"size\":" +
                       std::to_string(rootfs.size()) + ",\"sha256\":\"" + listed_digest + "\"}]}";
    const std::string signature = shared::sign_hex(test_seed(), shared::image_manifest_message(text));
    // One digit of the date changes after signing. The text keeps its length and stays valid JSON,
    // so the signature is the only thing that no longer fits.
    if (tamper) text.replace(text.find("2026-12-01"), 10, "2026-12-02");
    std::lock_guard lock(published_mutex_);
    manifest_ = text;
    signature_ = signature;
    rootfs_ = rootfs;
  }
  util::CommandOutput run(std::string_view user, const std::string& script) {
    auto c = runtime::linux_sandbox::enter_command(user, {"/bin/sh", "-c", script});
    EXPECT_TRUE(c) << (c ? "" : c.error());
    // A command that cannot be made, started or finished within 30 seconds gives an empty output,
    // which the callers' comparisons then fail on.
    auto out = c ? util::run_with_timeout(*c, std::nullopt, 30s) : std::unexpected(std::string("no command"));
    return out ? *out : util::CommandOutput{};
  }
  // Records each distinct status key in order of arrival.
  std::vector<std::string>& watch() {
    box_.shared->observer = [this](const sandbox::SandboxProgress& p) {
      if (!sandbox::is_working(p.phase)) return;
      std::lock_guard lock(keys_mutex_);
      const std::string key = sandbox::status_key(p.phase, p.step);
      // Only a repeat of the last key is dropped: prepare, prepare, repos gives prepare, repos,
      // while a key that comes back later is recorded again. The fractions are all kept.
      if (keys_.empty() || keys_.back() != key) keys_.push_back(key);
      if (p.fraction) fractions_.push_back(*p.fraction);
    };
    return keys_;
  }

  util::testing::TempDir dir_;
  std::optional<util::testing::ScopedEnv> channel_off_;
  testkit::StubServer stub_;
  std::optional<net::endpoints::ScopedOverride> images_, ubuntu_;
  sandbox::SandboxHandle box_ = sandbox::new_sandbox_handle();
  // Prints one step marker and ends with code 0; a test that is about the preparation itself
  // replaces it.
  std::string prepare_ = "echo 'VELK-STEP prepare'\n";
  std::mutex published_mutex_;
  std::optional<std::string> manifest_, signature_, rootfs_;
  std::mutex keys_mutex_;
  std::vector<std::string> keys_;
  std::vector<float> fractions_;
  int n_ = 0;
  // Static, because the tree and the packed archives are shared by every test of the fixture, each
  // of which is an object of its own.
  static inline util::testing::TempDir* suite_dir_ = nullptr;
  static inline std::map<std::string, std::string> packed_;
};

// A fresh data folder: no prebuilt image is published, so the base system is fetched, prepared
// with its progress protocol and finished by the overlay.
TEST_F(Provisioning, LocalBuildFromTheBaseSystem) {
  const std::string ubuntu = "NAME=\"Ubuntu\"\nID=ubuntu\nVERSION_ID=\"24.04\"\nPRETTY_NAME=\"Ubuntu 24.04.5 LTS\"\n";
  // No release marker: the imported system counts as unfinished until the overlay has run.
  serve_base(root_archive(ubuntu, ""));
  // Plays the real preparation's output: a status line before any marker, then six markers in
  // order with apt's download and package lines between them. Along the way it creates the
  // workspace and rewrites the release file to Linux Mint's.
  prepare_ =
      "echo 'pmstatus:x:50:before any step'\n"
      "echo 'VELK-STEP prepare'\necho 'dlstatus:1:40:Retrieving lists'\n"
      "echo 'VELK-STEP repos'\necho 'VELK-STEP upgrade'\n"
      "echo 'VELK-STEP packages'\necho 'pmstatus:xfwm4:50:  Installing xfwm4  '\n"
      "echo 'VELK-STEP configure'\nmkdir -p /home/velk/workspace\n"
      // What the real preparation's packages do to the release file.
      "printf 'NAME=\"Linux Mint\"\\nID=linuxmint\\nPRETTY_NAME=\"Linux Mint 22.3\"\\n' > /etc/os-release\n"
      "echo 'VELK-STEP cleanup'\necho '=== done' >> /var/log/velk-provision.log\n";
  const std::string good_preparation = prepare_;

  // A preparation that fails names its step and the tail of its output, and leaves a system that
  // the next attempt prepares again in place.
  prepare_ = "echo 'VELK-STEP configure'\necho 'useradd: broken' >&2\nexit 3\n";
  watch();
  auto failed = run_provisioning(box_, dir_.path());
  ASSERT_FALSE(failed);
  // The failing script prints only the configure marker; the prepare key comes from
  // run_preparation itself, which sets that step before it starts the shell. No desktop key
  // follows, as the chain ends before the overlay.
  EXPECT_EQ(keys_, (std::vector<std::string>{"sandbox_downloading", "sandbox_verifying", "sandbox_importing",
                                             "sandbox_step_prepare", "sandbox_step_configure"}));
  EXPECT_EQ(failed.error(), "Setup failed (step “configure”): useradd: broken");
  // end_work had cleared the phase; `incomplete` is what the detection after it stored.
  EXPECT_EQ(box_.progress().phase, Phase::incomplete);
  EXPECT_EQ(stub_.requests_to("/ubuntu-base/releases/24.04/release/ubuntu-base-24.04.5-base-amd64.tar.gz").size(), 1u);

  prepare_ = good_preparation;
  // Both lists are emptied: the second run starts again at 0.10, which would look like a step back
  // next to the first run's values.
  keys_.clear();
  fractions_.clear();
  auto result = run_provisioning(box_, dir_.path());
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, "Linux Mint 22.3 Xfce is set up.");
  EXPECT_EQ(stub_.requests_to("/ubuntu-base/releases/24.04/release/ubuntu-base-24.04.5-base-amd64.tar.gz").size(), 1u)
      << "the second attempt works on the imported system";
  // The phases, in order, up to the end of the run.
  const std::vector<std::string> expected = {"sandbox_step_prepare", "sandbox_step_repos", "sandbox_step_upgrade",
                                             "sandbox_step_packages", "sandbox_step_configure", "sandbox_step_cleanup",
                                             "sandbox_step_desktop"};
  ASSERT_GE(keys_.size(), expected.size());
  EXPECT_EQ(std::vector<std::string>(keys_.begin(), keys_.begin() + expected.size()), expected);
  // The preparation's fractions never go back.
  auto first_prep = std::find(fractions_.begin(), fractions_.end(), 0.10f);
  // run_preparation stores the same literal 0.10f, so the exact comparison finds it; the order is
  // checked from there to the end, the 0.99 of the desktop step included.
  ASSERT_NE(first_prep, fractions_.end());
  EXPECT_TRUE(std::is_sorted(first_prep, fractions_.end()));
  // The value comes from the line for xfwm4 at 50 percent and is compared with a small tolerance,
  // as it is a float.
  EXPECT_NE(std::find_if(fractions_.begin(), fractions_.end(), [](float f) { return std::abs(f - 0.743f) < 1e-4; }),
            fractions_.end())
      << "pmstatus 50 during packages";

  // The release marker, the sandbox's user, and the resting state.
  ASSERT_TRUE(runtime::linux_sandbox::installed_root());
  EXPECT_EQ(read(*runtime::linux_sandbox::installed_root() / "etc/velk-release"),
            "VELK_IMAGE=linuxmint-22.3-xfce\nVELK_IMAGE_REVISION=2\nVELK_BASE=ubuntu-base-24.04.5-base-amd64.tar.gz\n");
  EXPECT_EQ(run("velk", "id -u; ls -d /home/velk/workspace").stdout_text, "31337\n/home/velk/workspace\n");
  EXPECT_EQ(box_.progress().phase, Phase::ready);
  EXPECT_TRUE(fs::exists(dir_.path() / "ubuntu-base-24.04.5-base-amd64.tar.gz")) << "kept for later builds";
}

// The signed image: tampering, a wrong digest and an entry that leaves the root are refused before
// the installed root changes; a good image becomes the sandbox.
TEST_F(Provisioning, SignedImageAndItsRefusals) {
  // Nothing in this test fetches the base; the call is here for the digest, which the manifest
  // carries.
  serve_base("unused base");
  const std::string mint = testkit::mint_os_release();
  const std::string good = root_archive(mint, testkit::current_release());
  // The second entry climbs out of the target folder. Its case lists the right digest under a good
  // signature, so only the import can refuse it.
  const std::string escaping = root_archive(mint, "", {{Kind::file, "etc/os-release", mint}, {Kind::file, "../evil", "x"}});

  // An older installed root that must survive every refusal.
  const std::string old = root_archive("NAME=\"Old\"\nID=old\n", "");
  std::ofstream(dir_.path() / "old.tar.gz", std::ios::binary) << old;
  ASSERT_TRUE(runtime::linux_sandbox::install_root(dir_.path() / "old.tar.gz"));
  ASSERT_EQ(run("root", "grep ^ID= /etc/os-release").stdout_text, "ID=old\n");

  struct Case {
    const char* what;
    std::string rootfs;
    std::string listed;
    bool tamper;
    std::string error;
  };
  // As long as a real SHA-256 in hex, so the manifest is well formed and only the comparison
  // fails.
  const std::string wrong(64, 'e');
  const std::vector<Case> cases = {
      {"tampered manifest", good, digest_of(good), true, "signature does not match"},
      {"wrong digest", good, wrong, false,
       "The checksum of velk-sandbox-rootfs.tar.gz does not match (expected " + wrong + ", got " + digest_of(good) +
           "). The download was discarded."},
      {"entry leaving the root", escaping, digest_of(escaping), false,
       sandbox::message("sandbox_import_failed", {"archive entry leaves the target folder: ../evil"})},
  };
  for (const auto& c : cases) {
    publish_image(c.rootfs, c.listed, c.tamper);
    // Called directly, since provision asks for an image only when no system is installed and
    // would take this old root down another path.
    auto r = install_image(box_, dir_.path());
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what;
    EXPECT_EQ(run("root", "grep ^ID= /etc/os-release").stdout_text, "ID=old\n") << c.what;
    EXPECT_FALSE(fs::exists(dir_.path() / "velk-sandbox-rootfs.tar.gz")) << c.what;
  }

  // The signature missing.
  {
    std::lock_guard lock(published_mutex_);
    signature_.reset();
  }
  // A manifest without its signature is an error, not not_available, so provision would log it or
  // return it.
  auto unsigned_image = install_image(box_, dir_.path());
  ASSERT_FALSE(unsigned_image);
  EXPECT_EQ(unsigned_image.error(), "manifest without signature");

  // The installation leaves its last phase for its caller to reset.
  {
    std::lock_guard lock(box_.shared->mutex);
    // A working phase left here would make the next run_provisioning refuse as busy.
    box_.shared->progress.phase = Phase::none;
  }
  // No sandbox system: the good image is installed, finished and ready.
  ASSERT_TRUE(runtime::linux_sandbox::remove_system());
  publish_image(good, digest_of(good));
  watch();
  auto result = run_provisioning(box_, dir_.path());
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, "Linux Mint 22.3 Xfce is set up.");
  // From the import the run goes straight to the desktop step: an image comes prepared, and
  // run_preparation is not called on this path.
  EXPECT_EQ(std::vector<std::string>(keys_.begin(), keys_.begin() + 4),
            (std::vector<std::string>{"sandbox_downloading", "sandbox_verifying", "sandbox_importing",
                                      "sandbox_step_desktop"}));
  EXPECT_EQ(box_.progress().phase, Phase::ready);
  EXPECT_EQ(run("velk", "id -u; ls -d /home/velk/Desktop").stdout_text, "31337\n/home/velk/Desktop\n");
  auto again = run_provisioning(box_, dir_.path());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "The sandbox is already set up.");
}

// A foreign system is replaced: its workspace is backed up, the new system built, and the
// workspace comes back, owned by velk.
TEST_F(Provisioning, ForeignSystemKeepsItsWorkspace) {
  serve_base(root_archive(testkit::mint_os_release(), ""));
  const std::string foreign = root_archive("NAME=\"Fedora Linux\"\nID=fedora\nPRETTY_NAME=\"Fedora Linux 40\"\n", "");
  std::ofstream(dir_.path() / "foreign.tar.gz", std::ios::binary) << foreign;
  ASSERT_TRUE(runtime::linux_sandbox::install_root(dir_.path() / "foreign.tar.gz"));
  ASSERT_EQ(run("velk", "mkdir -p ~/workspace/sub && echo keep me > ~/workspace/sub/notes.txt && echo ok").stdout_text,
            "ok\n");
  ASSERT_EQ(detect(box_).kind, sandbox::DistroCheck::Kind::foreign);
  watch();

  auto result = run_provisioning(box_, dir_.path());
  ASSERT_TRUE(result) << result.error();
  // The backup has to come first: the removal follows it directly, and only then is anything
  // downloaded.
  EXPECT_EQ(keys_.front(), "sandbox_backing_up");
  EXPECT_NE(std::find(keys_.begin(), keys_.end(), "sandbox_restoring"), keys_.end());
  EXPECT_EQ(run("velk", "cat ~/workspace/sub/notes.txt; stat -c %u ~/workspace/sub/notes.txt").stdout_text,
            "keep me\n31337\n");
  EXPECT_FALSE(fs::exists(dir_.path() / kBackupName)) << "a successful restore drops the backup";
  EXPECT_EQ(box_.progress().phase, Phase::ready);
}

// Backup and restore on their own: an older backup never overwrites newer files, a failed restore
// keeps the backup and names it, and an earlier backup is kept aside, never overwritten.
TEST_F(Provisioning, BackupAndRestoreRoundTrip) {
  const std::string mint = root_archive(testkit::mint_os_release(), testkit::current_release());
  std::ofstream(dir_.path() / "mint.tar.gz", std::ios::binary) << mint;
  ASSERT_TRUE(runtime::linux_sandbox::install_root(dir_.path() / "mint.tar.gz"));
  // The old time stamps make both files older than anything the reinstalled system creates later,
  // which is what the restore compares.
  ASSERT_EQ(run("velk", "mkdir -p ~/workspace && echo one > ~/workspace/a && echo two > ~/workspace/b && "
                        "touch -d '2020-01-01' ~/workspace/a ~/workspace/b && echo ok")
                .stdout_text,
            "ok\n");
  const fs::path backup = dir_.path() / kBackupName;
  std::ofstream(backup) << "an earlier attempt's backup";
  ASSERT_TRUE(backup_workspace(box_, backup));
  EXPECT_NE(read(backup), "an earlier attempt's backup");
  int aside = 0;
  for (const auto& e : fs::directory_iterator(dir_.path())) {
    // The digit after the dot tells the copy kept aside from the fresh backup, whose name goes on
    // with "tar".
    if (e.path().filename().string().starts_with("sandbox-workspace-backup.1")) {
      ++aside;
      EXPECT_EQ(read(e.path()), "an earlier attempt's backup");
    }
  }
  EXPECT_EQ(aside, 1);

  // The reinstall: the same system again, with a newer a and no b.
  ASSERT_TRUE(runtime::linux_sandbox::remove_system());
  ASSERT_TRUE(runtime::linux_sandbox::install_root(dir_.path() / "mint.tar.gz"));
  // `a` now exists with a current time and `b` does not, so the restore has to leave one and bring
  // back the other.
  ASSERT_EQ(run("velk", "mkdir -p ~/workspace && echo newer > ~/workspace/a && echo ok").stdout_text, "ok\n");
  ASSERT_TRUE(restore_workspace(box_, backup));
  EXPECT_EQ(run("velk", "cat ~/workspace/a ~/workspace/b").stdout_text, "newer\ntwo\n");
  EXPECT_FALSE(fs::exists(backup));

  // A backup with a member outside the workspace is refused and kept.
  ASSERT_TRUE(testkit::write_archive(backup, {{Kind::file, "workspace/x", "x"}, {Kind::file, ".bashrc", "evil"}}));
  auto refused = restore_workspace(box_, backup);
  ASSERT_FALSE(refused);
  // The text names where the backup lies and ends with the cause. .bashrc would land in /home/velk
  // beside the workspace, and that one member is enough to refuse the archive although workspace/x
  // is fine.
  EXPECT_EQ(refused.error(), "The workspace could not be restored. The backup is at " + backup.string() +
                                 ". backup member outside the workspace: .bashrc");
  EXPECT_TRUE(fs::exists(backup));
}

// A sandbox that cannot even run "true" is not replaced blind: without a fresh backup nothing is
// removed, and no part file stays.
TEST_F(Provisioning, NoBackupNoRemoval) {
  util::testing::ScopedEnv off("VELK_TEST_NO_SANDBOX", "1");
  const fs::path backup = dir_.path() / kBackupName;
  auto r = backup_workspace(box_, backup);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), sandbox::message("sandbox_not_answering"));
  EXPECT_FALSE(fs::exists(backup));
  EXPECT_FALSE(fs::exists(dir_.path() / "sandbox-workspace-backup.tar.part"));
}

TEST_F(Provisioning, BusyWhileAnotherRunHoldsTheLock) {
  std::unique_lock held(box_.shared->work);
  auto r = run_provisioning(box_, dir_.path());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Setup is already running.");
  held.unlock();
  {
    std::lock_guard lock(box_.shared->mutex);
    // Now the lock is free, and a working phase alone is enough for the refusal.
    box_.shared->progress.phase = Phase::downloading;
  }
  r = run_provisioning(box_, dir_.path());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Setup is already running.");
}

// ---- the Debian root ---------------------------------------------------------------------------

// The image's key and the base system's digest are build values: the environment replaces them in
// a test build only, never in the program that ships.
TEST(ProvisionConfig, TrustedValuesComeFromTheEnvironmentOnlyInATestBuild) {
  const std::string key(64, 'a'), digest(64, 'b');
  util::testing::ScopedEnv set_key("VELK_SANDBOX_IMAGE_KEY", key);
  util::testing::ScopedEnv set_digest("VELK_SANDBOX_BASE_SHA256", digest);
  const Config c = default_config();
  // Compared with test_build() so that one test fits both kinds of build: true on both sides in a
  // test build, false on both in the other.
  EXPECT_EQ(c.image_key == key, util::test_build());
  EXPECT_EQ(c.base_sha256 == digest, util::test_build());
}

TEST(DebianRootPieces, MirrorAddressesThatMayStandInASourcesLine) {
  struct Case {
    const char* url;
    bool ok;
  };
  // The refused addresses show the different rules: another scheme, no host, a blank with options
  // behind it, a line break that would start a second deb line, brackets before the host, no
  // scheme at all.
  for (const auto& c : {Case{"http://deb.debian.org/debian", true}, Case{"https://mirror.example:8443/debian/", true},
                        Case{"http://ftp.de.debian.org/debian-security", true},
                        Case{"ftp://deb.debian.org/debian", false}, Case{"file:///srv/mirror", false},
                        Case{"http://", false}, Case{"http:///debian", false},
                        Case{"http://deb.debian.org/debian bookworm main [trusted=yes]", false},
                        Case{"http://deb.debian.org/debian\ndeb http://evil.example/ x main", false},
                        Case{"http://[trusted=yes]deb.debian.org/debian", false}, Case{"deb.debian.org/debian", false}}) {
    EXPECT_EQ(valid_mirror(c.url), c.ok) << c.url;
  }
}

TEST(DebianRootPieces, ArgumentsNameTheArchiveTheKeyringAndEveryInput) {
  Config c = default_config();
  c.debian_mirror = "http://m.example/debian";
  c.debian_security_mirror = "http://s.example/debian-security";
  c.debian_packages = {"python3", "iptables"};
  c.debian_preload = {};
  const auto args = mmdebstrap_args(c);
  auto has = [&](const std::string& a) { return std::find(args.begin(), args.end(), a) != args.end(); };
  EXPECT_TRUE(has("--keyring=/usr/share/keyrings/debian-archive-keyring.gpg"));
  EXPECT_TRUE(has("--mode=unshare"));
  EXPECT_TRUE(has("--format=tar"));
  EXPECT_TRUE(has("--include=python3,iptables"));
  EXPECT_TRUE(has("--skip=cleanup/apt/lists")) << "the root keeps its package lists";
  ASSERT_GE(args.size(), 5u);
  // These are positional for mmdebstrap: the suite, then "-" for standard output, then the
  // sources, so their order counts as much as their text.
  EXPECT_EQ(std::vector<std::string>(args.end() - 5, args.end()),
            (std::vector<std::string>{"bookworm", "-", "deb http://m.example/debian bookworm main",
                                      "deb http://m.example/debian bookworm-updates main",
                                      "deb http://s.example/debian-security bookworm-security main"}));
  // The default list holds what the sandbox's own parts run.
  for (const char* p : {"python3", "iptables", "bubblewrap", "chromium", "xvfb", "websockify", "novnc"}) {
    const auto& list = default_debian_packages();
    EXPECT_NE(std::find(list.begin(), list.end(), p), list.end()) << p;
  }

  // Every input changes the archive's name; the same inputs give the same name.
  const std::string name = debian_root_name(c);
  EXPECT_TRUE(name.starts_with("debian-bookworm-")) << name;
  EXPECT_EQ(name.size(), std::string("debian-bookworm-").size() + 16);
  EXPECT_EQ(debian_root_name(c), name);
  // Five copies with one changed input each. An input missing from the name would let the cache
  // hand out a root built from different values.
  std::vector<Config> changed(5, c);
  changed[0].debian_mirror = "http://other.example/debian";
  changed[1].debian_security_mirror = "http://other.example/debian-security";
  changed[2].debian_packages.push_back("hello");
  changed[3].debian_preload = {"hello"};
  changed[4].debian_suite = "trixie";
  for (const auto& other : changed) EXPECT_NE(debian_root_name(other), name);

  // Preloaded packages are fetched, not installed, and keep apt's cache with only them in it.
  c.debian_preload = {"hello"};
  // The build's cleanup would otherwise empty apt's cache at the end; with a preload that step is
  // skipped too, or the fetched archives would be gone.
  const auto preloading = mmdebstrap_args(c);
  EXPECT_NE(std::find(preloading.begin(), preloading.end(), "--skip=cleanup/apt/lists,cleanup/apt/cache"),
            preloading.end());
  // Cleaning comes before the fetch, so the cache holds the preloaded archives and no others. The
  // quote in "it's" closes the quoted word, is escaped and opens it again, which keeps the package
  // name one shell word.
  const std::string script = debian_customize_script({"hello", "it's"});
  EXPECT_NE(script.find("apt-get clean\napt-get install -y -q --download-only 'hello' 'it'\\''s'"), std::string::npos)
      << script;
  EXPECT_NE(script.find("useradd -m -u 31337 -g 31337"), std::string::npos);
  EXPECT_NE(script.find("touch /var/lib/apt/velk-lists-stamp"), std::string::npos);
  EXPECT_EQ(debian_customize_script({}).find("--download-only"), std::string::npos);
}

// The default local build: no image is published and no Ubuntu base is pinned, so the Debian root
// comes from the cache (where a build of the same inputs left it) and is finished by the overlay.
TEST_F(Provisioning, DebianRootFromTheCache) {
  Config c = config();
  c.root_cache = dir_.path() / "cache";
  // No such program exists, so the run can succeed only if the archive is taken from the cache.
  c.root_builder = "/nonexistent/mmdebstrap";
  // A base digest alone (no Mint keyring in this build) could only fail the Ubuntu build: the Debian
  // root is built instead.
  c.base_sha256 = std::string(64, 'c');
  c.mint_keyring = false;
  set_config(c);
  fs::create_directories(c.root_cache);
  const std::string debian = "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\nID=debian\n";
  // The file name is derived from the configuration, so it is worked out only after the last
  // change to `c`; a later change to one of its inputs would make the run look for another name.
  std::ofstream(c.root_cache / (debian_root_name(c) + ".tar"), std::ios::binary) << root_archive(debian, "");
  watch();
  auto result = run_provisioning(box_, dir_.path());
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, "Debian 12 Xfce is set up.");
  // The packages step is reported even though the archive is already there. No Mint step appears,
  // because a Debian root skips run_preparation.
  EXPECT_EQ(keys_, (std::vector<std::string>{"sandbox_step_packages", "sandbox_importing", "sandbox_step_desktop"}));
  ASSERT_TRUE(runtime::linux_sandbox::installed_root());
  EXPECT_EQ(read(*runtime::linux_sandbox::installed_root() / "etc/velk-release"),
            "VELK_IMAGE=debian-12-xfce\nVELK_IMAGE_REVISION=2\nVELK_BASE=debian-bookworm\n");
  // By Debian's convention exit code 101 from policy-rc.d forbids the action, so packages
  // installed later do not start their services.
  EXPECT_EQ(read(*runtime::linux_sandbox::installed_root() / "usr/sbin/policy-rc.d"), "#!/bin/sh\nexit 101\n");
  EXPECT_EQ(box_.progress().phase, Phase::ready);
  EXPECT_TRUE(fs::exists(c.root_cache / (debian_root_name(c) + ".tar"))) << "a shared cache keeps its archive";
  EXPECT_EQ(stub_.requests_to("/ubuntu-base/releases/24.04/release/ubuntu-base-24.04.5-base-amd64.tar.gz").size(), 0u);

  // A Debian root whose finishing did not end is finished in place.
  ASSERT_EQ(run("root", "rm /etc/velk-release && echo gone").stdout_text, "gone\n");
  // The system is still recognised as Debian, and check.debian then sends it through the chain
  // without the Mint preparation.
  auto check = detect(box_);
  EXPECT_EQ(check.kind, sandbox::DistroCheck::Kind::unversioned);
  EXPECT_TRUE(check.debian);
  result = run_provisioning(box_, dir_.path());
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, "Debian 12 Xfce is set up.");
  EXPECT_EQ(box_.progress().phase, Phase::ready);
}

// Builds of the same root share one run of the builder and its archive; a failed build leaves no
// archive and names the builder's last words.
TEST_F(Provisioning, DebianRootBuiltOnceUnderTheCacheLock) {
  util::testing::TempDir tools;
  // The builder script appends to a file in this folder, so the folder and, below, the archive are
  // opened to other users in case the builder runs as one.
  fs::permissions(tools.path(), fs::perms::all);
  const fs::path tar = tools.path() / "root.tar";
  std::ofstream(tar, std::ios::binary) << root_archive("ID=debian\n", "");
  const fs::path count = tools.path() / "builds";
  const fs::path builder = tools.path() / "mmdebstrap";
  // The script adds a line to `builds` for each run, which makes runs countable, and sleeps a
  // second so that parallel requests overlap. While the file `fail` exists it ends with code 1;
  // otherwise it writes the prepared archive to standard output. It ignores its arguments.
  std::ofstream(builder) << "#!/bin/sh\necho run >> " << count.string() << "\necho 'I: downloading packages' >&2\n"
                         << "sleep 1\nif [ -e " << (tools.path() / "fail").string()
                         << " ]; then echo 'E: no such package: velk-none' >&2; exit 1; fi\ncat " << tar.string() << "\n";
  fs::permissions(builder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(tar, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
  ::chmod(count.parent_path().c_str(), 0777);
  Config c = config();
  c.root_cache = dir_.path() / "cache";
  c.root_builder = builder.string();
  set_config(c);

  std::ofstream(tools.path() / "fail");
  auto failed = debian_root_archive(box_, dir_.path());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Setup failed (step “packages”): I: downloading packages\nE: no such package: velk-none");
  // Neither the archive nor its part file may stay, or a later request could take a broken root
  // for a finished one.
  EXPECT_FALSE(fs::exists(c.root_cache / (debian_root_name(c) + ".tar")));
  EXPECT_FALSE(fs::exists(c.root_cache / (debian_root_name(c) + ".tar.part")));
  fs::remove(tools.path() / "fail");
  // The failed run was counted as well; removing the file starts the count at zero for the
  // parallel builds.
  fs::remove(count);

  std::vector<std::expected<fs::path, std::string>> got(3);
  {
    // The threads end with this block, as jthread joins when it is destroyed, so `got` is read
    // only after all three are done. Each thread writes its own element and the vector keeps its
    // size.
    std::vector<std::jthread> builds;
    for (auto& g : got) builds.emplace_back([&g, this] { g = debian_root_archive(box_, dir_.path()); });
  }
  for (const auto& g : got) {
    ASSERT_TRUE(g) << g.error();
    EXPECT_EQ(*g, c.root_cache / (debian_root_name(c) + ".tar"));
  }
  EXPECT_EQ(read(count), "run\n") << "one build for three requests";
  EXPECT_EQ(read(*got[0]), read(tar));
}

}  // namespace
}  // namespace velk::provision
