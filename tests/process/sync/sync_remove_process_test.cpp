// Removals and kills in the sandbox home between two running programs and the stub cloud, on the
// tests' Debian root: a file another device deleted goes here only as this device's run saw it,
// whatever its user saves meanwhile; a run killed while it puts files in place leaves nothing of
// its own behind for the next run, which makes each conflict copy once; a write landing while a
// run puts files in place is a copy the run names.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "process/sync/sync_program_fixture.hpp"
#include "testkit/cloud_stub.hpp"
#include "testkit/root_cache.hpp"

namespace velk::app {
namespace {

using namespace velk::app::testing::preamble;
using testing::Gate;

// Setting up a device's sandbox from the root cache and a run that starts it: minutes under load.
constexpr auto kSandboxSteps = std::chrono::minutes(20);

// Names that enter or leave a folder, as the kernel queues them: none is missed between two looks.
class FolderWatch {
 public:
  FolderWatch(const fs::path& folder, std::uint32_t mask) : fd_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
    if (fd_ >= 0) ::inotify_add_watch(fd_, folder.c_str(), mask);
  }
  ~FolderWatch() {
    if (fd_ >= 0) ::close(fd_);
  }
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;
  // Waits for an event whose name `wanted` accepts, until `limit` or until `stop` says so.
  bool wait(const std::function<bool(std::string_view)>& wanted, std::chrono::milliseconds limit,
            const std::function<bool()>& stop = {}) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    alignas(inotify_event) char buffer[16384];
    while (fd_ >= 0 && std::chrono::steady_clock::now() < deadline) {
      struct pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0) {
        const auto n = ::read(fd_, buffer, sizeof buffer);
        for (ssize_t at = 0; at < n;) {
          const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
          if (e->len > 0 && wanted(e->name)) return true;
          at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        }
      }
      if (stop && stop()) return false;
    }
    return false;
  }

 private:
  int fd_;
};

// A file the sync makes for itself: a part file, a version set aside or its note.
bool sync_file(std::string_view name) { return name.starts_with(".velk-was-") || name.ends_with(".velk-part"); }

class SyncRemove : public testing::SyncDevices {
 protected:
  int time_percent() const override { return 10; }
  void SetUp() override {
    ASSERT_TRUE(fs::exists("/tmp/velk-root.done") || fs::exists(testkit::root_cache_dir()))
        << "the tests' Debian root is built once per machine first";
    SyncDevices::SetUp();
    env_.insert(env_.end(), {"VELK_ENDPOINT_SANDBOX_IMAGES=http://127.0.0.1:9",
                             "VELK_SANDBOX_ROOT_CACHE=" + testkit::root_cache_dir().string(),
                             std::string("VELK_SANDBOX_ROOT_PRELOAD=") + testkit::kPreloadedPackage});
  }
  void TearDown() override {
    stub_.run_before_sync({});
    SyncDevices::TearDown();
  }

