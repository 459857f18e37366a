#pragma once
// Where tests keep the sandbox roots they build from Debian's archive: built once per machine and
// shared by every test binary and worktree (the build holds a lock per root, so parallel tests wait
// for one build). Test code only.
#include <filesystem>

namespace velk::testkit {

// VELK_TEST_ROOT_CACHE when set; else /var/cache/velk-test where it can be made and written; else
// the account's own cache folder (XDG_CACHE_HOME, else ~/.cache of the account, not of a test's
// temporary home), velk-test inside it.
std::filesystem::path root_cache_dir();

// The small package the tests' roots keep downloaded (not installed), so that an install of it as
// the agents do it needs no network.
inline constexpr const char* kPreloadedPackage = "hello";

}  // namespace velk::testkit
