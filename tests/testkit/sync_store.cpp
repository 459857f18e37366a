// The stub cloud's file sync: a store per root behind the sync service's routes.
#include <archive.h>
#include <archive_entry.h>

#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>

#include "shared/digest.hpp"
#include "testkit/cloud_stub.hpp"

namespace velk::testkit {

// Two locks with separate duties: mutex guards the store and hook_mutex guards the hook. The hook
// is copied out under its own lock and called with neither held, so a hook may call with_sync or
// run_before_sync without locking a mutex twice.
struct CloudLinkStub::SyncShared {
  std::mutex mutex;
  SyncStore store;
  std::mutex hook_mutex;
  std::function<void(const RecordedRequest&)> before;  // run_before_sync's hook
};

// The state is made on first use, and that check takes no lock, so the first call has to finish
// before other threads come here. Callers get a shared_ptr of their own that keeps the state alive
// while they use it.
std::shared_ptr<CloudLinkStub::SyncShared> CloudLinkStub::sync_shared() {
  if (!sync_) sync_ = std::make_shared<SyncShared>();
  return sync_;
}

namespace {

// A status of 0 means "not refused" and tells the route to go on. Busy comes before stale, and
// each refusal uses up one count: with busy 2 and stale 1, two requests get "busy", the third gets
// "stale_epoch", and the fourth depends on its epoch header alone.
Reply refusal(CloudLinkStub::SyncStore& store, const RecordedRequest& r) {
  if (store.busy > 0) {
    --store.busy;
    return json_reply({{"error", "busy"}}, 409);
  }
  const auto sent = r.header("x-velk-epoch");
  // The epoch is compared as text, so for epoch 7 the header "7" passes while "07" or no header is
  // refused. A store epoch of 0 turns this comparison off.
  if (store.stale > 0 || (store.epoch != 0 && sent != std::to_string(store.epoch))) {
    if (store.stale > 0) --store.stale;
    return json_reply({{"error", "stale_epoch"}}, 409);
  }
  Reply none;
  none.status = 0;
  return none;
}

// The regular files of an uploaded tar, or none when it cannot be read.
std::optional<std::vector<std::pair<std::string, CloudLinkStub::SyncFile>>> read_tar(const std::string& bytes) {
  std::vector<std::pair<std::string, CloudLinkStub::SyncFile>> files;
  std::unique_ptr<archive, decltype(&archive_read_free)> a(archive_read_new(), archive_read_free);
  archive_read_support_format_tar(a.get());
  archive_read_support_format_gnutar(a.get());
  if (archive_read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) return std::nullopt;
  archive_entry* e = nullptr;
  while (true) {
    const int r = archive_read_next_header(a.get(), &e);
    if (r == ARCHIVE_EOF) return files;
    // A warning still leaves an entry that can be read, so only results worse than ARCHIVE_WARN
    // reject the tar. Folders and links are then skipped, because a stored path already names its
    // folders.
    if (r < ARCHIVE_WARN) return std::nullopt;
    if (archive_entry_filetype(e) != AE_IFREG) continue;
    CloudLinkStub::SyncFile f;
    f.mtime = archive_entry_mtime(e);
    // Only the owner's execute bit counts: 0755 gives true, 0644 gives false. The download route
    // turns the flag back into these two modes.
    f.exec = (archive_entry_perm(e) & 0100) != 0;
    char buffer[65536];
    for (la_ssize_t n; (n = archive_read_data(a.get(), buffer, sizeof buffer)) != 0;) {
      if (n < 0) return std::nullopt;
      f.bytes.append(buffer, static_cast<std::size_t>(n));
    }
    files.emplace_back(archive_entry_pathname(e), std::move(f));
  }
}

// An HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT") of this computer's clock plus `ahead` seconds.
std::string http_date(std::int64_t ahead) {
  static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t at = std::time(nullptr) + ahead;
  std::tm t{};
  ::gmtime_r(&at, &t);
  char out[40];
  std::snprintf(out, sizeof out, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[t.tm_wday], t.tm_mday, months[t.tm_mon],
                t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
  return out;
}

// Missing, non-numeric and too large values all become UINT64_MAX instead of an error. The part
// routes build on that: without "len" a read runs to the end of the file, and without "offset" a
// read is empty and a write is refused.
std::uint64_t number(const RecordedRequest& r, std::string_view name) {
  try {
    return std::stoull(r.param(name));
  } catch (...) {
    return UINT64_MAX;
  }
}

}  // namespace

std::string gnu_tar(const std::vector<TarEntry>& entries) {
  std::string out;
  archive* a = archive_write_new();
  archive_write_set_format_gnutar(a);
  // The callback appends to `out` through the pointer given here, so `out` must stay in place
  // until the archive is closed. Returning n reports the whole block as taken.
  archive_write_open(
      a, &out, nullptr,
      [](archive*, void* data, const void* buffer, size_t n) -> la_ssize_t {
        static_cast<std::string*>(data)->append(static_cast<const char*>(buffer), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  for (const auto& entry : entries) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, entry.name.c_str());
    archive_entry_set_filetype(e, entry.type);
    archive_entry_set_perm(e, entry.mode);
    const bool regular = entry.type == AE_IFREG;
    if (entry.type == AE_IFLNK) archive_entry_set_symlink(e, entry.body.c_str());
    // The header's size says how many body bytes follow it. A symlink's body is its target and
    // travels in the header, so anything but a regular file must say 0.
    archive_entry_set_size(e, regular ? static_cast<la_int64_t>(entry.body.size()) : 0);
    archive_entry_set_mtime(e, entry.mtime, 0);
    archive_write_header(a, e);
    if (regular) archive_write_data(a, entry.body.data(), entry.body.size());
    archive_entry_free(e);
  }
  // Closing writes the end of the archive into `out`, so it has to come before the return.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// The change runs while the store's lock is held, and that lock is not recursive: it must not call
// with_sync, sync_store or switch_account.
void CloudLinkStub::with_sync(const std::function<void(SyncStore&)>& change) {
  auto s = sync_shared();
  std::lock_guard lock(s->mutex);
  change(s->store);
}

void CloudLinkStub::switch_account(const std::string& email, const std::string& token) {
  with_account([&](Account& a) {
    a.email = email;
    a.token = token;
    a.me["email"] = email;
  });
  // Only the roots and the profile belong to an account; epoch, counters and unfinished uploads
  // stay as they are. Going from a to b parks a's files under "a" and takes b's out, or starts
  // empty when b is new; going back to a restores them.
  with_sync([&](SyncStore& s) {
    if (s.owner == email) return;
    s.parked[s.owner] = std::move(s.roots);
    s.parked_profiles[s.owner] = std::move(s.profile);
    s.roots = std::move(s.parked[email]);
    s.profile = std::move(s.parked_profiles[email]);
    s.parked.erase(email);
    s.parked_profiles.erase(email);
    s.owner = email;
  });
}

void CloudLinkStub::run_before_sync(std::function<void(const RecordedRequest&)> hook) {
  auto s = sync_shared();
  std::lock_guard lock(s->hook_mutex);
  s->before = std::move(hook);
}

// Returns a copy taken under the lock, so later requests do not alter it and edits to it do not
// reach the stub.
CloudLinkStub::SyncStore CloudLinkStub::sync_store() {
  auto s = sync_shared();
  std::lock_guard lock(s->mutex);
  return s->store;
}

void CloudLinkStub::serve_sync() {
  auto s = sync_shared();
  // Every route: the token, then the epoch, then the store under its lock.
  auto route = [this, s](std::string method, std::string path, std::function<Reply(SyncStore&, const RecordedRequest&)> fn) {
    on(std::move(method), std::move(path), [this, s, fn](const RecordedRequest& r) {
      // A request with a bad token ends here: it does not run the hook, use up a busy or stale
      // count, or get the date header.
      if (!authorized(r)) return json_reply({{"error", "unauthorized"}}, 401);
      std::function<void(const RecordedRequest&)> before;
      {
        std::lock_guard hook_lock(s->hook_mutex);
        before = s->before;
      }
      // Running the hook before taking the store's lock lets it change the store through
      // with_sync, and this same request then sees the change.
      if (before) before(r);
      std::lock_guard lock(s->mutex);
      // The refusal check and the route's work share one lock, so the epoch cannot change between
      // them. Refusals get the shifted date below as well.
      auto reply = refusal(s->store, r);
      if (reply.status == 0) reply = fn(s->store, r);
      reply.headers.emplace_back("date", http_date(s->store.clock_ahead));
      return reply;
    });
  };
  route("GET", "/api/sync/manifest", [](SyncStore& store, const RecordedRequest& r) {
    nlohmann::json files = nlohmann::json::object();
    // Indexing creates a root that was not there, so an unknown root lists no files rather than
    // failing.
    for (const auto& [path, f] : store.roots[r.param("root")]) {
      files[path] = {{"size", f.bytes.size()}, {"mtime", f.mtime}};
      if (store.list_digests) files[path]["sha256"] = shared::sha256_hex(f.bytes);
    }
    return json_reply({{"files", files}, {"held", store.held[r.param("root")]}});
  });
  route("POST", "/api/sync/download", [](SyncStore& store, const RecordedRequest& r) {
    const auto body = r.json();
    if (!body.is_object() || !body.contains("paths") || !body["paths"].is_array()) return json_reply({{"error", "bad request"}}, 400);
    std::vector<std::pair<std::string, const SyncFile*>> files;
    auto& root = store.roots[r.param("root")];
    // Paths that are not strings or not stored are left out without an error, so the tar may hold
    // fewer files than were asked for. The pointers stay valid because the store's lock is held
    // until the reply is built.
    for (const auto& p : body["paths"])
      if (auto it = p.is_string() ? root.find(p.get<std::string>()) : root.end(); it != root.end())
        files.emplace_back(it->first, &it->second);
    Reply reply;
    reply.content_type = "application/x-tar";
    std::vector<TarEntry> entries;
    for (const auto& [path, f] : files) {
      entries.push_back({path, AE_IFREG, f->bytes, f->exec ? 0755u : 0644u, f->mtime});
      // Counts file contents only, not tar headers or padding: a 10-byte file adds 10.
      store.served += f->bytes.size();
    }
    reply.chunks = {gnu_tar(entries)};
    return reply;
  });
  route("POST", "/api/sync/upload", [](SyncStore& store, const RecordedRequest& r) {
    if (r.header("content-type") != "application/x-tar") return json_reply({{"error", "expected a tar"}}, 400);
    auto files = read_tar(r.body);
    if (!files) return json_reply({{"error", "bad tar"}}, 400);
    // The whole tar was read before this point, so a broken one changes nothing. Files already in
    // the root stay unless the tar names them; if it names a path twice, the later one wins.
    for (auto& [path, f] : *files) store.roots[r.param("root")][path] = std::move(f);
    return json_reply({{"ok", true}, {"files", files->size()}});
  });
  route("POST", "/api/sync/delete", [](SyncStore& store, const RecordedRequest& r) {
    const auto body = r.json();
    if (!body.is_object() || !body.contains("paths") || !body["paths"].is_array()) return json_reply({{"error", "bad request"}}, 400);
    for (const auto& p : body["paths"])
      if (p.is_string()) store.roots[r.param("root")].erase(p.get<std::string>());
    return json_reply({{"ok", true}});
  });
  route("GET", "/api/sync/part", [](SyncStore& store, const RecordedRequest& r) {
    auto& root = store.roots[r.param("root")];
    const auto it = root.find(r.param("path"));
    if (it == root.end()) return json_reply({{"error", "not found"}}, 404);
    const auto offset = number(r, "offset"), len = number(r, "len");
    Reply reply;
    reply.content_type = "application/octet-stream";
    reply.headers = {{"x-velk-exec", it->second.exec ? "1" : "0"}};
    // substr throws when the offset lies beyond the end, hence the check first. For a 10-byte
    // file, offset 8 with len 4 gives 2 bytes, and offset 10 gives an empty piece.
    reply.chunks = {offset >= it->second.bytes.size() ? std::string() : it->second.bytes.substr(offset, len)};
    store.served += reply.chunks.front().size();
    return reply;
  });
  route("POST", "/api/sync/part", [](SyncStore& store, const RecordedRequest& r) {
    const auto key = std::pair{r.param("root"), r.param("path")};
    const auto offset = number(r, "offset"), total = number(r, "total");
    auto& buffer = store.incoming[key];
    if (offset == 0) buffer.clear();
    // Pieces must arrive in order and without gaps. With total 10, 6 bytes at offset 0 and then 4
    // at offset 6 complete the file; a piece at offset 5 in between is refused. Offset 0 starts
    // over. Since the offset equals the buffer's size once the first test passes, the sum cannot
    // wrap.
    if (offset != buffer.size() || offset + r.body.size() > total) return json_reply({{"error", "bad offset"}}, 400);
    buffer += r.body;
    if (buffer.size() == total) {
      // The bytes must be moved out before the erase, which destroys the string that `buffer`
      // refers to. Until this point the root still holds the file's old contents, if any.
      SyncFile f{std::move(buffer), static_cast<std::int64_t>(number(r, "mtime")), r.param("exec") == "true"};
      store.incoming.erase(key);
      store.roots[key.first][key.second] = std::move(f);
    }
    return json_reply({{"ok", true}});
  });
  route("PUT", "/api/sync/profile", [](SyncStore& store, const RecordedRequest& r) {
    store.profile = r.json();
    return json_reply({{"ok", true}});
  });
}

}  // namespace velk::testkit