  // A device with home sync on the Debian root; once its run after connecting is over, its timed
  // runs are off (a sync-now run still syncs the home).
  std::optional<Device> home_device(const std::string& name, pid_t* pid = nullptr) {
    auto d = start_device(name, pid, true, [](const Page& page) {
      int status = 0;
      const json set_up = testing::invoke_long(page, "provision_sandbox", status, kSandboxSteps);
      EXPECT_EQ(status, 200) << set_up.dump();
    });
    if (!d) return d;
    const bool settled = wait_until([&] {
      const auto status = invoke(d->page, "cloud_status");
      return status["leader"] == true && status["syncing"] == false;
    }, kSandboxSteps);
    if (!settled) return std::nullopt;
    if (invoke(d->page, "cloud_configure", {{"enabled", false}, {"syncHome", true}})["sync_home"] != true) return std::nullopt;
    if (!wait_until([&] { return invoke(d->page, "cloud_status")["syncing"] == false; }, kSandboxSteps)) return std::nullopt;
    return d;
  }
  static fs::path home_of(const Device& d) { return d.home / ".velk" / "sandbox" / "home" / "velk"; }
  // Writes a file of a sandbox home as its user does: owned by the home's owner (the sandbox
  // user's id on this computer), folders made on the way included.
  static void home_write(const fs::path& home, const fs::path& rel, const std::string& text) {
    struct stat owner{};
    ASSERT_EQ(::stat(home.c_str(), &owner), 0);
    fs::path at = home;
    for (const auto& part : rel.parent_path()) {
      at /= part;
      if (fs::exists(at)) continue;
      fs::create_directory(at);
      ASSERT_EQ(::chown(at.c_str(), owner.st_uid, owner.st_gid), 0);
    }
    write_file(home / rel, text);
    ASSERT_EQ(::chown((home / rel).c_str(), owner.st_uid, owner.st_gid), 0);
  }
  std::future<std::string> sync_later(const Device& d) {
    return std::async(std::launch::async, [d] { return sync(d); });
  }
  // The texts of the home's files in the cloud under `prefix`.
  std::multiset<std::string> cloud_texts(const std::string& prefix) {
    std::multiset<std::string> out;
    auto store = stub_.sync_store();
    for (const auto& [path, f] : store.roots["home"])
      if (path.starts_with(prefix)) out.insert(f.bytes);
    return out;
  }
  // The texts of the files under a folder a user sees (hidden names apart: a text stranded under
  // one is as good as lost), and the sync's own files left there.
  static std::multiset<std::string> shown_texts(const fs::path& folder, std::vector<std::string>* own = nullptr) {
    std::multiset<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, fs::directory_options::skip_permission_denied, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (own && sync_file(name)) own->push_back(it->path().string());
      if (it->is_regular_file() && !name.starts_with(".")) out.insert(read(it->path()));
    }
    return out;
  }
  bool uploading_home(const testkit::RecordedRequest& r) const {
    return r.method == "POST" && r.path == "/api/sync/upload" && r.param("root") == "home";
  }
};

