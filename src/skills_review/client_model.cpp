#include "skills_review/client_model.hpp"

#include "llm_client/catalogue.hpp"
#include "llm_client/messages.hpp"
#include "llm_client/task_scope.hpp"
#include "router/router.hpp"

namespace velk::skills_review {
namespace {

constexpr std::string_view kReviewTask = "Review and clean up the saved skills";

}  // namespace

// Runs `f` under the caller's task values, with the private mark when the review reads a private
// project's skill.
template <class F>
auto with_privacy(bool private_task, F&& f) {
  llm_client::TaskValues values = llm_client::task_values();
  values.private_task = values.private_task || private_task;
  llm_client::TaskScope scope(std::move(values));
  return f();
}

ReviewModel review_model(llm_client::ModelClient client) {
  ReviewModel m;
  // The route is chosen once per review and shared by its attempts.
  auto decision = std::make_shared<std::optional<router::RouteDecision>>();
  m.route_model = [client, decision](bool private_task) {
    return with_privacy(private_task, [&] {
      *decision = router::route_task(client, kReviewTask, "ultra");
      // The estimate names the model the call will take: a private review leaves a route the
      // private project may not use before it calls.
      router::settle_route(client.config(), **decision);
      return (*decision)->model;
    });
  };
  m.complete = [client, decision](const std::vector<Message>& messages, double temperature, std::uint32_t max_tokens,
                                  bool private_task) -> std::expected<std::string, std::string> {
    return with_privacy(private_task, [&]() -> std::expected<std::string, std::string> {
      if (!*decision) *decision = router::route_task(client, kReviewTask, "ultra");
      llm_client::ChatCompletionRequest request;
      for (const auto& msg : messages) request.messages.push_back(llm_client::message_new(msg.role, msg.content));
      request.temperature = static_cast<float>(temperature);
      request.max_tokens = max_tokens;
      auto done = router::complete(client, request, **decision);
      if (!done) return std::unexpected(done.error().message.empty() ? done.error().code : done.error().message);
      return done->text;
    });
  };
  m.price = [client](const std::string& model, const std::string& kind) {
    return proxy::estimate_task_cost(client, model, kind);
  };
  return m;
}

}  // namespace velk::skills_review
