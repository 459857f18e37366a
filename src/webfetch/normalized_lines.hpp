#pragma once
// The lines of a fetched page's text as the reader hands them on.

namespace velk::webfetch {

}  // namespace velk::webfetch
