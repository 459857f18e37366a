/*
 * Gives the window access to the draft store and holds back a quit while that store has unsaved
 * drafts. hold_quit_for_drafts looks into the store, sends the held files out as an event and
 * answers true; confirm_quit is the other half, which calls the state's quit_anyway function. Both
 * sides and the draft commands share code::drafts::default_store().
 */
#include "commands/code_drafts_commands.hpp"

#include <nlohmann/json.hpp>

#include <string>

#include "code/drafts/store.hpp"
#include "core/app_state.hpp"
#include "core/dispatcher.hpp"
#include "events/events.hpp"
#include "util/log.hpp"

namespace velk::commands {
namespace {

using code::drafts::Draft;

struct PlaceArgs {
  std::string folder, path;
};
// Ties each argument name that core::read_args looks for to its member. The strings are the keys
// the window sends, so changing one changes the command.
template <class V>
void fields(V& v, PlaceArgs& a) {
  v("folder", a.folder);
  v("path", a.path);
}

struct DraftArgs {
  std::string folder, path, text, base;
};
template <class V>
void fields(V& v, DraftArgs& a) {
  v("folder", a.folder);
  v("path", a.path);
  v("text", a.text);
  v("base", a.base);
}

core::Answer done(std::expected<void, std::string> r) {
  if (!r) return std::unexpected(r.error());
  return core::Value();
}

}  // namespace

void register_code_drafts_commands(core::Dispatcher& d) {
  d.register_handler("list_code_drafts", [](const core::Args&, core::CommandContext&) -> core::Answer {
    core::Value out = core::Value::array();
    for (const Draft& draft : code::drafts::default_store().list()) {
      core::Value v = core::Value::object();
      v["folder"] = draft.folder;
      v["path"] = draft.path;
      v["text"] = draft.text;
      v["base"] = draft.base;
      out.push_back(std::move(v));
    }
    return out;
  });

  d.register_handler("save_code_draft", [](const core::Args& args, core::CommandContext&) -> core::Answer {
    auto a = core::read_args<DraftArgs>(args);
    if (!a) return std::unexpected(a.error());
    // The braces follow the order of Draft's fields; all four values are strings, so a swapped
    // pair would still compile.
    return done(code::drafts::default_store().put({a->folder, a->path, a->text, a->base}));
  });

  d.register_handler("drop_code_draft", [](const core::Args& args, core::CommandContext&) -> core::Answer {
    auto a = core::read_args<PlaceArgs>(args);
    if (!a) return std::unexpected(a.error());
    return done(code::drafts::default_store().drop(a->folder, a->path));
  });

  d.register_handler("confirm_quit", [](const core::Args&, core::CommandContext& ctx) -> core::Answer {
    // quit_anyway may be unset; the caller then gets the error "no_window" and the program goes
    // on.
    if (!ctx.state.quit_anyway) return std::unexpected(std::string("no_window"));
    // Logged before the call, which may not come back.
    util::log("APP", "Beenden trotz ungespeicherter Entwürfe bestätigt; sie bleiben für den nächsten Start");
    ctx.state.quit_anyway();
    return core::Value();
  });
}

bool hold_quit_for_drafts(std::string_view reason, bool someone_can_answer) {
  const auto unsaved = code::drafts::default_store().unsaved();
  // Tested first, so a quit without unsaved drafts leaves no log line and sends no event.
  if (unsaved.empty()) return false;
  if (!someone_can_answer) {
    util::logf("APP", "{} {} für den nächsten Start aufbewahrt", unsaved.size(),
               unsaved.size() == 1 ? "ungespeicherter Entwurf" : "ungespeicherte Entwürfe");
    return false;
  }
  nlohmann::json files = nlohmann::json::array();
  // The event names the files and leaves out their text.
  for (const Draft& d : unsaved) files.push_back({{"folder", d.folder}, {"path", d.path}});
  util::logf("APP", "Beenden ({}) wartet: {} {} mit ungespeicherten Änderungen", reason, unsaved.size(),
             unsaved.size() == 1 ? "Datei" : "Dateien");
  events::emit("quit-event", nlohmann::json{{"kind", "held"}, {"reason", std::string(reason)}, {"files", files}});
  return true;
}

}  // namespace velk::commands