// Another device deletes 40 files, and B's user saves each of them (through the editor's open
// file) the moment B's run starts removing them; then another 100, saved at random moments around
// the removal, half through open files, half as editors save (a new file renamed over the old).
// Every edit is in B's home and in the cloud afterwards: a user's edit beats another device's
// deletion.
TEST_F(SyncRemove, EditsSavedWhileARunRemovesFilesAreKeptAndSent) {
  auto a = home_device("a");
  ASSERT_TRUE(a);
  auto b = home_device("b");
  ASSERT_TRUE(b);
  const fs::path home_a = home_of(*a), home_b = home_of(*b);
  struct Round {
    std::string folder;
    int files;
    bool at_once;  // every save as the removal starts; else at random moments around it
  };
  const std::vector<Round> rounds = {{"r40", 40, true}, {"r100", 100, false}};
  auto name = [](int i) { return "n" + std::to_string(1000 + i) + ".md"; };
  for (const auto& r : rounds)
    for (int i = 0; i < r.files; ++i) home_write(home_a, fs::path("notes") / r.folder / name(i), "synced " + std::to_string(i));
  ASSERT_EQ(sync(*a), "");
  ASSERT_EQ(sync(*b), "");
  for (const auto& r : rounds)
    for (int i = 0; i < r.files; ++i) ASSERT_TRUE(fs::exists(home_b / "notes" / r.folder / name(i))) << r.folder << " " << i;

  std::mt19937 random(40100);
  for (const auto& r : rounds) {
    fs::remove_all(home_a / "notes" / r.folder);
    ASSERT_EQ(sync(*a), "");
    ASSERT_TRUE(cloud_texts("notes/" + r.folder + "/").empty());

    const fs::path folder = home_b / "notes" / r.folder;
    std::vector<std::string> edits;
    std::vector<int> open_files;
    for (int i = 0; i < r.files; ++i) {
      edits.push_back("edit " + r.folder + " " + std::to_string(i) + ", saved on B during its run");
      open_files.push_back(::open((folder / name(i)).c_str(), O_WRONLY | O_CLOEXEC));
      ASSERT_GE(open_files.back(), 0);
    }
    std::vector<int> order(r.files);
    for (int i = 0; i < r.files; ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), random);
    std::vector<int> pause_us(r.files);
    for (auto& p : pause_us) p = r.at_once ? 0 : static_cast<int>(random() % 5000);
    // B's run sends nothing before every edit is made, so all of them fall inside the run.
    Gate sent;
    stub_.run_before_sync([&](const testkit::RecordedRequest& q) {
      if (uploading_home(q)) sent.wait();
    });
    FolderWatch watch(folder, IN_DELETE | IN_MOVED_FROM);
    auto run = sync_later(*b);
    std::atomic<bool> started{false};
    std::thread user([&] {
      started = watch.wait([](std::string_view) { return true; }, kSandboxSteps);
      for (std::size_t k = 0; k < order.size(); ++k) {
        const int i = order[k];
        std::this_thread::sleep_for(std::chrono::microseconds(pause_us[k]));
        if (r.at_once || i % 2 == 0) {
          ::ftruncate(open_files[i], 0);
          ::pwrite(open_files[i], edits[i].data(), edits[i].size(), 0);
        } else {
          const std::string temp = ".save-" + std::to_string(i);
          home_write(folder, temp, edits[i]);
          fs::rename(folder / temp, folder / name(i));
        }
      }
      sent.open();
    });
    const std::string ran = run.get();
    user.join();
    stub_.run_before_sync({});
    for (int fd : open_files) ::close(fd);
    ASSERT_TRUE(started) << "B's run removed nothing";
    ASSERT_EQ(ran, "");
    // How the run kept them: at its look after the grace, or at its last look (named as late).
    const json state = root_state(*b, "home");
    int kept = 0;
    for (const auto& k : state.value("skipped", json::array()))
      kept += k.value("reason", "") == "changed here during the run: kept and sent, not deleted";
    RecordProperty(r.folder + "_kept_at_the_removal", kept);
    RecordProperty(r.folder + "_kept_at_the_last_look", static_cast<int>(state.value("lateWrites", json::array()).size()));
    // B's next run sends what its last look kept back.
    ASSERT_EQ(sync(*b), "");

    std::vector<std::string> own;
    const auto here = shown_texts(folder, &own);
    const auto there = cloud_texts("notes/" + r.folder + "/");
    int lost_here = 0, lost_there = 0;
    std::string missing;
    for (const auto& e : edits) {
      lost_here += !here.contains(e);
      lost_there += !there.contains(e);
      if (!here.contains(e) || !there.contains(e)) missing += "  " + e + "\n";
    }
    RecordProperty(r.folder + "_lost_here", lost_here);
    RecordProperty(r.folder + "_lost_in_cloud", lost_there);
    EXPECT_EQ(lost_here, 0) << "of " << r.files << " edits, not in B's home:\n" << missing;
    EXPECT_EQ(lost_there, 0) << "of " << r.files << " edits, not in the cloud:\n" << missing;
    EXPECT_TRUE(own.empty()) << "left behind: " << json(own).dump();
  }
}

