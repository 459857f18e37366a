#pragma once
// A Linux sandbox instance of one test's own, on a fresh data folder, without outbound network;
// its channel is dropped and its processes ended when the object goes. Test code only.
#include <filesystem>
#include <string>
#include <utility>

#include "runtime/linux_sandbox.hpp"
#include "sandbox_channel/channel.hpp"
#include "util/test_tempdir.hpp"

namespace velk::sandbox_channel::testing {

class TestSandbox {
 public:
  // `task_cgroups`: the cgroups of task containers (Options::task_cgroups).
  explicit TestSandbox(bool network = false, std::string task_cgroups = {}) {
    runtime::linux_sandbox::Options o;
    o.data_dir = dir_.path();
    o.network = network;
    o.task_cgroups = std::move(task_cgroups);
    runtime::linux_sandbox::configure(o);
  }
  ~TestSandbox() {
    reset();
    runtime::linux_sandbox::stop();
    runtime::linux_sandbox::configure({});
  }
  TestSandbox(const TestSandbox&) = delete;
  TestSandbox& operator=(const TestSandbox&) = delete;
  // The data folder; the sandbox's own folders are in its `sandbox` folder.
  const std::filesystem::path& dir() const { return dir_.path(); }

 private:
  util::testing::TempDir dir_;
};

}  // namespace velk::sandbox_channel::testing
