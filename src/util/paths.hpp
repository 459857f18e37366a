#pragma once
// Where the program keeps its files.
#include <filesystem>

namespace velk::util {

// The data folder: $HOME/.velk (the current folder's .velk when HOME is unset). Created with its
// parents on every call; a creation failure is ignored and the path returned all the same.
std::filesystem::path data_dir();

// data_dir()/logs, created on every call.
std::filesystem::path logs_dir();

}  // namespace velk::util