// B's run is killed (kill -9) while it puts A's versions of 48 files in place, after it wrote the
// conflict copies of 8 files changed on both devices. The next run leaves none of the sync's own
// files anywhere in the home, and each conflict has one copy.
TEST_F(SyncRemove, AKillWhileTheHomeIsPlacedLeavesNothingBehindAndOneCopyPerConflict) {
  pid_t pid_b = -1;
  auto a = home_device("a");
  ASSERT_TRUE(a);
  auto b = home_device("b", &pid_b);
  ASSERT_TRUE(b);
  const fs::path home_a = home_of(*a), home_b = home_of(*b);
  constexpr int kFiles = 48, kConflicts = 8;
  auto file = [](int i) { return "f" + std::to_string(100 + i) + ".md"; };
  auto both = [](int i) { return "c" + std::to_string(10 + i) + ".md"; };
  for (int i = 0; i < kFiles; ++i) home_write(home_a, fs::path("notes") / file(i), "first " + std::to_string(i));
  for (int i = 0; i < kConflicts; ++i) home_write(home_a, fs::path("notes") / both(i), "first c" + std::to_string(i));
  ASSERT_EQ(sync(*a), "");
  ASSERT_EQ(sync(*b), "");
  ASSERT_TRUE(fs::exists(home_b / "notes" / file(kFiles - 1)));
  for (int i = 0; i < kFiles; ++i) home_write(home_a, fs::path("notes") / file(i), "A's second " + std::to_string(i));
  for (int i = 0; i < kConflicts; ++i) home_write(home_a, fs::path("notes") / both(i), "A's c" + std::to_string(i));
  ASSERT_EQ(sync(*a), "");
  for (int i = 0; i < kConflicts; ++i) home_write(home_b, fs::path("notes") / both(i), "B's c" + std::to_string(i));

  // Killed at the first version the placement sets aside in the folder, or at the latest when the
  // run would send.
  Gate send;
  std::atomic<bool> sending{false};
  stub_.run_before_sync([&](const testkit::RecordedRequest& q) {
    if (!uploading_home(q)) return;
    sending = true;
    send.wait();
  });
  FolderWatch watch(home_b / "notes", IN_CREATE | IN_MOVED_TO);
  auto run = sync_later(*b);
  const bool placing = watch.wait(sync_file, kSandboxSteps, [&] { return sending.load(); });
  ASSERT_TRUE(placing || sending) << "B's run neither placed nor sent";
  ASSERT_EQ(::kill(pid_b, SIGKILL), 0);
  ::waitpid(pid_b, nullptr, 0);
  send.open();
  run.wait();
  stub_.run_before_sync({});
  std::vector<std::string> debris;
  shown_texts(home_b, &debris);
  RecordProperty("killed_while_placing", placing ? 1 : 0);
  RecordProperty("left_by_the_kill", static_cast<int>(debris.size()));

  auto again = launch_in(b->home, &pid_b);
  ASSERT_TRUE(again);
  const Device b2{b->home, *again};
  ASSERT_TRUE(wait_until([&] { return invoke(b2.page, "cloud_status")["logged_in"] == true; }));
  ASSERT_EQ(sync(b2), "");

  std::vector<std::string> left;
  shown_texts(home_b, &left);
  EXPECT_TRUE(left.empty()) << "the sync's own files left: " << json(left).dump();
  std::map<std::string, int> copies;
  for (const auto& e : fs::directory_iterator(home_b / "notes")) {
    const std::string n = e.path().filename().string();
    if (const auto at = n.find(" (Cloud"); at != std::string::npos) ++copies[n.substr(0, at)];
  }
  for (int i = 0; i < kConflicts; ++i) {
    const std::string stem = both(i).substr(0, both(i).size() - 3);
    EXPECT_EQ(copies[stem], 1) << both(i);
    EXPECT_EQ(read(home_b / "notes" / both(i)), "B's c" + std::to_string(i));
    EXPECT_EQ(read(home_b / "notes" / (stem + " (Cloud).md")), "A's c" + std::to_string(i));
  }
  for (int i = 0; i < kFiles; ++i) EXPECT_EQ(read(home_b / "notes" / file(i)), "A's second " + std::to_string(i)) << file(i);
}

