/*
 * Gives each engine test a stub cloud and a temporary directory in which every named device has
 * one folder for its files and one beside it for its base files. SetUp points the shared remote at
 * the stub, and run hands that remote to run_cloud_sync with the device's root, so two devices
 * share nothing but the root's name and the stub's store. Tests then compare folders, store and
 * request counts.
 */
#pragma once
// Two folders stand for two devices that sync one root through the stub cloud's store.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "sync/engine.hpp"
#include "testkit/cloud_stub.hpp"
#include "util/test_tempdir.hpp"

namespace velk::sync {

namespace fs = std::filesystem;
using testkit::CloudLinkStub;

class SyncEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    stub_.serve_sync();
    remote_.access.base = stub_.base_url();
    remote_.access.token = stub_.account().token;
    // Reads the atomic at each call, so an epoch stored later in a test takes effect without
    // setting up the remote again.
    remote_.epoch = [this] { return epoch_.load(); };
  }
  // One device: its folder and its base files.
  struct Device {
    fs::path folder, bases;
  };
  Device device(const std::string& name) const { return {dir_.path() / name / "files", dir_.path() / name / "base"}; }
  Root root_of(const Device& d, ConflictRule rule = ConflictRule::CloudCopy) const {
    return Root{root_name_, SyncRoot{d.folder}, rule};
  }
  std::expected<SyncReport, std::string> run(const Device& d, ConflictRule rule = ConflictRule::CloudCopy,
                                             const SyncProgress& progress = {}) {
    return run_cloud_sync(remote_, root_of(d, rule), d.bases, progress);
  }
  static void write(const fs::path& path, const std::string& text, std::int64_t mtime) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
    // Access time first, then modification time, both without nanoseconds, so the file carries
    // exactly the second the test names.
    struct timespec t[2] = {{mtime, 0}, {mtime, 0}};
    ::utimensat(AT_FDCWD, path.c_str(), t, 0);
  }
  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::map<std::string, CloudLinkStub::SyncFile> cloud() { return stub_.sync_store().roots[root_name_]; }
  std::size_t requests(std::string_view path) const { return stub_.requests_to(path).size(); }
  // Every file below a folder with its contents, by relative path.
  static std::map<std::string, std::string> files_in(const fs::path& folder) {
    std::map<std::string, std::string> out;
    // The iterator throws when the folder is missing, so it must exist before a test asks.
    for (const auto& e : fs::recursive_directory_iterator(folder))
      if (e.is_regular_file()) out[fs::relative(e.path(), folder).string()] = read(e.path());
    return out;
  }
  static std::int64_t now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  }
  static std::vector<std::string> names(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
    // Directory iteration has no fixed order; sorting lets a test compare with a literal list.
    std::sort(out.begin(), out.end());
    return out;
  }

  std::string root_name_ = "notes";  // the root the devices sync
  util::testing::TempDir dir_;
  CloudLinkStub stub_;
  Remote remote_;
  std::atomic<std::uint64_t> epoch_{0};
};

}  // namespace velk::sync
