#pragma once
// The agents' web fetch. A page is never fetched by the program itself: curl runs inside the
// sandbox as the sandbox user. Addresses are normalised, kept in a short-lived cache, upgraded to
// https for outside hosts, same-host redirects are followed (at most six responses per fetch),
// redirects to another host are reported instead of followed, and HTML becomes plain text.
//
// Every address a fetch goes to passes the address guard first: only http and https, and never a
// host that resolves to this computer's loopback services or to a private, link-local or other
// local range. The guard resolves the name inside the sandbox and pins curl to the checked
// address, so the name cannot change between the check and the fetch. Tests that serve a page on
// the sandbox's own loopback inject a guard that lets it through.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace velk::webfetch {

struct FetchResponse {
  std::uint16_t status = 0;
  std::string content_type;
  std::string redirect_url;
  std::string url;
  std::string body;
};

struct FetchedPage {
  std::string url;
  std::string content_type;
  std::string body;
};

struct Redirect {
  std::string requested;
  std::string target;
};

// A page, a redirect to another host, or the failure text.
using Outcome = std::variant<FetchedPage, Redirect, std::string>;

// One command in the sandbox as the sandbox user.
struct RunResult {
  std::string stdout_text;
  std::string stderr_text;
  int code = 0;
};
using SandboxRun = std::function<RunResult(std::string_view script, std::chrono::seconds limit)>;

// Whether an address may be fetched: the curl "--resolve" pin ("host:port:address") to use, none
// to let curl resolve the name itself, or the refusal text.
using AddressGuard = std::function<std::expected<std::optional<std::string>, std::string>(std::string_view url)>;

// The page cache: requested address -> outcome, valid 900 seconds, at most 64 entries.
class PageCache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit PageCache(Clock clock = [] { return std::chrono::steady_clock::now(); });
  std::optional<Outcome> find(const std::string& address);
  void store(const std::string& address, Outcome outcome);
  std::size_t size() const;

  static constexpr std::chrono::seconds kValid{900};
  static constexpr std::size_t kMaxEntries = 64;

 private:
  Clock clock_;
  mutable std::mutex mutex_;
  std::map<std::string, std::pair<std::chrono::steady_clock::time_point, Outcome>, std::less<>> entries_;
};
PageCache& default_cache();

struct Fetcher {
  SandboxRun run;
  AddressGuard guard;  // empty: the product guard (sandbox_address_guard over `run`)
  PageCache* cache = nullptr;  // null: default_cache()
  std::chrono::seconds curl_limit{25};
};

inline constexpr std::size_t kBodyLimit = 2'097'152;
inline constexpr std::size_t kMaxResponses = 6;
inline constexpr std::string_view kUserAgent =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/130.0 Safari/537.36";

Outcome fetch_page(const Fetcher& fetcher, std::string_view address);

// One curl run in the sandbox for `address`, pinned when the guard gives a pin.
std::expected<FetchResponse, std::string> fetch_in_sandbox(const Fetcher& fetcher, std::string_view address,
                                                           std::chrono::seconds limit);
// The script that fetch_in_sandbox runs (exposed for tests).
std::string fetch_script(std::string_view address, std::chrono::seconds limit, const std::optional<std::string>& pin);
// Reads the script's output (meta line, then the body).
FetchResponse parse_fetch_output(std::string_view address, std::string_view output);

struct Follow {
  std::string url;
};
using Check = std::variant<FetchedPage, Follow, Redirect, std::string>;
Check check_response(std::string_view requested, std::string_view current, const FetchResponse& response);

std::string host_key(std::string_view address);
bool is_local_host(std::string_view without_scheme);
// The address with `reference` resolved against `base`; none when either does not parse.
std::optional<std::string> resolve_reference(std::string_view base, std::string_view reference);

std::string page_text(const FetchedPage& page);
// Scripts and styles dropped, tags as spaces, six entities decoded, blank lines dropped.
std::string html_to_text(std::string_view html);

// The question about a page: the system message and the user message.
std::pair<std::string, std::string> question_prompt(std::string_view label, std::string_view page_text,
                                                    std::string_view question);
// A model's answer and the model that gave it.
using Complete = std::function<std::expected<std::pair<std::string, std::string>, std::string>(
    const std::string& system, const std::string& user)>;
std::expected<std::string, std::string> answer_from_page(std::string_view label, std::string_view page_text,
                                                         std::string_view question, const Complete& complete);

// The page for an agent: its text cut to 3500 characters, the redirect notice, or the failure.
std::expected<std::string, std::string> fetch_page_for_agent(const Fetcher& fetcher, std::string_view address);

// ---- the address guard -----------------------------------------------------------------------

// True for addresses of this computer or a local network: loopback, unspecified, private,
// shared (100.64/10), link-local, multicast and reserved IPv4; loopback, unspecified, unique-local,
// link-local, multicast and IPv4-mapped local IPv6.
bool is_local_address(std::string_view ip);
// The product guard: scheme http or https; a literal address is checked directly; a name is
// resolved inside the sandbox ("getent ahosts") and refused when any of its addresses is local;
// otherwise curl is pinned to the first checked address.
AddressGuard sandbox_address_guard(SandboxRun run);

}  // namespace velk::webfetch