// B's programs hold 8 notes open while B's run puts A's new versions in place, and write through
// them once the run has set every old version aside: each write becomes one copy beside the
// cloud's version ("(Local)" when it landed after its file was compared). Every copy made is the
// run's own: in the state's conflict count and list the panel shows, and in the log.
TEST_F(SyncRemove, WritesLandingWhileTheHomeIsPlacedAreEachNamedAsTheRunsCopies) {
  auto a = home_device("a");
  ASSERT_TRUE(a);
  auto b = home_device("b");
  ASSERT_TRUE(b);
  const fs::path home_a = home_of(*a), home_b = home_of(*b);
  constexpr int kFiles = 8;
  auto name = [](int i) { return "w" + std::to_string(i) + ".md"; };
  for (int i = 0; i < kFiles; ++i) home_write(home_a, fs::path("notes") / "w" / name(i), "first " + std::to_string(i));
  ASSERT_EQ(sync(*a), "");
  ASSERT_EQ(sync(*b), "");
  const fs::path folder = home_b / "notes" / "w";
  ASSERT_TRUE(fs::exists(folder / name(kFiles - 1)));
  for (int i = 0; i < kFiles; ++i) home_write(home_a, fs::path("notes") / "w" / name(i), "A's " + std::to_string(i));
  ASSERT_EQ(sync(*a), "");

  std::vector<int> open_files;
  for (int i = 0; i < kFiles; ++i) {
    open_files.push_back(::open((folder / name(i)).c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_GE(open_files.back(), 0);
  }
  auto swapped_out = [](std::string_view n) {
    return n.starts_with(".velk-") && n.ends_with(".velk-part") && !n.ends_with(".note.velk-part");
  };
  FolderWatch watch(folder, IN_MOVED_TO);
  auto run = sync_later(*b);
  int swapped = 0;
  watch.wait([&](std::string_view n) { return swapped_out(n) && ++swapped == kFiles; }, kSandboxSteps,
             [&] { return run.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
  auto late = [](int i) { return "B's write during the placement " + std::to_string(i); };
  for (int i = 0; i < kFiles; ++i) {
    const std::string text = late(i);
    ::ftruncate(open_files[i], 0);
    EXPECT_EQ(::pwrite(open_files[i], text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
    ::close(open_files[i]);
  }
  ASSERT_EQ(run.get(), "");
  ASSERT_EQ(swapped, kFiles) << "B's run set aside " << swapped << " of " << kFiles << " notes";

  std::set<std::string> made;
  int local = 0;
  for (const auto& e : fs::directory_iterator(folder)) {
    const std::string n = e.path().filename().string();
    const bool is_local = n.find(" (Local") != std::string::npos;
    local += is_local;
    if (is_local || n.find(" (Cloud") != std::string::npos) made.insert("notes/w/" + n);
  }
  RecordProperty("local_copies", local);
  RecordProperty("copies", static_cast<int>(made.size()));
  // Nothing written is lost: each write is at its path or in the copy beside the cloud's version.
  const auto texts = shown_texts(folder);
  for (int i = 0; i < kFiles; ++i) {
    EXPECT_TRUE(texts.contains(late(i))) << late(i);
    EXPECT_TRUE(texts.contains("A's " + std::to_string(i))) << "A's " << i;
  }
  EXPECT_EQ(made.size(), static_cast<std::size_t>(kFiles));
  const json state = root_state(*b, "home");
  std::set<std::string> listed;
  int listed_local = 0;
  for (const auto& c : state.value("conflictCopies", json::array())) {
    listed.insert(c.value("path", ""));
    // Each copy is named for whose version it holds: a "(Local)" one holds B's write.
    EXPECT_EQ(c.value("side", ""), c.value("path", "").find(" (Local") != std::string::npos ? "local" : "cloud") << c;
    listed_local += c.value("side", "") == "local";
  }
  EXPECT_EQ(listed_local, local);
  EXPECT_EQ(listed, made) << state.dump();
  EXPECT_EQ(state.value("conflicts", -1), static_cast<int>(made.size())) << state.dump();
  const std::string log = read(b->home / ".velk" / "logs" / "velk.log");
  for (const auto& copy : made)
    EXPECT_NE(log.find("[VELK][SYNC] home: Konfliktkopie " + copy + " angelegt"), std::string::npos) << copy;
}

}  // namespace
}  // namespace velk::app
