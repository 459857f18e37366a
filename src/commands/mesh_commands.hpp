#pragma once
// The window's compute-mesh commands: the node's status with the host's state and the buyer's
// spending, the cloud's host statistics and forecast, which catalogue models are installed, the
// start of a model download for hosting, and leaving the mesh.
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "i18n/i18n.hpp"
#include "ollama/api.hpp"

namespace velk::core {
class Dispatcher;
}

namespace velk::mesh {
struct BuyerPurchase;
}

namespace velk::commands {

void register_mesh_commands(core::Dispatcher& dispatcher);

// The ids of the catalogue's "models" (in order, each once) that one of the local models is: the
// same name (trimmed, any case, ":latest" implied) or the name a downloaded model is installed as.
std::vector<std::string> installed_catalogue_ids(const nlohmann::json& catalogue,
                                                 const std::vector<ollama::LocalModel>& local);

// One model of the buyer's price list as the status shows it: the window's keys in their order,
// a missing or mistyped field as empty text, 0 or false.
nlohmann::ordered_json mesh_price_record(const nlohmann::json& model);

// The buyer's recent purchases as the status lists them, in the order given: model, host node id,
// cost in euros (as "spent"), this turn's prompt and answer tokens, and the Unix time it was bought.
nlohmann::ordered_json mesh_purchase_records(const std::vector<mesh::BuyerPurchase>& purchases);

// The user-facing texts of the download, in German, Spanish or English (every other language).
std::string mesh_sign_in_text(i18n::Lang lang);
std::string mesh_still_downloading_text(i18n::Lang lang, std::string_view model);
std::string mesh_not_released_text(i18n::Lang lang);
std::string mesh_host_not_started_text(i18n::Lang lang);

}  // namespace velk::commands
