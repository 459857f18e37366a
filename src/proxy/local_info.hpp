#pragma once
// The start-up refresh of what the window shows of the local model server: the hardware record,
// the server's status and the model library's catalogue are each brought up to date once, then the
// window hears "llm-event" {"kind": "local"} and reads them afresh.
namespace velk::ollama {
class LocalModels;
}  // namespace velk::ollama

namespace velk::proxy {

// Runs the three refreshes one after the other and sends the event; once per start.
void refresh_local_info(const ollama::LocalModels& local);

}  // namespace velk::proxy
