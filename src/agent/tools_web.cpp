// Web search and page tools: open an address in the desktop browser (HTTP fetch from the sandbox
// when the browser cannot be used), search the web, read the open page or ask a question about it.
#include <fmt/format.h>

#include "agent/dispatcher.hpp"
#include "i18n/i18n.hpp"
#include "agent/live_desktop.hpp"
#include "agent/research.hpp"
#include "helpers/text.hpp"
#include "helpers/unicode.hpp"
#include "net/endpoints.hpp"

namespace velk::agent {
namespace {

// A base set in the context takes precedence over the configured endpoint. The words are
// form-encoded, so that a character such as & or # stays part of the query instead of ending it.
std::string search_address(const TaskContext& ctx, std::string_view words) {
  std::string base = ctx.search_base.empty() ? net::endpoints::base("web_search") : ctx.search_base;
  return base + "/html/?q=" + helpers::form_urlencode(words);
}

// Turns an unset fetch hook into an ordinary error, so the callers can put it beside the browser's
// error without a case of its own.
std::expected<std::string, std::string> fetch(TaskContext& ctx, std::string_view address) {
  if (!ctx.fetch_page) return std::unexpected(std::string("web fetch is not available"));
  return ctx.fetch_page(address);
}

}  // namespace

// http, https, about and file addresses stay; a text with a dot and no space becomes an https
// address; anything else a web-search address.
std::string normalize_url(const TaskContext& ctx, std::string_view input) {
  std::string_view t = helpers::trim(input);
  // The lower-case copy serves only the comparison. The text is returned in its own case, because
  // the path of an address can depend on it.
  std::string lower = helpers::to_lower(t);
  for (std::string_view scheme : {"http://", "https://", "about:", "file://"}) {
    if (lower.starts_with(scheme)) return std::string(t);
  }
  // "example.org/a" gets the https prefix. "what is 3.5" has a dot but also spaces, and "cats" has
  // no dot, so both become searches, as does an empty input.
  if (t.find('.') != std::string_view::npos && t.find(' ') == std::string_view::npos && !t.empty())
    return "https://" + std::string(t);
  return search_address(ctx, t);
}

ToolOutcome run_web_tool(std::string_view tool, std::string_view input, TaskContext& ctx) {
  auto& d = ctx.desktop;
  if (tool == "open_url" || tool == "browse_url" || tool == "navigate") {
    // The desktop gets the input as given; only the HTTP fallback below goes through
    // normalize_url.
    auto page = d.navigate(input);
    if (page) return {render_page_snapshot(*page, 3500), true, std::nullopt};
    auto text = fetch(ctx, normalize_url(ctx, input));
    // Fetched text counts as success, but the browser's error goes with it, so the model knows
    // that the page is not open on the desktop.
    if (text) {
      return {fmt::format(fmt::runtime(i18n::pick("Desktop browser not available ({}). Page content fetched via HTTP:\n\n{}", "Desktop-Browser nicht verfügbar ({}). Seiteninhalt per HTTP abgerufen:\n\n{}", "Navegador del escritorio no disponible ({}). Contenido de la página obtenido por HTTP:\n\n{}")), page.error(), *text),
              true, std::nullopt};
    }
    // Both ways have failed here, so both reasons are given: the browser's first, then the
    // fetch's.
    return {std::string(i18n::pick("Page could not be opened: ", "Seite konnte nicht geöffnet werden: ", "No se pudo abrir la página: ")) + page.error() + " / " + text.error(),
            false, std::nullopt};
  }
  if (tool == "web_search" || tool == "search") {
    // "<site>: <terms>" opens that site's own search page.
    if (auto link = search_link(input)) {
      // This branch has no HTTP fallback. A failure returns the address that was tried along with
      // the browser's error.
      auto page = d.navigate(*link);
      if (page) return {render_page_snapshot(*page, 3500), true, std::nullopt};
      return {std::string(i18n::pick("Page could not be opened: ", "Seite konnte nicht geöffnet werden: ", "No se pudo abrir la página: ")) + page.error() + " / " + *link,
              false, std::nullopt};
    }
    // Built once, so that the browser and the HTTP fallback ask for the same results page.
    std::string address = search_address(ctx, input);
    auto page = d.navigate(address);
    if (page) return {render_page_snapshot(*page, 3500), true, std::nullopt};
    auto text = fetch(ctx, address);
    if (text) {
      return {fmt::format(fmt::runtime(i18n::pick("Search results (HTTP, desktop not available: {}):\n\n{}", "Suchergebnisse (HTTP, Desktop nicht verfügbar: {}):\n\n{}", "Resultados de búsqueda (HTTP, escritorio no disponible: {}):\n\n{}")), page.error(), *text),
              true, std::nullopt};
    }
    return {std::string(i18n::pick("Search failed: ", "Suche fehlgeschlagen: ", "La búsqueda falló: ")) + page.error() + " / " + text.error(), false,
            std::nullopt};
  }
  if (tool == "read_page") {
    auto page = d.read_page();
    if (!page) {
      return {std::string(i18n::pick("No page open or browser not reachable: ", "Keine Seite geöffnet oder Browser nicht erreichbar: ", "No hay ninguna página abierta o el navegador no responde: ")) +
                  page.error(),
              false, std::nullopt};
    }
    // Without a question, or without a hook that can answer one, the page itself is the answer.
    if (input.empty() || !ctx.answer_from_page) return {render_page_snapshot(*page, 5000), true, std::nullopt};
    // The hook gets a far larger snapshot, 60000 against 5000, so an answer can come from deep in
    // a long page while only that answer goes back to the model. If the hook fails, the short
    // snapshot below is returned and the call still succeeds.
    auto answer = ctx.answer_from_page("the page in the browser", render_page_snapshot(*page, 60000), input);
    if (answer) return {*answer, true, std::nullopt};
    return {render_page_snapshot(*page, 5000), true, std::nullopt};
  }
  return {unknown_tool_text(tool, i18n::current_language()), false, std::nullopt};
}

}  // namespace velk::agent
