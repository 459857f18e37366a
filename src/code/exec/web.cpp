/*
 * Answers the web tools' calls along two paths. A fetch goes through the hooks in `ctx.web`, which
 * yield a redirect, an error or a page, and the page's text is returned cut or handed to
 * `ctx.web.answer` with the question. A search builds an address, has curl load it in a sandbox
 * script, splits the script's output into a status line and a body, and picks the results out of
 * the body with two patterns. Failures come back as a `ToolOutput` with false and a text that says
 * why.
 */
#include "code/exec/web.hpp"

#include <fmt/format.h>

#include "code/exec/common.hpp"
#include "code/mod/sandbox.hpp"
#include "code/tools/text_helpers.hpp"
#include "helpers/regex.hpp"
#include "net/endpoints.hpp"

namespace velk::code::exec {
namespace {

constexpr std::string_view kUserAgent =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/130.0 Safari/537.36";

// Group 1 is the href, group 2 the title's markup. `(?s)` lets a title span lines, and the lazy
// `.*?` stops at the first `</a>`. The static compiles once, on the first call.
const helpers::Regex& result_link_pattern() {
  static const helpers::Regex r =
      helpers::Regex::compile("(?s)class=\"result__a\"[^>]*href=\"([^\"]+)\"[^>]*>(.*?)</a>").value();
  return r;
}

const helpers::Regex& snippet_pattern() {
  static const helpers::Regex r = helpers::Regex::compile("(?s)class=\"result__snippet\"[^>]*>(.*?)</a>").value();
  return r;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool http_address(std::string_view address) {
  std::string lower = helpers::to_lower(helpers::trim(address));
  std::string_view rest;
  if (lower.starts_with("https://")) {
    rest = std::string_view(lower).substr(8);
  } else if (lower.starts_with("http://")) {
    rest = std::string_view(lower).substr(7);
  } else {
    return false;
  }
  return !rest.empty() && rest.front() != '/';
}

std::string search_base() {
  std::string base = net::endpoints::base("web_search");
  return base.empty() ? std::string("https://html.duckduckgo.com") : base;
}

}  // namespace

std::string form_urldecode(std::string_view text) {
  std::string bytes;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // Both digits must lie within the text, so a cut-off "%4" at the end, like a non-hex "%zz", is
    // copied as it stands.
    if (c == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]);
      int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        bytes += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    bytes += c == '+' ? ' ' : c;
  }
  // Repaired only once all bytes are joined, since one character may be spread over several
  // escapes: "%C3%A9" is a single "é".
  return lossy_utf8(bytes);
}

std::string search_address(std::string_view query) {
  std::string base = search_base();
  while (base.ends_with('/')) base.pop_back();
  return base + "/html/?q=" + helpers::form_urlencode(query);
}

std::vector<std::string> search_results(std::string_view body,
                                        const std::function<std::string(std::string_view)>& html_to_text) {
  std::vector<std::string> snippets;
  // Snippets are collected first because they are matched to links by position: link n takes
  // snippet n, and a link beyond the last snippet gets an empty one.
  if (auto all = snippet_pattern().find_all(body)) {
    for (const auto& m : *all) snippets.push_back(html_to_text(m.group1.value_or("")));
  }
  std::vector<std::string> results;
  auto links = result_link_pattern().find_all(body);
  if (!links) return results;
  for (const auto& m : *links) {
    if (results.size() == 10) break;
    std::string href(m.groups.size() > 0 && m.groups[0] ? *m.groups[0] : std::string_view());
    std::string title = html_to_text(m.groups.size() > 1 && m.groups[1] ? *m.groups[1] : std::string_view());
    std::string address = href;
    if (auto at = href.find("uddg="); at != std::string::npos) {
      std::string_view target = std::string_view(href).substr(at + 5);
      target = target.substr(0, target.find('&'));
      address = form_urldecode(target);
    }
    std::size_t n = results.size() + 1;
    std::string snippet = n <= snippets.size() ? snippets[n - 1] : std::string();
    results.push_back(fmt::format("{}. {}\n   {}\n   {}", n, title, address, snippet));
  }
  return results;
}

