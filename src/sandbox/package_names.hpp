#pragma once
// Package names as a user types them for the sandbox's package commands.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::sandbox {

// Names separated by Unicode white space or ','.
std::vector<std::string_view> package_names(std::string_view text);

}  // namespace velk::sandbox
