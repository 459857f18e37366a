/*
 * Checks the pure decisions of the host setup with fixed texts, and the status of the real machine
 * by how its fields agree with each other. The last test starts bwrap if it is there, so it
 * expects consistency and no particular outcome.
 */
#include "runtime/host_setup.hpp"

#include <gtest/gtest.h>

#include "util/outside_programs.hpp"

namespace velk::runtime::host_setup {
namespace {

TEST(HostSetup, VirtualizationWords) {
  struct Case {
    bool kvm;
    const char* cpuinfo;
    const char* word;
  };
  // The fourth case guards the whole-word match: "vmxnotreally" must not pass for vmx, so a flags
  // line was seen without support and the word is "off". The last has no flags line, which proves
  // nothing.
  for (const auto& c : {Case{true, "", "ok"}, Case{false, "flags\t\t: fpu vme sse2 vmx ept\n", "unknown"},
                        Case{false, "flags\t\t: fpu svm\nflags : fpu svm\n", "unknown"},
                        Case{false, "processor : 0\nflags\t\t: fpu vme sse2 vmxnotreally\n", "off"},
                        Case{false, "processor : 0\n", "unknown"}}) {
    EXPECT_EQ(virtualization_word(c.kvm, c.cpuinfo), c.word) << c.cpuinfo;
  }
}

TEST(HostSetup, UserNamespaceSwitches) {
  EXPECT_TRUE(user_namespaces_allowed(false, std::nullopt, std::nullopt));
  // The trailing newlines are those the kernel's files have.
  EXPECT_FALSE(user_namespaces_allowed(false, "0\n", "15000\n"));
  EXPECT_TRUE(user_namespaces_allowed(true, "0\n", "15000\n")) << "root needs no unprivileged clone";
  EXPECT_FALSE(user_namespaces_allowed(true, "1\n", "0\n")) << "no namespaces at all";
}

TEST(HostSetup, InstallGoesThroughPkexecUnlessRoot) {
  EXPECT_EQ(install_argv(true, {"bubblewrap"}),
            (std::vector<std::string>{"apt-get", "install", "-y", "--no-install-recommends", "bubblewrap"}));
  EXPECT_EQ(install_argv(false, {"slirp4netns", "iptables"}).front(), "pkexec");
  EXPECT_EQ(install_argv(false, {"slirp4netns", "iptables"}).back(), "iptables");
}

TEST(HostSetup, StatusOfThisMachine) {
  const Status s = status();
  EXPECT_EQ(s.installed, s.missing.empty() && s.user_namespaces);
  // The version is empty exactly when bubblewrap is listed as missing; a bwrap that is found but
  // fails to run would break this.
  EXPECT_EQ(s.bwrap_version.empty(), std::find(s.missing.begin(), s.missing.end(), "bubblewrap") != s.missing.end());
  EXPECT_NE(s.raw_output.find("$ bwrap --version"), std::string::npos);
  for (const auto& p : util::programs_for(util::ProgramUse::sandbox))
    EXPECT_NE(s.raw_output.find(std::string(p.name) + ": "), std::string::npos) << p.name << " is looked at";
}

}  // namespace
}  // namespace velk::runtime::host_setup
