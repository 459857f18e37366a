#pragma once
// The embedded files of src/sandbox_os/assets and the compiled-in Linux Mint keyring.
#include <cstddef>
#include <string_view>

namespace velk::sandbox_os {

struct Asset {
  std::string_view name;
  std::string_view text;
};
extern const Asset kAssets[];
extern const std::size_t kAssetCount;
// The keyring in hexadecimal; empty when the build has none.
extern const char* const kMintKeyringHex;

// The text of an embedded file; empty for an unknown name.
std::string_view asset(std::string_view name);

}  // namespace velk::sandbox_os
