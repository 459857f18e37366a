#pragma once
// The per-file digests of a skill package.
#include <cstdint>
#include <deque>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velk::skills {

struct PackageFile {
  std::string path;
  std::string contents;
};
// (path with "\" turned into "/", lower-case hex SHA-256 of the contents) for every file except
// "SIGNATURE", in file order.
std::vector<std::pair<std::string, std::string>> file_digests(const std::vector<PackageFile>& files);

}  // namespace velk::skills
