#pragma once
// Internals of the settings module that its tests look at.
#include <string>

namespace velk::settings::detail {

// Shortest text of a 32-bit float in the record's number style ("0.3", "1.0", "1e16").
std::string format_f32(float value);

}  // namespace velk::settings::detail
