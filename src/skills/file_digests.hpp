#pragma once
// The per-file digests of a skill package.
#include <string>
#include <utility>
#include <vector>

#include "skills/github.hpp"

namespace velk::skills {

// (path with "\" turned into "/", lower-case hex SHA-256 of the content) for every file except
// "SIGNATURE", in file order.
std::vector<std::pair<std::string, std::string>> file_digests(const std::vector<PackageFile>& files);

}  // namespace velk::skills
