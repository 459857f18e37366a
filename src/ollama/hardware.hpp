#pragma once
// The hardware record, probed once per run unless a refresh is asked for, and the inputs of a
// recommendation gathered in one call.
#include <stop_token>

#include "ollama/manager.hpp"
#include "ollama/recommend.hpp"

namespace velk::ollama {

// This computer's record from the host hardware probe: the program's probe.
HardwareInfo host_hardware();

// The cached record, or a new probe (with refresh, or when nothing is cached yet).
HardwareInfo hardware(const LocalModels& local, bool refresh);

// The library catalogue in this state's slot (see ollama_library::catalog).
LibraryCatalog library_catalog(const LocalModels& local, bool refresh, std::stop_token stop = {});

// Hardware and catalogue (side by side), the installed models (none when the server does not
// answer) and today's date, put through recommend().
Recommendations recommendations(const LocalModels& local, bool refresh, std::stop_token stop = {});

}  // namespace velk::ollama
