/*
 * Adapts the program's page fetcher, sandbox browser and team planner to the function objects a
 * code turn calls. A fetch goes through a script run by the sandbox, and its outcome is translated
 * into the turn's own page, redirect or error type; questions about a page go to a completion
 * function, given by the caller or made from the model client. Team parts are renumbered for the
 * planner, whose waves come back as indices into the caller's list.
 */
#include "commands/code_web.hpp"

#include <map>
#include <set>

#include "agent/dispatcher.hpp"
#include "agent/live_desktop.hpp"
#include "code/mod/sandbox.hpp"
#include "commands/desktop_port.hpp"
#include "commands/side_model.hpp"
#include "desktop/browser.hpp"
#include "desktop/screen.hpp"
#include "team/plan.hpp"

namespace velk::commands {

code::exec::WebAccess code_web_access(std::shared_ptr<code::Sandbox> sandbox, llm_client::ModelClient client,
                                      CodeWebOptions options) {
  webfetch::Fetcher fetcher;
  // curl runs as the sandbox user, so the sandbox's network guard applies to every page.
  fetcher.run = [sandbox](std::string_view script, std::chrono::seconds limit) {
    code::ShellOutput out = sandbox->run(script, static_cast<std::uint32_t>(limit.count()));
    return webfetch::RunResult{std::move(out.out), std::move(out.err), out.code};
  };
  fetcher.guard = std::move(options.guard);
  // A borrowed pointer, copied with the fetcher into web.fetch: a cache passed in has to outlive
  // every copy of the returned WebAccess.
  fetcher.cache = options.cache;
  webfetch::Complete complete = options.complete ? std::move(options.complete) : side_model(std::move(client));

  code::exec::WebAccess web;
  web.fetch = [fetcher](std::string_view address) -> code::exec::FetchOutcome {
    webfetch::Outcome outcome = webfetch::fetch_page(fetcher, address);
    if (auto* page = std::get_if<webfetch::FetchedPage>(&outcome))
      return code::exec::FetchedText{page->url, webfetch::page_text(*page)};
    if (auto* redirect = std::get_if<webfetch::Redirect>(&outcome))
      return code::exec::FetchRedirect{redirect->requested, redirect->target};
    // What is left is the error text. std::get throws on any other alternative, so a new kind of
    // outcome needs a branch of its own above.
    return std::get<std::string>(outcome);
  };
  web.answer = [complete](std::string_view address, std::string_view page_text, std::string_view question) {
    return webfetch::answer_from_page(address, page_text, question, complete);
  };
  web.html_to_text = [](std::string_view html) { return webfetch::html_to_text(html); };
  web.normalize_url = [](std::string_view text) { return desktop::normalize_url(text); };
  return web;
}

code::exec::DesktopAccess code_desktop_access(agent::DesktopPort port,
                                              std::function<std::optional<std::string>()> capture) {
  code::exec::DesktopAccess access;
  // An empty navigate stays empty instead of being wrapped, since a wrapper would test as callable
  // and hide that there is no browser.
  if (port.navigate) {
    access.navigate = [navigate = port.navigate](std::string_view address) -> std::expected<std::string, std::string> {
      auto page = navigate(address);
      if (!page) return std::unexpected(page.error());
      return agent::render_page_snapshot(*page, 4000);
    };
  }
  access.capture = std::move(capture);
  return access;
}

code::exec::DesktopAccess code_desktop_access(const desktop::DesktopState& desktop) {
  // The capture lambda keeps this copy, so it does not depend on the reference parameter's
  // lifetime.
  const desktop::DesktopState d = desktop;
  return code_desktop_access(desktop_port(d), [d] { return desktop::capture_if_running(d); });
}

std::expected<std::vector<std::vector<std::size_t>>, std::string> team_waves(
    const std::vector<code::agent::TeamPart>& parts) {
  std::map<std::uint64_t, std::size_t> by_id;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (!parts[i].id) continue;
    if (!by_id.emplace(*parts[i].id, i).second) return std::unexpected(std::string("Every part needs its own number."));
  }
  // The team planner's own parts: numbered as the model numbered them, and parts without a number
  // (or with one too large) by a number no other part has, so that they take part too.
  std::vector<team::TeamPart> plan(parts.size());
  // Starts at the largest id below UINT32_MAX and counts up from there. With one part numbered 5
  // and one without a number, spare is 5 and the planner sees 5 and 6; with ids 2 and 2^40 it sees
  // 2 and 3.
  std::uint32_t spare = 0;
  for (const auto& [id, index] : by_id)
    if (id < UINT32_MAX) spare = std::max<std::uint32_t>(spare, static_cast<std::uint32_t>(id));
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const auto& id = parts[i].id;
    plan[i].number = id && *id <= spare ? static_cast<std::uint32_t>(*id) : ++spare;
    plan[i].claims = parts[i].claims;
  }
  for (std::size_t i = 0; i < parts.size(); ++i) {
    for (std::uint64_t need : parts[i].needs) {
      auto it = by_id.find(need);
      if (it == by_id.end() || it->second == i) continue;
      // Needs are translated from the model's ids to planner numbers, because a large id was
      // renumbered above. A need named twice is kept once.
      const std::uint32_t n = plan[it->second].number;
      if (std::find(plan[i].needs.begin(), plan[i].needs.end(), n) == plan[i].needs.end()) plan[i].needs.push_back(n);
    }
  }
  // plan keeps the order of parts, so an index in a wave fits both lists.
  return team::plan_waves(plan);
}

void add_turn_web(code::agent::Services& services, std::shared_ptr<code::Sandbox> sandbox,
                  llm_client::ModelClient client, const desktop::DesktopState& desktop) {
  services.web = code_web_access(std::move(sandbox), std::move(client));
  services.desktop = code_desktop_access(desktop);
  services.plan_team = [](const std::vector<code::agent::TeamPart>& parts) { return team_waves(parts); };
}

}  // namespace velk::commands
