#include "proxy/local_info.hpp"

#include <nlohmann/json.hpp>

#include "events/events.hpp"
#include "ollama/hardware.hpp"
#include "ollama/status.hpp"

namespace velk::proxy {

void refresh_local_info(const ollama::LocalModels& local) {
  // Each call keeps its answer where the local model commands read it; the answers are not used here.
  (void)ollama::hardware(local, false);
  (void)ollama::status(local);
  (void)ollama::library_catalog(local, false);
  events::emit("llm-event", nlohmann::json{{"kind", "local"}});
}

}  // namespace velk::proxy
