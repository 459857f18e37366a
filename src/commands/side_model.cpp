#include "commands/side_model.hpp"

#include "llm_client/cost_account.hpp"
#include "llm_client/task_scope.hpp"
#include "router/router.hpp"

namespace velk::commands {

webfetch::Complete side_model(llm_client::ModelClient client) {
  return [client](const std::string& system,
                  const std::string& user) -> std::expected<std::pair<std::string, std::string>, std::string> {
    llm_client::TaskValues values = llm_client::task_values();
    values.on_delta = {};
    values.tools = {};
    llm_client::TaskScope scope(std::move(values));
    router::RouteDecision decision = router::route_prompt(client, std::nullopt);
    llm_client::ChatCompletionRequest request;
    request.messages = {{"system", system, std::nullopt, 0, 0}, {"user", user, std::nullopt, 0, 0}};
    request.temperature = 0.0f;
    request.max_tokens = 1200;
    auto done = router::complete(client, request, decision);
    if (!done) return std::unexpected(done.error().message.empty() ? done.error().code : done.error().message);
    llm_client::book_task_cost(*done);
    return std::pair{done->text, done->model};
  };
}

}  // namespace velk::commands
