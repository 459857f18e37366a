#pragma once
// Test support of the node's tests: a signed-in access to the stub cloud and a scripted program
// link.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "mesh/node/node.hpp"
#include "testkit/cloud_stub.hpp"

namespace velk::mesh {

// Polls `done` for up to 20 s: background uploads, releases and announces land a little later.
inline bool eventually(const std::function<bool()>& done) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < limit) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

inline shared::Seed seed_of(std::uint8_t fill) {
  shared::Seed seed{};
  seed.fill(fill);
  return seed;
}

// A node that binds on loopback only.
inline NodeOptions loopback() {
  NodeOptions options;
  options.bind = "127.0.0.1:0";
  return options;
}

inline CloudAccess access_of(const testkit::CloudLinkStub& stub) {
  CloudAccess a;
  a.base = stub.base_url();
  a.token = stub.account().token;
  return a;
}

class MeshCloudFixture : public ::testing::Test {
 protected:
  MeshCloudFixture() {
    stub_.serve_account();
    stub_.serve_mesh();
  }
  CloudAccess access() const { return access_of(stub_); }
  testkit::CloudLinkStub stub_;
};

// The program's link as a test sets it: signed in or out, settings as given.
class ScriptedEnv : public HostEnv {
 public:
  std::optional<CloudAccess> cloud_access() const override {
    std::lock_guard lock(mutex_);
    return access_;
  }
  settings::AppSettings settings() const override {
    std::lock_guard lock(mutex_);
    return settings_;
  }
  void sign_in(CloudAccess access) {
    std::lock_guard lock(mutex_);
    access_ = std::move(access);
  }
  void sign_out() {
    std::lock_guard lock(mutex_);
    access_.reset();
  }
  void change(const std::function<void(settings::AppSettings&)>& edit) {
    std::lock_guard lock(mutex_);
    edit(settings_);
  }

 private:
  mutable std::mutex mutex_;
  std::optional<CloudAccess> access_;
  settings::AppSettings settings_;
};

}  // namespace velk::mesh
