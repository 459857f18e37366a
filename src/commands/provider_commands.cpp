/*
 * Registers the window's commands on model lists, provider keys, sign-in, the local API token and
 * rate limits as thin handlers over the proxy functions. A handler reads its arguments first and
 * returns the reader's error before it touches any state, so a call with bad arguments changes
 * nothing. Results built as JSON pass through value_of, results that are text or an error through
 * text_answer. The handlers capture nothing: the client, the vault and the local API's record
 * reach them through the context at call time.
 */
#include "commands/provider_commands.hpp"

#include <fmt/format.h>

#include "core/dispatcher.hpp"
#include "core/local_api.hpp"
#include "helpers/unicode.hpp"
#include "llm_client/catalogue.hpp"
#include "llm_client/clock.hpp"
#include "platform/opener.hpp"
#include "proxy/api_token.hpp"
#include "proxy/key_check.hpp"
#include "proxy/limits.hpp"
#include "proxy/oauth.hpp"
#include "proxy/status.hpp"
#include "settings/hooks.hpp"
#include "util/paths.hpp"
#include "vault/vault.hpp"

namespace velk::commands {
namespace {

using core::Answer;
using core::Args;
using core::CommandContext;
using core::Value;

// Our own JSON (sorted or ordered) as the window's value, member order kept.
template <class J>
Value value_of(const J& j) {
  // Converts by way of text: no indentation (-1) and non-ASCII characters left as they are. The
  // replace handler puts U+FFFD in place of invalid UTF-8; the default handler would throw on it.
  return Value::parse(j.dump(-1, ' ', false, J::error_handler_t::replace));
}

Answer text_answer(const std::expected<std::string, std::string>& text) {
  if (!text) return std::unexpected(text.error());
  return Value(*text);
}

}  // namespace

void register_provider_commands(core::Dispatcher& d) {
  d.register_handler("get_llm_status", [](const Args&, CommandContext& ctx) -> Answer {
    Value status = value_of(proxy::llm_status(ctx.state.llm.client));
    // The window's view of the local API is what really happened at start, not the setting.
    const core::LocalApiStatus api = core::local_api_status(ctx.state);
    Value local = Value::object();
    local["state"] = api.state;
    local["port"] = api.port;
    local["address"] = fmt::format("http://127.0.0.1:{}/v1", api.port);
    local["error"] = api.error;
    status["local_api"] = std::move(local);
    return status;
  });

  d.register_handler("list_free_models", [](const Args& args, CommandContext& ctx) -> Answer {
    // Two layers: the outer result carries the reader's error, the inner optional is empty when
    // the argument is left out or null. Both of these count as no refresh below.
    auto refresh = args.get<std::optional<bool>>("refresh");
    if (!refresh) return std::unexpected(refresh.error());
    // A refresh reads OpenRouter's list anew behind the answer, which is what is known now; the
    // window reads again when "model_lists" says a list changed.
    if (refresh->value_or(false)) proxy::refresh_model_lists(ctx.state.llm.client, std::nullopt);
    return value_of(proxy::free_models_json(proxy::free_model_list(ctx.state.llm.client)));
  });

  d.register_handler("list_paid_models", [](const Args& args, CommandContext& ctx) -> Answer {
    auto provider = args.get<std::string>("provider");
    if (!provider) return std::unexpected(provider.error());
    auto refresh = args.get<std::optional<bool>>("refresh");
    if (!refresh) return std::unexpected(refresh.error());
    // A refresh reads OpenRouter's list and the provider's own anew behind the answer.
    return value_of(proxy::paid_models_json(proxy::paid_model_list(ctx.state.llm.client, *provider, refresh->value_or(false))));
  });

  d.register_handler("get_model_card", [](const Args& args, CommandContext& ctx) -> Answer {
    auto id = args.get<std::string>("id");
    if (!id) return std::unexpected(id.error());
    return value_of(proxy::model_card_to_json(proxy::model_card(ctx.state.llm.client, *id)));
  });

  d.register_handler("test_provider_key", [](const Args& args, CommandContext& ctx) -> Answer {
    auto provider = args.get<std::string>("provider");
    if (!provider) return std::unexpected(provider.error());
    auto key = args.get<std::optional<std::string>>("key");
    if (!key) return std::unexpected(key.error());
    // An empty key is passed on rather than refused here. A failed check is still an ordinary
    // answer: no key for openai comes back with the code NO_API_KEY, not as a command error.
    return value_of(proxy::key_check_to_json(proxy::check_provider_key(ctx.state.llm.client, *provider, *key)));
  });

  d.register_handler("test_openrouter_connection", [](const Args& args, CommandContext& ctx) -> Answer {
    auto key = args.get<std::optional<std::string>>("key");
    if (!key) return std::unexpected(key.error());
    return value_of(proxy::key_check_to_json(proxy::check_openrouter_key(ctx.state.llm.client, *key)));
  });

  d.register_handler("save_openrouter_key", [](const Args& args, CommandContext& ctx) -> Answer {
    auto key = args.get<std::string>("key");
    if (!key) return std::unexpected(key.error());
    // "  sk-or-saved  " is stored as "sk-or-saved". Input of spaces alone becomes an empty string,
    // which overwrites the stored key and so clears it.
    const std::string trimmed(helpers::trim(*key));
    // The edit works on the settings the vault hands in and changes one field, so the others keep
    // their values.
    auto stored = ctx.state.vault.update(
        [&](settings::AppSettings current) -> std::expected<settings::AppSettings, std::string> {
          current.api_keys.openrouter = trimmed;
          return current;
        },
        &settings::apply_settings);
    if (!stored) return std::unexpected(stored.error());
    return Value();
  });

  d.register_handler("start_openrouter_oauth", [](const Args&, CommandContext& ctx) -> Answer {
    std::uint16_t port;
    {
      // The port is shared under this mutex. The inner block ends the lock after the copy, so
      // neither the sign-in nor the opener runs while it is held.
      std::lock_guard lock(ctx.state.local_api.shared->mutex);
      port = ctx.state.local_api.shared->port;
    }
    std::string address = proxy::begin_sign_in(ctx.state.local_api.oauth, util::data_dir(), port);
    if (auto opened = platform::open_external(address, ctx.state.opener); !opened) return std::unexpected(opened.error());
    return Value(address);
  });

  d.register_handler("get_local_api_token", [](const Args&, CommandContext&) -> Answer {
    return text_answer(proxy::read_api_token(util::data_dir()));
  });

  d.register_handler("renew_local_api_token", [](const Args&, CommandContext&) -> Answer {
    return text_answer(proxy::renew_api_token(util::data_dir()));
  });

  d.register_handler("get_rate_limits", [](const Args&, CommandContext& ctx) -> Answer {
    return value_of(proxy::rate_rows_json(proxy::rate_limit_rows(ctx.state.llm.client, llm_client::now_unix_ms())));
  });

  // The first call may answer before OpenRouter's catalogue has loaded; it starts the fetch, and a
  // later call has the rows.
  d.register_handler("get_limit_catalog", [](const Args&, CommandContext& ctx) -> Answer {
    return value_of(proxy::rate_rows_json(proxy::limit_catalog(ctx.state.llm.client, llm_client::now_unix_ms())));
  });
}

}  // namespace velk::commands
