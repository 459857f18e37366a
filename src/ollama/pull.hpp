#pragma once
// Downloading one model into the local server through its streamed pull call, with progress in
// the setup record, stall and break detection, the setup's cancel request, and a final check that
// the model is listed.
#include <expected>
#include <stop_token>
#include <string>
#include <string_view>

#include "ollama/manager.hpp"

namespace velk::ollama {

// The user-language text of a pull status ("pulling manifest" -> "loading manifest"); any other
// status as it came.
std::string phase_text(std::string_view status);

// Success, or one error text in the user's language (the caller ends the setup with it).
std::expected<void, std::string> pull_model(const LocalModels& local, const std::string& model,
                                            std::stop_token stop = {});

}  // namespace velk::ollama
