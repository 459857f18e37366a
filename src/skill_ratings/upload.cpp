/*
 * Reports votes on skills to the cloud, one POST per vote and skill. A run joins the stored votes
 * with the digests of the skills that may be rated, drops the keys already in the sent file, sends
 * a bounded number of the rest and then rewrites that file. The process-wide CloudAccess sits
 * behind its own mutex and is handed out as a copy, so its lock is not held during network calls.
 */
#include "skill_ratings/upload.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <mutex>
#include <set>

#include "i18n/i18n.hpp"
#include "json/json.hpp"
#include "memory/files.hpp"
#include "net/http_client.hpp"
#include "skills/store.hpp"
#include "skills/votes.hpp"
#include "util/atomic_write.hpp"
#include "util/error_text.hpp"
#include "util/log.hpp"
#include "util/paths.hpp"

namespace velk::skill_ratings {
namespace {

std::mutex& cloud_mutex() {
  static std::mutex m;
  return m;
}
// Callers hold cloud_mutex() while they read or replace the slot. The initial value reports no
// login and gives requests 60 seconds in total.
CloudAccess& cloud_slot() {
  static CloudAccess c{[] { return std::optional<std::pair<std::string, std::string>>(); },
                       [](const net::Request& r) {
                         net::Limits limits;
                         limits.total = std::chrono::seconds(60);
                         return net::fetch(r, limits);
                       }};
  return c;
}

// The cloud's failures in the user's language, from the one message table.
std::string text_of(std::string_view code, std::string_view value = {}) {
  return util::error_text(code, i18n::message(code, {value}));
}

}  // namespace

CloudAccess default_cloud() {
  std::lock_guard lock(cloud_mutex());
  return cloud_slot();
}

void set_default_cloud(CloudAccess cloud) {
  std::lock_guard lock(cloud_mutex());
  cloud_slot() = std::move(cloud);
}

std::map<std::string, std::string> rateable_skills() {
  std::map<std::string, std::string> out;
  for (const auto& s : skills::list_skills()) {
    const auto& p = s.package;
    // A skill without a package fails at the first test, before p is dereferenced. An empty digest
    // is left out because the digest is all that names the skill in a report.
    if (p && p->signed_state == "valid" && p->reviewed && !p->revoked && !p->digest.empty()) out[s.slug] = p->digest;
  }
  return out;
}

std::filesystem::path sent_path() { return util::data_dir() / "skill_ratings_sent.json"; }

void send_ratings(bool share, const CloudAccess& cloud) {
  if (!share) return;
  // One run at a time: a run started while another is still sending would read the sent list
  // before the first one writes it, and send the same votes again.
  static std::mutex one_run;
  std::lock_guard lock(one_run);
  auto rateable = rateable_skills();
  if (rateable.empty()) return;
  std::set<std::string> sent;
  if (auto text = memory::read_file(sent_path())) {
    // A missing or malformed list counts as empty: votes may then be reported again, but the run
    // goes on.
    auto list = json::read_record<std::vector<std::string>>(*text);
    if (list) sent.insert(list->begin(), list->end());
  }
  struct Item {
    std::string key, digest;
    std::optional<bool> up;
  };
  std::vector<Item> pending;
  for (const auto& [id, vote] : skills::load_votes()) {
    for (const auto& slug : vote.slugs) {
      auto r = rateable.find(slug);
      // The vote's time is part of the key, so a vote recorded again with a new time counts as
      // unsent: after "v1:good:100", "v1:good:105" is a new item.
      std::string key = id + ":" + slug + ":" + std::to_string(vote.ts);
      if (r != rateable.end() && !sent.count(key)) pending.push_back({key, r->second, vote.up});
    }
  }
  std::optional<std::string> stopped;
  // Items beyond the limit stay out of the sent list and wait for a later run: 40 pending votes go
  // out as 30, then 10.
  for (std::size_t i = 0; i < pending.size() && i < 30 && !stopped; ++i) {
    auto access = cloud.url_and_token();
    if (!access) {
      stopped = text_of("cloud_not_logged_in");
      break;
    }
    nlohmann::ordered_json body;
    body["digest"] = pending[i].digest;
    // A vote without a direction is sent as JSON null, not left out.
    body["up"] = pending[i].up ? nlohmann::ordered_json(*pending[i].up) : nlohmann::ordered_json();
    if (!net::is_private_channel(access->first)) {
      stopped = "not https: " + access->first;  // the bearer token never travels in the clear
      break;
    }
    net::Request request;
    request.method = "POST";
    request.url = access->first + "/api/skills/rating";
    request.headers = {{"Authorization", "Bearer " + access->second}, {"Content-Type", "application/json"}};
    request.body = json::dump(body);
    auto answer = cloud.send(request);
    if (!answer) {
      stopped = text_of("cloud_unreachable", answer.error().message);
    } else if (answer->status < 200 || answer->status > 299) {
      auto value = json::parse(answer->body);
      if (value && value->is_object() && value->contains("error") && (*value)["error"].is_string()) {
        stopped = (*value)["error"].get<std::string>();
      } else {
        stopped = "rating_failed";
      }
    } else {
      sent.insert(pending[i].key);
    }
  }
  if (stopped) util::log("SKILLS", "Bewertung nicht gesendet: " + *stopped);
  // Written after a stopped run too, so that reports accepted before the failure are not sent
  // twice.
  std::vector<std::string> list(sent.begin(), sent.end());
  (void)util::write_atomic(sent_path(), json::write_record(list));
}

}  // namespace velk::skill_ratings
