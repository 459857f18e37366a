#pragma once
// Test support: a minisign key of the test's own, made and used with the minisign program, and
// release packages signed with it. Test code only.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace velk::updater::testing {

inline std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A fresh key pair (without password) in `folder`.
class SigningKey {
 public:
  explicit SigningKey(std::filesystem::path folder, bool legacy = false)
      : folder_(std::move(folder)), legacy_(legacy) {
    std::filesystem::create_directories(folder_);
    const std::string cmd = std::string(MINISIGN_PROGRAM) + " -G -W -f -p '" + (folder_ / "key.pub").string() +
                            "' -s '" + (folder_ / "key.sec").string() + "' </dev/null >/dev/null 2>&1";
    ok_ = std::system(cmd.c_str()) == 0;
  }
  bool ok() const { return ok_; }
  // The public key file's text.
  std::string public_key() const { return slurp(folder_ / "key.pub"); }

  // The signature file's text for `file`, with `comment` as its trusted comment; "" on failure.
  std::string sign(const std::filesystem::path& file, const std::string& comment = "velk release") const {
    const auto sig = folder_ / "last.minisig";
    std::filesystem::remove(sig);
    const std::string cmd = std::string(MINISIGN_PROGRAM) + " -S " + (legacy_ ? "-l " : "") + "-s '" +
                            (folder_ / "key.sec").string() + "' -m '" + file.string() + "' -x '" + sig.string() +
                            "' -t '" + comment + "' </dev/null >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0 ? slurp(sig) : std::string();
  }

 private:
  std::filesystem::path folder_;
  bool legacy_ = false;
  bool ok_ = false;
};

}  // namespace velk::updater::testing
