#pragma once
// The small system files the runtime looks at (/proc, /etc/subuid, cgroup files, the sandbox's own
// generated files), read whole.
#include <filesystem>
#include <string>

namespace velk::runtime {

// The file's bytes; "" when it cannot be opened or read. A /proc file of a process that ended
// fails its read, and the stream would throw.
std::string read_text(const std::filesystem::path& path);

}  // namespace velk::runtime
