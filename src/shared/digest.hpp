#pragma once
// SHA-256 as 64 lower-case hexadecimal digits.
#include <memory>
#include <string>
#include <string_view>

namespace velk::shared {

std::string sha256_hex(std::string_view bytes);

// The same over bytes that arrive in pieces (a file read or received part by part).
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;
  void update(std::string_view bytes);
  // The digest of everything so far; the stream then starts again from nothing.
  std::string hex();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velk::shared
