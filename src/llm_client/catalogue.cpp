/*
 * Keeps the lists of models a call can choose from: OpenRouter's free and paid ones, and those of
 * four providers read with their own keys. The catalogue lives in the client's state under
 * catalogue_mutex, which is released before a network fetch or a read of the model watch file.
 * free_models shows the usual path: put a fallback in place where no list is stored, start a
 * background fetch where one is stale, then return what is there without waiting. Fetch guards
 * keep reads of the same list from running side by side. The lookups of context length and price
 * at the end use the stored lists and start no fetch.
 */
#include "llm_client/catalogue.hpp"

#include "events/events.hpp"
#include "json/json.hpp"

#include "llm_client/clock.hpp"
#include "llm_client/endpoints.hpp"
#include "llm_client/free_route.hpp"
#include "llm_client/hosted_plan.hpp"
#include "llm_client/list_read.hpp"
#include "llm_client/list_json.hpp"
#include "llm_client/messages.hpp"
#include "llm_client/model_ids.hpp"
#include "llm_client/providers.hpp"
#include "llm_client/task_scope.hpp"
#include "llm_client/tool_calls.hpp"
#include "net/endpoints.hpp"
#include "net/http_client.hpp"
#include "route_store/model_watch.hpp"
#include "util/log.hpp"
#include "util/tasks.hpp"

#include <algorithm>
#include <charconv>
#include <future>
#include <limits>
#include <mutex>

namespace velk {
namespace {


using Clock = std::chrono::steady_clock;
// Also the time a provider's fallback list stands after a failed fetch, since that is stored with
// a fetch time like a live list.
constexpr auto kFresh = std::chrono::seconds(3600);

std::mutex g_refresher_lock;
std::function<void()> g_refresher;

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// A price string of dollars per token; -1 when missing or unreadable.
double price_of(const nlohmann::json& pricing, const char* key) {
  if (!pricing.is_object()) return -1;
  auto it = pricing.find(key);
  if (it == pricing.end() || !it->is_string()) return -1;
  const auto& s = it->get_ref<const std::string&>();
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole string has to be a number: "0.5 USD" stops at the blank and gives -1. Missing must
  // stay distinct from 0, because a price of 0 marks a model as free.
  if (ec != std::errc{} || p != s.data() + s.size() || s.empty()) return -1;
  return v;
}

using llm_client::list_json::array_has;
using llm_client::list_json::member;
using llm_client::list_json::non_negative_int;

// No time means never fetched, hence stale. A time ahead of now counts as fresh, and an age of
// exactly 3600 seconds is stale.
bool is_fresh(std::optional<Clock::time_point> at) {
  if (!at) return false;
  auto now = llm_client::steady_now();
  if (*at > now) return true;
  return now - *at < kFresh;
}

std::string label_of(std::string_view provider) {
  if (const auto* p = providers::parse_provider(provider)) return std::string(p->label);
  return std::string(provider);
}

void start_ratings_refresh() {
  // Copied under the lock and called after it is released, so a refresher that takes long or calls
  // set_ratings_refresher itself does not block on this lock.
  std::function<void()> r;
  {
    std::lock_guard lock(g_refresher_lock);
    r = g_refresher;
  }
  if (r) r();
}

std::vector<std::string> builtin_openrouter_free() {
  return {"nvidia/nemotron-3-ultra-550b-a55b:free", "deepseek/deepseek-chat-v3-0324:free",
          "qwen/qwen3-235b-a22b:free",               "meta-llama/llama-3.3-70b-instruct:free",
          "google/gemma-3-27b-it:free",              "mistralai/mistral-small-3.2-24b-instruct:free"};
}

std::string use_word() {
  // Without a use in the task values the call counts as chat; plan_model_filter only asks whether
  // the word is "code".
  const auto& use = llm_client::task_values().use;
  return use ? *use : std::string("chat");
}

}  // namespace
}  // namespace velk

