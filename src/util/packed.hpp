#pragma once
// The little binary records the program keeps beside its folders (list and entry indexes): fixed
// fields in the machine's own byte order, texts behind their length, and a checksum of the body.

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace velk::util {

inline std::uint64_t fnv1a(std::string_view bytes) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : bytes) h = (h ^ c) * 0x100000001b3ull;
  return h;
}

template <class T>
void put_raw(std::string& out, T value) {
  char bytes[sizeof(T)];
  std::memcpy(bytes, &value, sizeof(T));
  out.append(bytes, sizeof(T));
}

inline void put_text(std::string& out, std::string_view text) {
  put_raw<std::uint32_t>(out, static_cast<std::uint32_t>(text.size()));
  out.append(text);
}

// Reads what put_raw and put_text wrote; a record cut short leaves `ok` false and gives zeros.
struct PackedReader {
  std::string_view rest;
  bool ok = true;
  template <class T>
  T raw() {
    T value{};
    if (rest.size() < sizeof(T)) {
      ok = false;
      return value;
    }
    std::memcpy(&value, rest.data(), sizeof(T));
    rest.remove_prefix(sizeof(T));
    return value;
  }
  std::string_view text() {
    const auto n = raw<std::uint32_t>();
    if (!ok || rest.size() < n) {
      ok = false;
      return {};
    }
    std::string_view t = rest.substr(0, n);
    rest.remove_prefix(n);
    return t;
  }
};

}  // namespace velk::util
