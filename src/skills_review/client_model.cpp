#include "skills_review/client_model.hpp"

#include "llm_client/complete.hpp"
#include "llm_client/messages.hpp"
#include "router/router.hpp"

namespace velk::skills_review {

ReviewModel review_model(llm_client::ModelClient client) {
  ReviewModel m;
  m.route_model = [client] {
    auto decision = router::route_prompt(client, std::string("writing"));
    return decision ? decision->model : std::string();
  };
  m.complete = [client](const std::vector<Message>& messages, double temperature,
                        std::uint32_t max_tokens) -> std::expected<std::string, std::string> {
    llm_client::ChatCompletionRequest request;
    for (const auto& msg : messages) request.messages.push_back(llm_client::message_new(msg.role, msg.content));
    request.temperature = static_cast<float>(temperature);
    request.max_tokens = max_tokens;
    auto done = llm_client::complete_auto(client, request);
    if (!done) return std::unexpected(done.error().message.empty() ? done.error().code : done.error().message);
    return done->text;
  };
  // Prices come with the router's price table; until then no estimate is given.
  m.price = [](const std::string&, const std::string&) { return std::optional<double>(); };
  return m;
}

}  // namespace velk::skills_review