namespace velk::proxy {

void set_ratings_refresher(std::function<void()> refresher) {
  std::lock_guard lock(g_refresher_lock);
  g_refresher = std::move(refresher);
}

FreeModel openrouter_free_model(std::string id) {
  FreeModel m;
  // Copied before the next line moves the id away. The id stands in as the name until the caller
  // has a better one.
  m.name = id;
  m.id = std::move(id);
  m.provider = "openrouter";
  return m;
}

std::int64_t free_model_priority(const FreeModel& m) {
  std::string l = llm_client::lower_unicode(m.id);
  // One point per 8192 tokens of context, 32 at most: 131072 tokens give 16, and from 262144 on
  // the score no longer grows. Taking the minimum before the cast keeps huge lengths from turning
  // negative.
  std::int64_t p = static_cast<std::int64_t>(std::min<std::uint64_t>(m.context_length / 8192, 32));
  p += providers::model_strength(m.id) / 4;
  struct Row {
    std::vector<std::string_view> words;
    std::int64_t bonus;
  };
  static const std::vector<Row> kFamilies = {
      {{"deepseek"}, 40},      {{"qwen3", "kimi"}, 35},      {{"glm", "gpt-oss", "nemotron"}, 30},
      {{"llama-4"}, 28},       {{"llama-3.3-70b"}, 25},      {{"gemini"}, 25},
      {{"mistral-small", "gemma-3-27b"}, 15},
  };
  // Only the first matching row counts, so the order of the table matters: an id with both
  // "deepseek" and "qwen3" gets 40, not 75.
  for (const auto& row : kFamilies) {
    if (std::any_of(row.words.begin(), row.words.end(), [&](std::string_view w) { return contains(l, w); })) {
      p += row.bonus;
      break;
    }
  }
  // The dash belongs to the mark: "-7b" does not match "gemma-3-27b-it". There is no break, so an
  // id that holds two marks loses 80.
  for (std::string_view mark : {"-1b", "-2b", "-3b", "-4b", "-7b", "-8b", "-9b", "1.5b", "0.5b"})
    if (contains(l, mark)) p -= 40;
  return p;
}

std::optional<OpenRouterLists> read_openrouter_models(std::string_view body) {
  // Checked on the raw text, before a tree is built from it. Too deep, like not being JSON, gives
  // no lists at all.
  if (!json::within_depth(body)) return std::nullopt;
  auto value = nlohmann::json::parse(body, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return parse_openrouter_models(value);
}

std::optional<OpenRouterLists> parse_openrouter_models(const nlohmann::json& answer) {
  const nlohmann::json* data = member(answer, "data");
  // An answer without a data array is unreadable and gives nullopt, while an empty array gives two
  // empty lists. fetch_openrouter tells the two apart under the hosted plan.
  if (!data || !data->is_array()) return std::nullopt;
  OpenRouterLists lists;
  std::vector<std::pair<std::int64_t, FreeModel>> free;
  for (const auto& e : *data) {
    const nlohmann::json* idv = member(e, "id");
    if (!idv || !idv->is_string()) continue;
    const std::string& id = idv->get_ref<const std::string&>();
    std::string l = llm_client::lower_unicode(id);
    // These are dropped before anything else is noted, so they appear in neither list and get no
    // tool mark.
    if (contains(l, "safety") || contains(l, "guard") || contains(l, "moderation") || contains(l, "embed") ||
        contains(l, "rerank"))
      continue;
    const nlohmann::json* arch = member(e, "architecture");
    // Text output is demanded only where the entry lists its outputs; an entry that says nothing
    // about them is kept.
    if (const nlohmann::json* out = arch ? member(*arch, "output_modalities") : nullptr; out && out->is_array()) {
      if (!array_has(*arch, "output_modalities", "text")) continue;
    }
    const nlohmann::json* pricing = member(e, "pricing");
    double prompt = pricing ? price_of(*pricing, "prompt") : -1;
    double completion = pricing ? price_of(*pricing, "completion") : -1;
    // Without a parameter list nothing is marked, since a missing list does not say that the model
    // lacks tools.
    if (const nlohmann::json* params = member(e, "supported_parameters"); params && params->is_array())
      llm_client::mark_model_tools(id, array_has(e, "supported_parameters", "tools"));
    std::string name = id;
    if (const nlohmann::json* n = member(e, "name"); n && n->is_string()) name = n->get<std::string>();
    std::uint64_t ctx = non_negative_int(member(e, "context_length"));
    // The ":free" ending is enough by itself, even when the prices are missing and read as -1.
    if ((prompt == 0 && completion == 0) || id.ends_with(":free")) {
      FreeModel m = openrouter_free_model(id);
      m.name = name;
      m.context_length = ctx;
      m.vision = arch && array_has(*arch, "input_modalities", "image");
      // The priority needs context_length, so it is computed once the fields are set. std::move
      // only casts here; the model is moved inside emplace_back, after the priority has been read
      // from it.
      free.emplace_back(free_model_priority(m), std::move(m));
    } else if (prompt > 0 && completion >= 0 && !id.starts_with("openrouter/")) {
      // Both prices were readable to get here. A model with a missing price and no ":free" ending
      // lands in neither list.
      PaidModel p;
      p.id = id;
      p.name = name;
      p.context_length = ctx;
      // The answer quotes dollars per token and the catalogue keeps dollars per million:
      // "0.000003" becomes 3.
      p.prompt_usd_per_m = prompt * 1'000'000;
      p.completion_usd_per_m = completion * 1'000'000;
      if (const nlohmann::json* c = member(e, "created"); c && c->is_number_integer()) {
        if (c->is_number_unsigned()) {
          auto u = c->get<std::uint64_t>();
          // An unsigned value beyond the signed range would turn negative in the cast; it becomes
          // 0 instead and sorts behind models with a real date.
          p.created = u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                          ? static_cast<std::int64_t>(u)
                          : 0;
        } else {
          p.created = c->get<std::int64_t>();
        }
      }
      lists.paid.push_back(std::move(p));
    }
  }
  // Highest priority first. The sort is stable, so models with equal priority keep the order of
  // the answer.
  std::stable_sort(free.begin(), free.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (auto& f : free) lists.free.push_back(std::move(f.second));
  std::stable_sort(lists.paid.begin(), lists.paid.end(),
                   [](const PaidModel& a, const PaidModel& b) { return a.created > b.created; });
  return lists;
}

namespace {

// The free list of OpenRouter that a call uses while none has loaded: the ids the model watch
// knows, else the built-in ones. Not under the hosted plan, whose list stays empty until loaded.
void place_openrouter_fallback(const ModelClient& client) {
  auto& st = client.state();
  {
    std::lock_guard lock(st.catalogue_mutex);
    if (st.catalogue.loaded || !st.catalogue.openrouter_free.empty()) return;
  }
  if (llm_client::hosted::plan_covers("openrouter")) return;
  // The model watch file is read without the catalogue lock held.
  std::vector<std::string> ids = model_watch::known_ids("openrouter");
  if (ids.empty()) ids = builtin_openrouter_free();
  std::lock_guard lock(st.catalogue_mutex);
  auto& cat = st.catalogue;
  // Asked a second time because the lock was released in between: a fetch may have stored its list
  // meanwhile, and the fallback must not be added to it. loaded stays false, so a fetch remains
  // due.
  if (cat.loaded || !cat.openrouter_free.empty()) return;
  for (auto& id : ids) cat.openrouter_free.push_back(openrouter_free_model(std::move(id)));
}

// One fetch of OpenRouter's list, stored; true when it loaded.
bool fetch_openrouter(const ModelClient& client) {
  auto& st = client.state();
  start_ratings_refresh();
  net::Request req;
  // Only the plan's address gets an Authorization header, and it carries the plan's token. The
  // public list is asked for without a credential.
  if (auto plan_url = llm_client::hosted::plan_models_url("openrouter")) {
    req.url = *plan_url;
    std::string token;
    if (auto plan = llm_client::hosted::active_plan(); plan && plan->access_token) token = *plan->access_token;
    req.headers.push_back({"Authorization", "Bearer " + token});
  } else {
    req.url = net::endpoints::base("openrouter") + "/api/v1/models";
  }
  net::Limits limits;
  limits.total = client.http().catalogue;
  // Connecting may not take longer than the whole request is allowed to.
  limits.connect = std::min(limits.connect, limits.total);
  std::optional<OpenRouterLists> result;
  // A failed request and an unreadable body both leave result empty, so the code below treats them
  // alike.
  if (auto res = net::fetch(req, limits, llm_client::task_values().stop)) result = read_openrouter_models(res->body);
  bool plan_openrouter = llm_client::hosted::plan_covers("openrouter");
  // Paid models alone are a whole answer too (OpenRouter may list no free one); only a list with
  // neither kind is taken for a failed fetch.
  const bool loads = result && (!result->free.empty() || !result->paid.empty() || plan_openrouter);
  {
    std::lock_guard lock(st.catalogue_mutex);
    auto& cat = st.catalogue;
    if (loads) {
      util::logf("LLM", "Katalog: {} Free- und {} Paid-Modelle von OpenRouter geladen", result->free.size(),
                 result->paid.size());
      cat.openrouter_free = std::move(result->free);
      cat.openrouter_paid = std::move(result->paid);
      cat.loaded = true;
    } else if (plan_openrouter) {
      // Under the plan no older or built-in list may stand in, so a failed fetch leaves the free
      // list empty.
      cat.openrouter_free.clear();
      cat.loaded = false;
    } else if (!cat.loaded) {
      util::log("LLM", "Free-Katalog nicht abrufbar – nutze die zuletzt geladene oder eingebaute Liste");
    }
    // Set after a failure too. A loaded list that failed to refresh therefore stands for another
    // hour, while one that never loaded is still due, because openrouter_models also asks for
    // loaded. The lock ends with this block, as placing the fallback takes the same mutex.
    cat.fetched_at = llm_client::steady_now();
  }
  // A failed fetch before any list had loaded leaves the list a call would have found (a forced
  // refresh comes without one); a loaded list that failed to refresh stays as it was.
  if (!loads) place_openrouter_fallback(client);
  // The menus that answered from the fallback read the lists again.
  if (loads) events::emit("llm-event", nlohmann::json{{"kind", "model_lists"}});
  // This is the outcome the fetch guard sees; false is what sets its back-off going.
  return loads;
}

util::BackOff catalogue_back_off(const ModelClient& client) {
  const auto http = client.http();
  return util::BackOff{http.catalogue_retry, http.catalogue_retry_most};
}

// The values a background fetch runs with: none of the caller's (its task's cancel, its private
// mark), only the fetch's own stop.
llm_client::TaskValues fetch_values(std::stop_token stop) {
  llm_client::TaskValues values;
  values.stop = std::move(stop);
  return values;
}

}  // namespace

void openrouter_models(const ModelClient& client, bool refresh) {
  auto& st = client.state();
  auto& guard = st.catalogue_fetches.openrouter;
  if (refresh) {
    guard.set_back_off(catalogue_back_off(client));
    // Asked for by the user or the model watch: waits for a fetch in flight, then fetches anew.
    guard.run_now([&](std::stop_token) { return fetch_openrouter(client); });
    return;
  }
  {
    std::lock_guard lock(st.catalogue_mutex);
    // Both conditions count: a failed first fetch sets fetched_at as well, but leaves loaded
    // false.
    if (st.catalogue.loaded && is_fresh(st.catalogue.fetched_at)) return;
  }
  // A call never waits for the fetch: it goes on with the fallback, and the fetch runs behind it
  // (one at a time, and after a failure not before its back-off has passed).
  place_openrouter_fallback(client);
  if (!guard.may_start()) return;
  guard.set_back_off(catalogue_back_off(client));
  // The client is captured by value because the fetch can still be running when the caller's
  // reference is gone.
  guard.start([client](std::stop_token stop) {
    llm_client::TaskScope scope(fetch_values(std::move(stop)));
    return fetch_openrouter(client);
  });
}

// All waits share one deadline: with a limit of 500 ms, 200 spent on OpenRouter leave 300 for all
// the others together. False means that something was still running when the time was up.
bool wait_for_catalogues(const ModelClient& client, std::chrono::milliseconds limit) {
  auto& st = client.state();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto left = [&] {
    return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()),
                    std::chrono::milliseconds(0));
  };
  if (!st.catalogue_fetches.openrouter.wait_idle(left())) return false;
  // The guards are collected under the lock but waited for without it, since a running fetch needs
  // that mutex to store its list. A guard added after this point is not waited for.
  std::vector<util::FetchGuard*> guards;
  {
    std::lock_guard lock(st.catalogue_mutex);
    for (auto& [name, guard] : st.catalogue_fetches.providers) guards.push_back(guard.get());
    for (auto& [name, guard] : st.catalogue_fetches.paid_own) guards.push_back(guard.get());
  }
  for (auto* guard : guards)
    if (!guard->wait_idle(left())) return false;
  return true;
}

// Stores nothing and reports no error: the caller gets either the provider's own list, with live
// set, or the fallback. The key travels with the result, so that a list read with an older key can
// be recognised.
ProviderModels fetch_provider_models(const ModelClient& client, std::string_view provider, const std::string& key) {
  ProviderModels out;
  out.key = key;
  std::string url = providers::models_url(provider);
  std::string credential = key;
  if (llm_client::hosted::is_plan_address(url)) {
    // A plan address only ever sees the plan's own credential.
    auto plan = llm_client::hosted::active_plan();
    credential = plan && plan->access_token ? *plan->access_token : std::string();
  }
  net::Request req;
  req.url = url;
  req.headers.push_back({"Authorization", "Bearer " + credential});
  req.headers.push_back({"Accept", "application/json"});
  net::Limits limits;
  limits.total = client.http().provider_catalogue;
  limits.connect = std::min(limits.connect, limits.total);
  bool plan_covers = llm_client::hosted::plan_covers(provider);
  bool done = false;
  if (auto res = llm_client::read_list_once(req, limits, llm_client::task_values().stop);
      res && res->status >= 200 && res->status <= 299) {
    if (auto list = providers::read_model_list(provider, res->body)) {
      // An empty list counts as a failed read, except under the plan, where having no models is a
      // valid answer.
      if (!list->empty() || plan_covers) {
        util::logf("LLM", "Katalog: {} Modelle von {}", list->size(), label_of(provider));
        out.models = std::move(*list);
        out.live = true;
        done = true;
      }
    }
  }
  if (!done) {
    out.live = false;
    // Under the plan a failed read leaves the models empty. Otherwise the ids last seen by the
    // model watch are used, and the built-in list when there are none.
    if (!plan_covers) {
      auto known = model_watch::known_ids(provider);
      util::logf("LLM", "Modellliste von {} nicht abrufbar – nutze {}", label_of(provider),
                 known.empty() ? "eingebaute Liste" : "die zuletzt geladene Liste");
      out.models = known.empty() ? providers::default_models(provider) : providers::models_from_ids(provider, known);
    }
  }
  out.fetched_at = llm_client::steady_now();
  return out;
}

namespace {

// if_stale reads only outdated lists and does not wait; now_behind reads regardless of age, also
// without waiting; now_awaited reads regardless of age and returns once the results are stored.
enum class ListFetch { if_stale, now_behind, now_awaited };

// `only`: one provider's list, else every free provider's.
void free_catalogues(const ModelClient& client, ListFetch how, std::optional<std::string_view> only = std::nullopt) {
  const bool refresh = how != ListFetch::if_stale;
  auto config = client.config();
  auto& st = client.state();
  struct Due {
    std::string provider, key;
    // Owned by catalogue_fetches.providers. It is held there through a unique_ptr, so the pointer
    // stays good after the lock is released even if the map grows.
    util::FetchGuard* guard;
    bool placeholder;  // no list under this key yet: a call gets the fallback at once
  };
  std::vector<Due> due;
  {
    std::lock_guard lock(st.catalogue_mutex);
    for (std::string_view p : {"gemini", "cerebras", "mistral", "github"}) {
      if (only && *only != p) continue;
      auto key = router::provider_api_key(config, p);
      if (!key) continue;
      auto& providers = st.catalogue.providers;
      auto it = providers.find(std::string(p));
      // A list is reused only if it was read with the present key; after a change of key it is due
      // however fresh it is.
      if (it != providers.end() && it->second.key == *key && !refresh && is_fresh(it->second.fetched_at)) continue;
      // One read per provider and key: a new key is read at once, beside an old key's read.
      auto& guard = st.catalogue_fetches.providers[std::string(p) + '\n' + *key];
      if (!guard) guard = std::make_unique<util::FetchGuard>("model catalogue " + std::string(p));
      due.push_back({std::string(p), *key, guard.get(), it == providers.end() || it->second.key != *key});
    }
  }
  if (due.empty()) return;
  if (how == ListFetch::now_awaited) {
    // Asked for by the user or the model watch: all at once, each waiting for a fetch of its own
    // provider in flight, and awaited.
    std::vector<std::future<ProviderModels>> running;
    for (const auto& d : due) {
      // The caller's stop is copied here, before the work leaves this thread, so cancelling the
      // caller's task also reaches these reads.
      running.push_back(util::run_blocking("model catalogue", [&client, d, stop = llm_client::task_values().stop] {
        llm_client::TaskScope scope(fetch_values(stop));
        ProviderModels out;
        d.guard->run_now([&](std::stop_token) {
          out = fetch_provider_models(client, d.provider, d.key);
          // Reported as done even when only the fallback came back: the stored fetch time, not the
          // guard, holds off the next read.
          return true;
        });
        return out;
      }));
    }
    // Every result is collected before the lock is taken, because get() blocks. The results stand
    // in the order of due, which the loop below relies on.
    std::vector<ProviderModels> results;
    for (auto& f : running) results.push_back(f.get());
    std::lock_guard lock(st.catalogue_mutex);
    for (std::size_t i = 0; i < due.size(); ++i) st.catalogue.providers[due[i].provider] = std::move(results[i]);
    return;
  }
  for (const auto& d : due) {
    if (d.placeholder && !llm_client::hosted::plan_covers(d.provider)) {
      // The model watch file is read without the catalogue lock held.
      auto known = model_watch::known_ids(d.provider);
      ProviderModels placeholder;
      placeholder.key = d.key;
      placeholder.models = known.empty() ? providers::default_models(d.provider) : providers::models_from_ids(d.provider, known);
      // Never fresh: the fetch's own result replaces it.
      placeholder.fetched_at = {};
      std::lock_guard lock(st.catalogue_mutex);
      auto it = st.catalogue.providers.find(d.provider);
      // Asked again since the lock was released: a list stored under this key in the meantime is
      // better than the placeholder. A list read with another key is replaced.
      if (it == st.catalogue.providers.end() || it->second.key != d.key) st.catalogue.providers[d.provider] = std::move(placeholder);
    }
    // A failed fetch stores its fallback list for the hour like a live one: that is its back-off.
    // The window's refresh reads now, whatever failed before; a read in flight stands for it.
    if (how == ListFetch::now_behind) d.guard->forget_failures();
    d.guard->start([client, d](std::stop_token stop) {
      llm_client::TaskScope scope(fetch_values(std::move(stop)));
      ProviderModels result = fetch_provider_models(client, d.provider, d.key);
      // Read before result is moved into the catalogue, as it is needed again for the event.
      const bool live = result.live;
      {
        std::lock_guard lock(client.state().catalogue_mutex);
        // The brackets create an entry with an empty key when none is stored, for instance under
        // the plan, where no placeholder was placed. That empty key lets the result in.
        auto& entry = client.state().catalogue.providers[d.provider];
        // A key changed meanwhile keeps its own entry; its fetch comes next.
        if (entry.key == d.key || entry.key.empty()) entry = std::move(result);
      }
      // Sent once the lock is released, and only for a live list; a fallback brings the menus
      // nothing worth reading again.
      if (live) events::emit("llm-event", nlohmann::json{{"kind", "model_lists"}});
      return true;
    });
  }
}

}  // namespace

void free_provider_catalogue(const ModelClient& client, bool refresh) {
  free_catalogues(client, refresh ? ListFetch::now_awaited : ListFetch::if_stale);
}

// Returns without waiting for the reads it starts here. OpenRouter's list is always asked for; a
// named provider is read in addition, mistral and cerebras through the free catalogues and every
// other name through its own paid list.
void refresh_model_lists(const ModelClient& client, std::optional<std::string_view> provider) {
  auto& guard = client.state().catalogue_fetches.openrouter;
  guard.set_back_off(catalogue_back_off(client));
  // Lifts a back-off left by earlier failures, which would otherwise keep the start below from
  // fetching.
  guard.forget_failures();
  guard.start([client](std::stop_token stop) {
    llm_client::TaskScope scope(fetch_values(std::move(stop)));
    return fetch_openrouter(client);
  });
  if (!provider) return;
  if (*provider == "mistral" || *provider == "cerebras") {
    free_catalogues(client, ListFetch::now_behind, *provider);
  } else {
    refresh_own_paid_models(client, *provider);
  }
}

// True keeps the model. The plan only has a say over providers it names: without an active plan,
// or for a provider outside it, every model passes.
bool plan_model_filter(const FreeModel& model) {
  if (!llm_client::hosted::plan_active()) return true;
  auto plan = llm_client::hosted::plan_snapshot();
  if (!plan) return true;
  if (std::find(plan->providers.begin(), plan->providers.end(), model.provider) == plan->providers.end()) return true;
  return llm_client::hosted::plan_has_model(model.id, use_word() == "code");
}

std::vector<FreeModel> free_models(const ModelClient& client) {
  // Both calls come before the lock is taken, since they lock the same mutex themselves. They make
  // sure there is something to copy and leave slow reads to the background.
  openrouter_models(client, false);
  free_provider_catalogue(client, false);
  auto config = client.config();
  auto ready = [&](std::string_view p) {
    return llm_client::free_provider_ready(config, p) && !llm_client::key_recently_rejected(config, p);
  };
  std::vector<FreeModel> list;
  {
    std::lock_guard lock(client.state().catalogue_mutex);
    const auto& cat = client.state().catalogue;
    // Has to come first, as the assignment replaces the list while the providers below are
    // appended to it.
    if (ready("openrouter")) list = cat.openrouter_free;
    for (std::string_view p : {"gemini", "cerebras", "mistral", "github"}) {
      auto it = cat.providers.find(std::string(p));
      if (it == cat.providers.end() || !ready(p)) continue;
      list.insert(list.end(), it->second.models.begin(), it->second.models.end());
    }
  }
  // The plan is applied before the policy. "both" keeps the rest as it is, "unrestricted" keeps
  // only uncensored models, and any other value keeps only the others.
  std::erase_if(list, [&](const FreeModel& m) {
    if (!plan_model_filter(m)) return true;
    bool uncensored = providers::is_uncensored_model(m.id);
    if (config.model_policy == "both") return false;
    if (config.model_policy == "unrestricted") return !uncensored;
    return uncensored;
  });
  return list;
}

// Returns a copy, because the lock ends with the function. Where an id occurs twice, OpenRouter's
// entry wins; paid models are not searched.
std::optional<FreeModel> model_info(const ModelClient& client, std::string_view id) {
  std::lock_guard lock(client.state().catalogue_mutex);
  const auto& cat = client.state().catalogue;
  for (const auto& m : cat.openrouter_free)
    if (m.id == id) return m;
  for (const auto& [name, pm] : cat.providers)
    for (const auto& m : pm.models)
      if (m.id == id) return m;
  return std::nullopt;
}

std::optional<std::uint64_t> find_catalogue_model(const ModelClient& client, std::string_view id) {
  // The prefix "openrouter:" is 11 characters long, so "openrouter:qwen/x" is looked up as
  // "qwen/x".
  std::string_view shortid = id.starts_with("openrouter:") ? id.substr(11) : id;
  std::lock_guard lock(client.state().catalogue_mutex);
  const auto& cat = client.state().catalogue;
  // A length of 0 means unknown and becomes nullopt. The search still ends at that first match and
  // does not go on to another list.
  auto result = [](std::uint64_t ctx) -> std::optional<std::uint64_t> {
    if (ctx == 0) return std::nullopt;
    return ctx;
  };
  for (const auto& m : cat.openrouter_free)
    if (m.id == shortid || m.id == id) return result(m.context_length);
  for (const auto& [name, pm] : cat.providers)
    for (const auto& m : pm.models)
      if (m.id == shortid || m.id == id) return result(m.context_length);
  for (const auto& m : cat.openrouter_paid)
    if (m.id == shortid) return result(m.context_length);
  return std::nullopt;
}

double task_cost_usd(std::string_view cls, double prompt_price, double completion_price) {
  // The number of model calls assumed for a task of this class; a class not named here counts as
  // 6.
  double calls = cls == "code" ? 12 : cls == "vision" ? 10 : cls == "reasoning" ? 8 : cls == "creative" ? 4
               : cls == "quick" ? 2 : 6;
  // Each call is taken as 8000 prompt and 600 completion tokens, priced per million. At prices of
  // 3 and 15, a "quick" task costs (24000 + 9000) * 2 / 1,000,000 = 0.066 dollars.
  return (prompt_price * 8000 + completion_price * 600) * calls / 1'000'000;
}

std::optional<double> estimate_task_cost(const ModelClient& client, std::string_view model, std::string_view cls) {
  std::optional<std::pair<double, double>> price;
  {
    std::lock_guard lock(client.state().catalogue_mutex);
    // The pair is copied out under the lock. A model without a known price yields no estimate,
    // which differs from a cost of 0.
    price = router::lookup_model_price(client.state().catalogue.openrouter_paid, model);
  }
  if (!price) return std::nullopt;
  return task_cost_usd(cls, price->first, price->second);
}

}  // namespace velk::proxy


namespace velk::llm_client {

// The provider must be known and free, not switched off in the settings, and have a key. Whether
// that key was rejected lately is not asked here; free_models checks it separately.
bool free_provider_ready(const ModelConfig& config, std::string_view provider) {
  const auto* p = providers::parse_provider(provider);
  if (!p || !p->free) return false;
  if (std::find(config.free_providers_off.begin(), config.free_providers_off.end(), provider) !=
      config.free_providers_off.end())
    return false;
  return router::provider_api_key(config, provider).has_value();
}

bool any_free_provider_ready(const ModelConfig& config) {
  for (const auto& p : providers::provider_table())
    if (free_provider_ready(config, p.id)) return true;
  return false;
}

}  // namespace velk::llm_client

namespace velk::gui {

bool openrouter_usable(const llm_client::ModelConfig& config) {
  // The plan is asked first, because under it no key of the user's own is needed.
  if (llm_client::hosted::plan_covers("openrouter")) return true;
  return llm_client::openrouter_key(config.openrouter_key).has_value();
}

}  // namespace velk::gui