ToolOutput fetch_page(TurnContext& ctx, std::string_view address_text, std::string_view question) {
  if (!ctx.web.fetch) return {"Web pages cannot be fetched here: the web fetch is not available.", false};
  std::string address = ctx.web.normalize_url ? ctx.web.normalize_url(address_text) : trimmed(address_text);
  FetchOutcome outcome = ctx.web.fetch(address);
  // A redirect is told rather than followed, and counts as success, so the caller decides whether
  // to fetch the target.
  if (auto* redirect = std::get_if<FetchRedirect>(&outcome)) {
    return {redirect->address + " redirects to another host: " + redirect->target +
                "\nFetch that address if you want to go there.",
            true};
  }
  if (auto* error = std::get_if<std::string>(&outcome)) return {*error, false};
  const FetchedText& page = std::get<FetchedText>(outcome);
  if (helpers::trim(question).empty()) return {tools::cut_middle(page.text, 25000), true};
  if (!ctx.web.answer) return {"Questions about pages cannot be answered here: no model is available.", false};
  auto answer = ctx.web.answer(page.address.empty() ? address : page.address, page.text, question);
  if (!answer) return {answer.error(), false};
  return {*answer, true};
}

ToolOutput fetch_tool(TurnContext& ctx, const ToolCall& call) {
  std::string url(tools::attr(call, "url"));
  if (url.empty()) url = trimmed(call.body);
  return fetch_page(ctx, url, tools::attr(call, "prompt"));
}

ToolOutput search_tool(TurnContext& ctx, const ToolCall& call) {
  std::string query(tools::attr(call, "query"));
  if (query.empty()) query = trimmed(call.body);
  if (!ctx.web.html_to_text) return {"The web cannot be searched here: the page reader is not available.", false};
  std::string address = search_address(query);
  // The query is already encoded, so this in effect checks the base, which `net::endpoints` may
  // supply.
  if (!http_address(address)) return {"only http and https addresses are allowed: " + address, false};
  std::string script = "f=$(mktemp) || exit 1\n";
  // `-o` keeps the body out of `$m`, which holds just the status and content type; `rc` must be
  // saved before the next commands overwrite `$?`.
  script += "m=$(curl -sS -L --max-redirs 5 --max-time 20 --proto '=http,https' --proto-redir '=http,https' -A " +
            q(kUserAgent) + " -o \"$f\" -w '%{http_code} %{content_type}' -- " + q(address) + "); rc=$?\n";
  // Status line first, then at most 2 MiB of body. Ending with curl's own code lets a failed load
  // show up in `out.code`.
  script += "printf '%s\\n' \"$m\"; head -c 2097152 \"$f\"; rm -f \"$f\"; exit $rc";
  // Longer than curl's 20 second limit, so that curl can time out and report it itself.
  ShellOutput out = ctx.sandbox->run(script, 30);
  if (out.code != 0) {
    std::string err = trimmed(out.err);
    std::string shown(helpers::first_chars(err, 300));
    if (shown.size() < err.size()) shown += "…";
    return {address + " could not be loaded: " + (shown.empty() ? std::string("no answer") : shown), false};
  }
  std::string_view all = out.out;
  auto nl = all.find('\n');
  std::string_view status = helpers::trim(all.substr(0, nl));
  std::string_view body = nl == std::string_view::npos ? std::string_view() : all.substr(nl + 1);
  // "200 text/html" gives "200".
  std::string_view code = status.substr(0, status.find(' '));
  if (!code.starts_with('2')) return {"HTTP " + std::string(code) + " for " + address, false};
  std::vector<std::string> results = search_results(body, ctx.web.html_to_text);
  // Without a recognised result the page's own text is returned, still as a success.
  if (results.empty()) return {tools::cut_middle(ctx.web.html_to_text(body), 6000), true};
  std::string text;
  for (const std::string& r : results) {
    if (!text.empty()) text += '\n';
    text += r;
  }
  return {std::move(text), true};
}

}  // namespace velk::code::exec
