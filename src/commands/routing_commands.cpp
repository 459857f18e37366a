/*
 * Connects command names to the router, the route memory and the model watch. The bodies keep no
 * state of their own: they take the client from `ctx.state` where they need one, call the module
 * and hand back its JSON or its count. Only `test_routing` reads an argument, and only it returns
 * an error from its own body.
 */
#include "commands/routing_commands.hpp"

#include "core/dispatcher.hpp"
#include "helpers/unicode.hpp"
#include "llm_client/spend_status.hpp"
#include "llm_client/texts.hpp"
#include "route_store/model_watch.hpp"
#include "route_store/route_memory.hpp"
#include "router/catalogue_check.hpp"
#include "router/router.hpp"

namespace velk::commands {

namespace {

using core::Answer;
using core::Args;
using core::CommandContext;
using core::Value;

}  // namespace

void register_routing_commands(core::Dispatcher& d) {
  d.register_handler("test_routing", [](const Args& args, CommandContext& ctx) -> Answer {
    auto prompt = args.get<std::string>("prompt");
    if (!prompt) return std::unexpected(prompt.error());
    // `text` is a view into `*prompt`, so `prompt` has to live until `route_prompt` returns. A
    // prompt of blanks alone becomes empty here and is refused before the router is asked.
    std::string_view text = helpers::trim(*prompt);
    if (text.empty()) return std::unexpected(llm_client::text("empty_task"));
    return router::decision_to_json(router::route_prompt(ctx.state.llm.client, text));
  });

  d.register_handler("get_tier_availability", [](const Args&, CommandContext& ctx) -> Answer {
    return router::availability_to_json(router::tier_availability(ctx.state.llm.client, router::LocalCheck::known));
  });

  d.register_handler("get_spend_status", [](const Args&, CommandContext& ctx) -> Answer {
    return router::spend_status_to_json(router::spend_status(ctx.state.llm.client));
  });

  d.register_handler("route_learned", [](const Args&, CommandContext&) -> Answer {
    return Value(route_memory::learned_count());
  });

  d.register_handler("forget_route_learned", [](const Args&, CommandContext&) -> Answer {
    return Value(route_memory::forget_learned());
  });

  d.register_handler("get_model_watch", [](const Args&, CommandContext&) -> Answer { return model_watch::state(); });

  d.register_handler("check_models_now", [](const Args&, CommandContext& ctx) -> Answer {
    // The catalogue task comes first, so the answer is the watch's state after that call has
    // returned.
    gui::model_catalog_task(ctx.state.llm.client, true);
    return model_watch::state();
  });

  d.register_handler("chat_models", [](const Args&, CommandContext& ctx) -> Answer {
    return router::chat_model_choices(ctx.state.llm.client, false);
  });
}

}  // namespace velk::commands
