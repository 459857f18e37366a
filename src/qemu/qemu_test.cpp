/*
 * Tests the machine's sizing, arguments and host key parsing as plain functions, then the folder,
 * key pair and start against a temporary directory. VmFolder points VELK_VM_DIR at that directory,
 * and VmStart adds shell scripts in place of QEMU, qemu-img and ssh, which write their calls to
 * files that the tests read back. The key pair is still made by the installed ssh-keygen. Options
 * and the process slot are global, so each fixture stops the machine and resets the options in
 * TearDown.
 */
#include "qemu/qemu.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <set>
#include <thread>

#include "runtime/runtime.hpp"
#include "util/test_tempdir.hpp"
#include "testkit/skip.hpp"

namespace velk::qemu {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The mode is set on each call because the start needs an executable file. Writing to an existing
// path replaces the script, which lets a test swap the QEMU that SetUp installed.
void write_program(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
  ::chmod(p.c_str(), 0755);
}

TEST(VmSizing, HalfTheComputerWithinBounds) {
  struct Case {
    double ram;
    unsigned threads;
    std::uint32_t memory, cpus;
  };
  // 15.9 GB shows the cut-off fraction (8140.8 to 8140), 5 threads the integer halving to 2. The
  // first and the last two cases land on the lower bounds, 64 GB with 32 threads on the upper
  // ones.
  for (const auto& c : {Case{3, 4, 2048, 2}, Case{12, 12, 6144, 6}, Case{15.9, 6, 8140, 3}, Case{64, 32, 8192, 8},
                        Case{0, 1, 2048, 2}, Case{-4, 5, 2048, 2}}) {
    EXPECT_EQ(memory_mib(c.ram), c.memory) << c.ram;
    EXPECT_EQ(processors(c.threads), c.cpus) << c.threads;
  }
}

TEST(VmArgs, TheMachineForAHardwareRecord) {
  struct Case {
    hardware::HardwareInfo hw;
    std::string accel;
    std::string memory, cpus;
  };
  // Ends in a newline as a public key file does; vm_args has to trim it, or the expected encoded
  // text would differ.
  const std::string key = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIExampleKeyExampleKeyExampleKeyExampleKe velk-sandbox\n";
  std::vector<Case> cases;
  {
    hardware::HardwareInfo small;
    small.ram_total_gb = 3;
    small.cpu_threads = 4;
    hardware::HardwareInfo big;
    big.ram_total_gb = 64;
    big.cpu_threads = 32;
    cases = {{small, "tcg", "2048", "2"}, {big, "kvm", "8192", "8"}};
  }
  // Need not exist, since vm_args only builds strings from it.
  const fs::path dir = "/data/sandbox_vm";
  const std::vector<std::pair<std::uint16_t, std::uint16_t>> fwd = {{16022, 22}, {16080, 16080}, {19223, 19224}};
  for (const auto& c : cases) {
    auto a = vm_args(dir, memory_mib(c.hw.ram_total_gb), processors(c.hw.cpu_threads), key, fwd, c.accel);
    const std::vector<std::string> expected = {
        "-machine", "q35", "-accel", c.accel, "-cpu", "max", "-smp", c.cpus, "-m", c.memory,
        "-kernel", "/data/sandbox_vm/vmlinuz", "-initrd", "/data/sandbox_vm/initrd.img", "-append",
        "root=/dev/vda rw console=ttyS0 quiet loglevel=3 velk.ssh_key="
        "c3NoLWVkMjU1MTkgQUFBQUMzTnphQzFsWkRJMU5URTVBQUFBSUV4YW1wbGVLZXlFeGFtcGxlS2V5RXhhbXBsZUtleUV4YW1wbGVLZSB2"
        "ZWxrLXNhbmRib3g=",
        "-drive", "file=/data/sandbox_vm/system.qcow2,if=virtio,discard=unmap,detect-zeroes=unmap",
        "-drive", "file=/data/sandbox_vm/home.qcow2,if=virtio,discard=unmap,detect-zeroes=unmap",
        "-netdev",
        "user,id=n0,restrict=off,hostfwd=tcp:127.0.0.1:16022-:22,hostfwd=tcp:127.0.0.1:16080-:16080,"
        "hostfwd=tcp:127.0.0.1:19223-:19224",
        "-device", "virtio-net-pci,netdev=n0", "-device", "virtio-rng-pci", "-device", "virtio-balloon-pci",
        "-display", "none", "-vga", "none", "-serial", "file:/data/sandbox_vm/serial.log", "-monitor", "none",
        "-name", "velk-sandbox"};
    EXPECT_EQ(a.size(), 38u);
    EXPECT_EQ(a, expected) << c.accel;
  }
}

TEST(VmHostKey, FirstValidLineOnly) {
  // Both keys have 43 characters, above the minimum of 41; the second also covers "=" as an
  // allowed character.
  const std::string k1(43, 'A'), k2 = std::string(42, 'B') + "=";
  EXPECT_EQ(parse_host_key("boot\n  VELK-HOSTKEY ssh-ed25519 " + k1 + "  \r\nVELK-HOSTKEY ssh-ed25519 " + k2 + "\n"),
            "ssh-ed25519 " + k1);
  // Each entry breaks one rule: a third part, another key type, 40 characters, a character outside
  // base64, a doubled space, and no space after the marker.
  for (const std::string& bad : {"VELK-HOSTKEY ssh-ed25519 " + k1 + " comment", "VELK-HOSTKEY ssh-rsa " + k1,
                                "VELK-HOSTKEY ssh-ed25519 " + std::string(40, 'A'),
                                "VELK-HOSTKEY ssh-ed25519 " + k1.substr(1) + "!", "VELK-HOSTKEY ssh-ed25519  " + k1,
                                "VELK-HOSTKEYssh-ed25519 " + k1}) {
    EXPECT_EQ(parse_host_key(bad), std::nullopt) << bad;
  }
  // An invalid line must not end the search for a valid one.
  EXPECT_EQ(parse_host_key("VELK-HOSTKEY ssh-rsa x\nVELK-HOSTKEY ssh-ed25519 " + k2), "ssh-ed25519 " + k2);
  EXPECT_EQ(parse_host_key("VELK-HOSTKEY   ssh-ed25519 " + k1), "ssh-ed25519 " + k1) << "the rest is trimmed";
}

class VmFolder : public ::testing::Test {
 protected:
  // Only the variable is set; the vm folder is not created, so tests that need it make it
  // themselves or leave it to ensure_ssh_key.
  void SetUp() override { env_.emplace("VELK_VM_DIR", (dir_.path() / "vm").string()); }
  void TearDown() override {
    // Comes first because the power-off still needs the test's options and folder. Resetting them
    // earlier would aim the SSH call and the known_hosts check at the default ones.
    vm_systemctl();
    set_options({});
    env_.reset();
  }
  util::testing::TempDir dir_;
  std::optional<util::testing::ScopedEnv> env_;
};

TEST_F(VmFolder, FilesFollowTheVariableAndSshQuotesEveryArgument) {
  const fs::path vm = dir_.path() / "vm";
  EXPECT_EQ(vm_dir(), vm);
  EXPECT_EQ(known_hosts_path(), vm / "known_hosts");
  // Makes a directory under the image's name, parents included, so that existence alone would
  // wrongly pass.
  fs::create_directories(vm / "system.qcow2");
  std::ofstream(vm / "vmlinuz") << "k";
  std::ofstream(vm / "initrd.img") << "i";
  EXPECT_FALSE(vm_image_present()) << "a folder named system.qcow2 does not count";
  fs::remove(vm / "system.qcow2");
  std::ofstream(vm / "system.qcow2") << "s";
  EXPECT_TRUE(vm_image_present());

  Options o;
  o.ssh_port = 40022;
  set_options(o);
  auto c = ssh_command("velk", {"echo", "it's"});
  // 18 options and the remote command as the last one; the indexes below rely on the order in
  // ssh_options.
  ASSERT_EQ(c.args.size(), 19u);
  EXPECT_EQ(c.args[3], "40022");
  EXPECT_EQ(c.args[9], "UserKnownHostsFile=" + (vm / "known_hosts").string());
  EXPECT_EQ(c.args[17], "velk@127.0.0.1");
  // The quote inside the argument closes the quoted text, adds an escaped quote and opens it
  // again.
  EXPECT_EQ(c.args[18], "cd / && exec 'echo' 'it'\\''s'");
  EXPECT_FALSE(vm_process_running());
}

// ssh-keygen stops at its overwrite question when the key is there: callers at once, and a pair
// cut short by a kill, must still end with one whole pair.
TEST_F(VmFolder, TheKeyIsMadeOnceByCallersAtOnceAndAgainWhenCutShort) {
  if (::access("/usr/bin/ssh-keygen", X_OK) != 0) VELK_SKIP_OR_FAIL() << "no ssh-keygen";
  std::vector<std::future<std::expected<std::string, std::string>>> calls;
  // The folder does not exist yet, so the six calls race through its creation as well as through
  // ssh-keygen.
  for (int i = 0; i < 6; ++i) calls.push_back(std::async(std::launch::async, [] { return ensure_ssh_key(); }));
  std::set<std::string> keys;
  for (auto& call : calls) {
    auto key = call.get();
    ASSERT_TRUE(key) << key.error();
    keys.insert(*key);
  }
  // Equal texts from all six calls show that one pair was made and the others read it.
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_TRUE(keys.begin()->starts_with("ssh-ed25519 "));

  const fs::path pub = dir_.path() / "vm" / "id_ed25519.pub";
  // Leaves the private key alone, the state that make_ssh_key treats as unfinished.
  fs::remove(pub);
  auto again = ensure_ssh_key();
  ASSERT_TRUE(again) << again.error();
  EXPECT_NE(*again, *keys.begin()) << "a private key without its public half is made anew";
  EXPECT_TRUE(fs::exists(pub));
}

TEST_F(VmFolder, QemuIsFoundFromTheVariableOnlyWhenItIsAFile) {
  util::testing::ScopedEnv folder("VELK_QEMU", dir_.path().string());
  auto found = find_qemu();
  // The machine running the test may have a QEMU elsewhere, so a result is allowed as long as it
  // is not the folder.
  if (found) {
    EXPECT_NE(*found, dir_.path());
  }
  write_program(dir_.path() / "qemu-system-x86_64", "#!/bin/sh\n");
  util::testing::ScopedEnv file("VELK_QEMU", (dir_.path() / "qemu-system-x86_64").string());
  EXPECT_EQ(find_qemu(), dir_.path() / "qemu-system-x86_64");
  // Holds even if qemu-img is installed on the system, because the search stays in the folder of
  // the QEMU that was found.
  EXPECT_EQ(qemu_img_path(), std::nullopt) << "no qemu-img beside it";
  write_program(dir_.path() / "qemu-img", "#!/bin/sh\n");
  EXPECT_EQ(qemu_img_path(), dir_.path() / "qemu-img");
}

TEST(VmProbe, DebiansQemuAnswersOverQmp) {
  // Debian's QEMU, never a stand-in that VELK_QEMU may name for other tests.
  const char* named = std::getenv("VELK_QEMU");
  // Copied because unsetenv may invalidate the pointer from getenv; after that, named serves only
  // as a flag.
  const std::string saved = named ? named : "";
  ::unsetenv("VELK_QEMU");
  auto q = find_qemu();
  if (named) ::setenv("VELK_QEMU", saved.c_str(), 1);
  if (!q) VELK_SKIP_OR_FAIL() << "QEMU is not installed";
  EXPECT_TRUE(probe_accelerator()) << "QEMU with " << accelerator();
  EXPECT_TRUE(accelerator() == "kvm" || accelerator() == "tcg");
}

// A stand-in QEMU that records its start, reports the host key and readiness on the serial file,
// and runs until it is killed; a stand-in ssh that accepts a login once known_hosts exists.
class VmStart : public VmFolder {
 protected:
  void SetUp() override {
    VmFolder::SetUp();
    bin_ = dir_.path() / "bin";
    fs::create_directories(bin_);
    vm_ = dir_.path() / "vm";
    fs::create_directories(vm_);
    // Their content is arbitrary, as vm_image_present looks only for regular files.
    for (const char* f : {"system.qcow2", "vmlinuz", "initrd.img"}) std::ofstream(vm_ / f) << f;
    // The script appends its arguments as one line to "starts", so lines count starts. It takes
    // the serial path from the argument beginning with "file:"; the drives begin with "file=" and
    // do not match. The short sleep makes wait_ready poll before the log exists, and exec keeps
    // the pid, so that the kill hits the sleeping process.
    write_program(bin_ / "qemu-system-x86_64",
                  "#!/bin/sh\necho \"$*\" >> '" + (dir_.path() / "starts").string() +
                      "'\nserial=''\nfor a; do case \"$a\" in file:*) serial=\"${a#file:}\";; esac; done\n"
                      "echo 'qemu says hello'\nsleep 0.3\n"
                      "printf 'VELK-HOSTKEY ssh-ed25519 " + std::string(43, 'K') + "\\nVELK-READY\\n' > \"$serial\"\n"
                      "exec sleep 60\n");
    // Creates an empty file at the last argument but one, which is the disk path, since start_vm
    // puts the size "256G" after it.
    write_program(bin_ / "qemu-img", "#!/bin/sh\nfor a; do last=\"$a\"; prev=\"$p\"; p=\"$a\"; done\n: > \"$prev\"\n");
    // The exit code is that of the file test, so logins fail until wait_ready has written
    // known_hosts, much as strict host key checking would have it.
    write_program(bin_ / "ssh", "#!/bin/sh\necho \"$*\" >> '" + (dir_.path() / "ssh-calls").string() +
                                    "'\n[ -f '" + (vm_ / "known_hosts").string() + "' ]\n");
    qemu_env_.emplace("VELK_QEMU", (bin_ / "qemu-system-x86_64").string());
    Options o;
    o.ssh_port = 41022;
    o.ssh_program = (bin_ / "ssh").string();
    o.ready_wait = 30s;
    o.ready_interval = 20ms;
    // The ssh script cannot shut anything down, so a power-off waits this long and then kills; a
    // longer value would slow each test that leaves a machine running.
    o.poweroff_wait = 1s;
    hardware::HardwareInfo hw;
    // Fixed so that the sizes do not depend on the test computer: 12 GB and 12 threads give 6144
    // MiB and 6 processors.
    hw.ram_total_gb = 12;
    hw.cpu_threads = 12;
    o.hardware = hw;
    set_options(o);
  }
  void TearDown() override {
    VmFolder::TearDown();
    qemu_env_.reset();
  }
  fs::path bin_, vm_;
  std::optional<util::testing::ScopedEnv> qemu_env_;
};

// Whichever call gets the locks second finds the readiness recorded by the first and returns
// without spawning.
TEST_F(VmStart, TwoStartsAtOnceStartOneMachine) {
  auto a = std::async(std::launch::async, [] { return start_vm(); });
  auto b = std::async(std::launch::async, [] { return start_vm(); });
  auto ra = a.get();
  auto rb = b.get();
  ASSERT_TRUE(ra) << ra.error();
  ASSERT_TRUE(rb) << rb.error();
  const std::string starts = read(dir_.path() / "starts");
  EXPECT_EQ(std::count(starts.begin(), starts.end(), '\n'), 1) << starts;
  EXPECT_NE(starts.find("-m 6144"), std::string::npos);
  EXPECT_NE(starts.find("-smp 6"), std::string::npos);
  EXPECT_EQ(read(vm_ / "known_hosts"), "[127.0.0.1]:41022 ssh-ed25519 " + std::string(43, 'K') + "\n");
  EXPECT_TRUE(fs::exists(vm_ / "home.qcow2")) << "the home disk is made on first use";
  EXPECT_TRUE(fs::exists(vm_ / "id_ed25519.pub")) << "the key pair is made on first use";
  EXPECT_EQ(read(vm_ / "qemu.log"), "qemu says hello\n");
  EXPECT_TRUE(vm_process_running());
  // Within the readiness memory nothing is asked again.
  const auto calls = read(dir_.path() / "ssh-calls");
  // Answered from ready_memory, 10 s by default here; a probe would have added a line to the file.
  ASSERT_TRUE(start_vm());
  EXPECT_EQ(read(dir_.path() / "ssh-calls"), calls);

  vm_systemctl();
  EXPECT_FALSE(vm_process_running());
  // The arguments are quoted one by one, which shows that the request went through ssh_command.
  EXPECT_NE(read(dir_.path() / "ssh-calls").find("cd / && exec 'systemctl' 'poweroff'"), std::string::npos);
}

TEST_F(VmStart, AnEndedQemuIsReportedWithItsOutput) {
  // Writes to stderr and exits at once. The text still reaches the error, because stdout and
  // stderr both go to qemu.log, and the wait ends early as no known_hosts file exists.
  write_program(bin_ / "qemu-system-x86_64",
                "#!/bin/sh\necho 'qemu-system-x86_64: -accel kvm: no accelerator found' >&2\nexit 1\n");
  auto r = start_vm();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "QEMU ended: qemu-system-x86_64: -accel kvm: no accelerator found");
  EXPECT_FALSE(fs::exists(vm_ / "serial.log"));
}

// Runs through the failures in the order start_vm meets them, repairing one piece so that the next
// attempt gets further.
TEST_F(VmStart, MissingPiecesHaveTheirTexts) {
  fs::remove(vm_ / "vmlinuz");
  auto r = start_vm();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "sandbox VM not set up");
  std::ofstream(vm_ / "vmlinuz") << "k";
  fs::remove(bin_ / "qemu-img");
  r = start_vm();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "qemu-img not found");
  // With a home disk in place qemu-img is not looked for, so its absence no longer matters.
  std::ofstream(vm_ / "home.qcow2") << "kept";
  // Runs but writes nothing to the serial log, so neither a host key nor readiness ever shows up
  // and the shortened wait expires.
  write_program(bin_ / "qemu-system-x86_64", "#!/bin/sh\nexec sleep 60\n");
  Options o = options();
  o.ready_wait = 300ms;
  set_options(o);
  r = start_vm();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "sandbox VM did not get ready");
  EXPECT_EQ(read(vm_ / "home.qcow2"), "kept") << "an existing home disk is never touched";
  // The process stays in its slot, where TearDown finds and kills it.
  EXPECT_TRUE(vm_process_running()) << "QEMU keeps running after the wait ran out";
}

}  // namespace
}  // namespace velk::qemu
