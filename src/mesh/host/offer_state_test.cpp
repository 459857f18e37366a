/*
 * Checks when this host may offer its models and how it learns the facts behind that decision. The
 * first tests cover the hour window and the ordered reasons that block an offer; the loop test
 * then drives whole passes and follows the status, the leaving of the mesh and the receipt
 * uploads. Settings, probes, links and clocks are lambdas over a test's own variables, so changing
 * a variable changes what the next pass sees. The probe tests at the end read a made-up power
 * supply folder, a scripted GPU tool, the real disk and an Xvfb display.
 */
#include "mesh/host/offer_state.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "mesh/host/probes.hpp"
#include "testkit/child_process.hpp"
#include "util/test_tempdir.hpp"

namespace velk::mesh::host {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Spaces around a number and one leading plus are accepted, so " 9 - 17 " and "+9-+17" both give 9
// and 17. Hours run from 0 to 23, which refuses "24-6" and "9-24", and two equal hours are no
// window at all.
TEST(ParseHours, ReadsTwoDifferentHoursOfTheDay) {
  using Hours = std::optional<std::pair<std::uint32_t, std::uint32_t>>;
  const std::vector<std::pair<std::string, Hours>> cases = {
      {"22-6", std::pair{22u, 6u}}, {" 9 - 17 ", std::pair{9u, 17u}}, {"+9-+17", std::pair{9u, 17u}},
      {"0-23", std::pair{0u, 23u}}, {"8-8", std::nullopt},           {"6-6", std::nullopt},
      {"24-6", std::nullopt},       {"9-24", std::nullopt},          {"-5", std::nullopt},
      {"9", std::nullopt},          {"a-b", std::nullopt},           {"", std::nullopt},
      {"+-5", std::nullopt},        {"9-17-20", std::nullopt},
  };
  // The text is streamed into the message because the loop would otherwise not tell which input
  // failed.
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_hours(text), want) << text;
}

// The first hour belongs to the window and the last does not: 8-18 holds 8 and 17 but not 18. A
// window whose start is the larger number runs through midnight, so 22-6 holds 23 and 5, while 6
// and 21 lie outside.
TEST(WithinHours, WindowsMayWrapPastMidnight) {
  struct Case {
    std::pair<std::uint32_t, std::uint32_t> window;
    int hour;
    bool inside;
  };
  for (const auto& c : std::vector<Case>{{{22, 6}, 23, true}, {{22, 6}, 5, true}, {{22, 6}, 6, false},
                                         {{22, 6}, 21, false}, {{22, 6}, 22, true}, {{8, 18}, 8, true},
                                         {{8, 18}, 17, true}, {{8, 18}, 18, false}, {{8, 18}, 7, false}})
    EXPECT_EQ(within_hours(c.window, c.hour), c.inside) << c.window.first << "-" << c.window.second << " at " << c.hour;
}

// Probes whose readings a test sets, on a clock it sets; the local hour is the clock's UTC hour.
struct FakeProbes {
  // The starting values block nothing: mains power, one hour without input (3,600,000 ms) and 50
  // degrees. A case therefore has to set just the reading it is about. An empty optional stands
  // for a reading that could not be taken.
  std::optional<bool> battery = false;
  std::optional<std::uint64_t> idle = 3'600'000;
  std::optional<std::uint32_t> temperature = 50;
  // Noon on a fixed day keeps the tests independent of the real clock; at() keeps this date and
  // replaces the time.
  std::chrono::system_clock::time_point now = std::chrono::sys_days{std::chrono::year{2026} / 12 / 14} + 12h;
  // Counts the temperature reads, so that a test can prove the probe was not asked.
  int gpu_reads = 0;

  // The lambdas hold this object's address, so it must outlive the returned probes and stay where
  // it is. In return, a field changed later is seen by probes handed out earlier.
  OfferProbes probes() {
    OfferProbes p;
    p.on_battery = [this] { return battery; };
    p.idle_ms = [this] { return idle; };
    p.gpu_temperature = [this] {
      ++gpu_reads;
      return temperature;
    };
    p.now = [this] { return now; };
    p.local_hour = [](std::chrono::system_clock::time_point at) {
      // Flooring to days gives UTC midnight, and the cast drops the minutes: 23:30 becomes hour
      // 23, and 05:59 is still hour 5.
      auto since_midnight = at - std::chrono::floor<std::chrono::days>(at);
      return static_cast<int>(std::chrono::duration_cast<std::chrono::hours>(since_midnight).count());
    };
    return p;
  }
  void at(int hour, int minute) {
    // The time of day is replaced, not advanced, so calls in any order land on the same date.
    now = std::chrono::floor<std::chrono::days>(now) + std::chrono::hours(hour) + std::chrono::minutes(minute);
  }
};

// Everything but the offer switch keeps its default. The cases below lean on those defaults: no
// hour window, mains power and an idle machine required, and a temperature limit of 83.
settings::AppSettings offering_settings() {
  settings::AppSettings s;
  s.mesh_offer = true;
  return s;
}

// The tests run in a fixed order: off, signed out, hours, battery, temperature, idle time. Cases
// that break two conditions at once pin that order, such as battery together with 99 degrees,
// which has to answer "battery".
TEST(BlockedReason, TheFirstTestThatAppliesGivesTheReason) {
  struct Case {
    std::string name;
    // Gets the settings, the signed-in flag and the probes by reference and edits what sets its
    // case apart from the all-well state.
    std::function<void(settings::AppSettings&, bool&, FakeProbes&)> set;
    std::optional<std::string> want;
  };
  // Unknown readings are not treated alike: unknown power or temperature lets the offer through,
  // while unknown idle time blocks it. The limits are sharp too: 83 degrees is hot and 82 is not,
  // and 299 s since the last input is in use while 300 s is idle. An hour text that does not parse
  // counts as no window.
  const std::vector<Case> cases = {
      {"all well", [](auto&, auto&, auto&) {}, std::nullopt},
      {"off wins over signed out", [](auto& s, auto& in, auto&) { s.mesh_offer = false; in = false; }, "off"},
      {"signed out", [](auto&, auto& in, auto&) { in = false; }, "signed_out"},
      {"22-6 at 23:30", [](auto& s, auto&, auto& p) { s.mesh_hours = "22-6"; p.at(23, 30); }, std::nullopt},
      {"22-6 at 05:59", [](auto& s, auto&, auto& p) { s.mesh_hours = "22-6"; p.at(5, 59); }, std::nullopt},
      {"22-6 at 06:00", [](auto& s, auto&, auto& p) { s.mesh_hours = "22-6"; p.at(6, 0); }, "hours"},
      {"22-6 at 21:59", [](auto& s, auto&, auto& p) { s.mesh_hours = "22-6"; p.at(21, 59); }, "hours"},
      {"8-18 at 17:59", [](auto& s, auto&, auto& p) { s.mesh_hours = "8-18"; p.at(17, 59); }, std::nullopt},
      {"8-18 at 18:00", [](auto& s, auto&, auto& p) { s.mesh_hours = "8-18"; p.at(18, 0); }, "hours"},
      {"abc is no window", [](auto& s, auto&, auto& p) { s.mesh_hours = "abc"; p.at(3, 0); }, std::nullopt},
      {"hours before battery", [](auto& s, auto&, auto& p) { s.mesh_hours = "8-18"; p.at(3, 0); p.battery = true; }, "hours"},
      {"on battery", [](auto&, auto&, auto& p) { p.battery = true; }, "battery"},
      {"battery allowed", [](auto& s, auto&, auto& p) { s.mesh_ac_only = false; p.battery = true; }, std::nullopt},
      {"power unknown", [](auto&, auto&, auto& p) { p.battery = std::nullopt; }, std::nullopt},
      {"battery before hot", [](auto&, auto&, auto& p) { p.battery = true; p.temperature = 99; }, "battery"},
      {"at the limit is hot", [](auto&, auto&, auto& p) { p.temperature = 83; }, "hot"},
      {"below the limit", [](auto&, auto&, auto& p) { p.temperature = 82; }, std::nullopt},
      {"no temperature", [](auto&, auto&, auto& p) { p.temperature = std::nullopt; }, std::nullopt},
      {"limit off", [](auto& s, auto&, auto& p) { s.mesh_max_temp = 0; p.temperature = 99; }, std::nullopt},
      {"hot before in use", [](auto&, auto&, auto& p) { p.temperature = 90; p.idle = 0; }, "hot"},
      {"idle unknown", [](auto&, auto&, auto& p) { p.idle = std::nullopt; }, "idle_unknown"},
      {"input 299 s ago", [](auto&, auto&, auto& p) { p.idle = 299'000; }, "in_use"},
      {"input 300 s ago", [](auto&, auto&, auto& p) { p.idle = 300'000; }, std::nullopt},
      {"busy but allowed", [](auto& s, auto&, auto& p) { s.mesh_idle_only = false; p.idle = std::nullopt; }, std::nullopt},
  };
  for (const auto& c : cases) {
    // Settings, flag and probes are built anew for each case, so that no change carries over to
    // the next.
    auto s = offering_settings();
    bool signed_in = true;
    FakeProbes probes;
    c.set(s, signed_in, probes);
    EXPECT_EQ(blocked_reason(s, signed_in, probes.probes()), c.want) << c.name;
  }
  // The GPU tool is not asked while the limit is off or an earlier test blocks.
  FakeProbes probes;
  auto s = offering_settings();
  s.mesh_max_temp = 0;
  blocked_reason(s, true, probes.probes());
  // Here the limit is on again, but the battery test comes before the temperature test and ends
  // the call. The counter covers both calls, so one read in either would show.
  probes.battery = true;
  blocked_reason(offering_settings(), true, probes.probes());
  EXPECT_EQ(probes.gpu_reads, 0);
}

// The loop over passes: the state moves with the settings and probes, the mesh is left once.
TEST(OfferLoop, MovesThroughTheStatesAndLeavesTheMeshOnce) {
  FakeProbes fake;
  settings::AppSettings s = offering_settings();
  s.mesh_offer = false;
  s.mesh_hours = "8-18";
  bool signed_in = true;
  // Starting at 10 hours leaves room for the loop to set its last refresh one hour back and still
  // be above zero.
  std::chrono::steady_clock::time_point steady{std::chrono::hours(10)};
  const auto start = steady;
  std::vector<std::chrono::steady_clock::time_point> refresh_seen;
  AnnounceOutcome outcome{AnnounceOutcome::Kind::offered, "", ""};
  int leaves = 0, uploads = 0;
  std::size_t idle_chats = 0;
  std::vector<OfferStatus> published;
  auto preparation = std::make_shared<Preparation>();

  // The links refer to the locals above. The loop is declared after them and so is destroyed
  // before them.
  OfferLoopLinks links;
  links.settings = [&] { return s; };
  links.signed_in = [&] { return signed_in; };
  links.announce = [&](const settings::AppSettings&, std::chrono::steady_clock::time_point& last) {
    // The value is stored before it is overwritten, so the first entry is the loop's own starting
    // value. Writing the current time back through the reference tells the loop that the offer was
    // refreshed.
    refresh_seen.push_back(last);
    last = steady;
    return outcome;
  };
  links.leave = [&] { ++leaves; };
  links.publish = [&](const OfferStatus& st) { published.push_back(st); };
  links.upload_receipts = [&] { ++uploads; };
  // The exchange hands the count over and resets it, so one batch of idle chats is reported by a
  // single sweep.
  links.sweep_chats = [&] { return std::exchange(idle_chats, 0); };
  links.sweep_reservations = [] {};
  OfferLoop loop(links, fake.probes(), preparation, [&] { return steady; });

  struct Step {
    std::string name;
    std::function<void()> change;
    OfferStatus want;
    bool in_mesh;
    int leaves;
  };
  // The steps build on each other and must stay in this order: each change is applied to whatever
  // the earlier steps left behind. The leave count goes up just where the host drops out of the
  // mesh: battery after offering makes it 1, a second pass on battery keeps it at 1, and the next
  // drop makes it 2.
  const std::vector<Step> steps = {
      {"switched off", [] {}, {false, "off", ""}, false, 0},
      {"outside the hours", [&] { s.mesh_offer = true; fake.at(7, 0); }, {false, "hours", ""}, false, 0},
      {"on battery", [&] { fake.at(9, 0); fake.battery = true; }, {false, "battery", ""}, false, 0},
      {"in use", [&] { fake.battery = false; fake.idle = 10'000; }, {false, "in_use", ""}, false, 0},
      {"offering", [&] { fake.idle = 600'000; }, {true, "", ""}, true, 0},
      {"on battery again", [&] { fake.battery = true; }, {false, "battery", ""}, false, 1},
      {"still on battery", [] {}, {false, "battery", ""}, false, 1},
      {"offering again", [&] { fake.battery = false; }, {true, "", ""}, true, 1},
      {"nothing while preparing",
       [&] {
         // An announce with nothing to offer reads as "preparing" with the model's name while a
         // preparation is open. Once the next step clears the record, the same outcome reads as
         // "no_models".
         outcome = {AnnounceOutcome::Kind::nothing, "", ""};
         preparation->begin("hf.co/o/m:Q4");
       },
       {false, "preparing", "hf.co/o/m:Q4"}, false, 2},
      {"nothing at all", [&] { preparation->clear(); }, {false, "no_models", ""}, false, 2},
      {"announce failed", [&] { outcome = {AnnounceOutcome::Kind::failed, "no_ollama", "refused"}; },
       {false, "no_ollama", "refused"}, false, 2},
      {"signed out", [&] { signed_in = false; }, {false, "signed_out", ""}, false, 2},
  };
  for (const auto& step : steps) {
    step.change();
    // Twelve steps of 10 s bring the clock to 120 s after the start, still short of the 300 s
    // after which receipts go up.
    steady += 10s;
    loop.pass();
    EXPECT_EQ(loop.status(), step.want) << step.name;
    EXPECT_EQ(published.back(), step.want) << step.name;
    EXPECT_EQ(loop.in_mesh(), step.in_mesh) << step.name;
    EXPECT_EQ(leaves, step.leaves) << step.name;
  }
  ASSERT_FALSE(refresh_seen.empty());
  EXPECT_EQ(refresh_seen.front(), start - 1h) << "the first announce refreshes the offer";
  // begin() in the preparing step cleared the stop flag, so that pass or a later one has set it
  // again.
  EXPECT_TRUE(preparation->stop_requested()) << "a blocked pass stops a running preparation";

  // Receipts go up on the first pass more than 300 s after the start, and at once after idle chats.
  EXPECT_EQ(uploads, 0);
  // The host is still signed out from the last step, so the upload does not wait for an open
  // offer.
  steady = start + 301s;
  loop.pass();
  EXPECT_EQ(uploads, 1);
  steady += 10s;
  loop.pass();
  EXPECT_EQ(uploads, 1);
  // The last upload was 10 s ago, so the interval alone would not bring another; the two idle
  // chats do.
  idle_chats = 2;
  loop.pass();
  EXPECT_EQ(uploads, 2);
}

// A supply that is online, mains or USB, means no battery use even if a battery reports
// discharging. Without one, a discharging battery answers true and a charging one false. An
// existing folder with no supplies counts as mains power.
TEST(Probes, PowerSuppliesTellBatteryFromMains) {
  struct Supply {
    std::string name, type, key, value;
  };
  struct Case {
    std::string name;
    std::vector<Supply> supplies;
    std::optional<bool> want;
  };
  const std::vector<Case> cases = {
      {"desktop", {{"AC", "Mains", "online", "1"}}, false},
      {"no supplies at all", {}, false},
      {"notebook on mains", {{"AC", "Mains", "online", "1"}, {"BAT0", "Battery", "status", "Discharging"}}, false},
      {"notebook on battery", {{"AC", "Mains", "online", "0"}, {"BAT0", "Battery", "status", "Discharging"}}, true},
      {"battery without a mains entry", {{"BAT0", "Battery", "status", "Discharging"}}, true},
      {"charging", {{"AC", "Mains", "online", "0"}, {"BAT0", "Battery", "status", "Charging"}}, false},
      {"USB power", {{"ucsi", "USB", "online", "1"}, {"BAT1", "Battery", "status", "Discharging"}}, false},
  };
  for (const auto& c : cases) {
    // A new folder for each case keeps the supplies of one case out of the next.
    util::testing::TempDir tmp;
    for (const auto& supply : c.supplies) {
      fs::create_directories(tmp.path() / supply.name);
      // The values end in a newline, which the reader has to cope with when it compares them.
      std::ofstream(tmp.path() / supply.name / "type") << supply.type << "\n";
      std::ofstream(tmp.path() / supply.name / supply.key) << supply.value << "\n";
    }
    EXPECT_EQ(on_battery(tmp.path()), c.want) << c.name;
  }
  // A folder that cannot be read gives no answer, unlike the empty folder above, which gives
  // false.
  EXPECT_EQ(on_battery("/nonexistent/power_supply"), std::nullopt);
}

TEST(Probes, GpuTemperatureTakesTheHottestAndIsMeasuredAtMostEveryTenSeconds) {
  // The highest readable line wins. Lines that are no plain number are passed over, so "-5"
  // followed by 40 gives 40, and 99999999999 does not fit 32 bits and gives no value.
  const std::vector<std::pair<std::string, std::optional<std::uint32_t>>> outputs = {
      {"70\n83\n", 83}, {" 65 \r\n", 65}, {"+71\n", 71}, {"[N/A]\n", std::nullopt}, {"", std::nullopt},
      {"-5\n40\n", 40}, {"99999999999\n", std::nullopt}};
  for (const auto& [text, want] : outputs) EXPECT_EQ(parse_gpu_temperatures(text), want) << text;

  int runs = 0;
  std::optional<std::string> output = "70\n";
  std::vector<std::string> args;
  std::chrono::milliseconds limit{};
  std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
  GpuTemperature gpu(
      [&](const std::string& program, const std::vector<std::string>& a, std::chrono::milliseconds l) {
        ++runs;
        EXPECT_EQ(program, "nvidia-smi");
        args = a;
        limit = l;
        return output;
      },
      [&] { return now; });
  EXPECT_EQ(gpu.read(), 70u);
  EXPECT_EQ(args, (std::vector<std::string>{"--query-gpu=temperature.gpu", "--format=csv,noheader,nounits"}));
  EXPECT_EQ(limit, std::chrono::seconds(5));
  output = std::nullopt;
  // The tool would fail from here on, yet at 9 s the stored 70 is still answered and the run count
  // stays at 1.
  now += 9s;
  EXPECT_EQ(gpu.read(), 70u);
  EXPECT_EQ(runs, 1);
  // The tenth second ends the life of the stored value, so this read runs the tool again.
  now += 1s;
  EXPECT_EQ(gpu.read(), std::nullopt) << "a tool that fails leaves the temperature unknown";
  now += 5s;
  EXPECT_EQ(gpu.read(), std::nullopt) << "the missing value is cached too";
  EXPECT_EQ(runs, 2);
}

TEST(Probes, FreeDiskWalksUpToAnExistingFolder) {
  util::testing::TempDir tmp;
  auto here = free_disk_bytes(tmp.path());
  ASSERT_TRUE(here);
  EXPECT_GT(*here, 0u);
  // Neither folder exists, so the call has to climb two levels to reach the temporary folder.
  auto below = free_disk_bytes(tmp.path() / "not" / "there");
  ASSERT_TRUE(below);
  // Both measure the same file system; other writers may change it a little in between.
  EXPECT_LT(std::max(*here, *below) - std::min(*here, *below), 1ull << 30);
  // An empty path has no parent to climb to.
  EXPECT_FALSE(free_disk_bytes(""));
}

// Restores an environment variable at the end of a scope.
class EnvScope {
 public:
  // The old value is copied before the change, because the pointer from getenv may stop being
  // valid once setenv runs. A null value removes the variable for the scope.
  EnvScope(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value, 1); else ::unsetenv(name);
  }
  // A variable that was not set before is removed again and not left as an empty string.
  ~EnvScope() {
    if (old_) ::setenv(name_, old_->c_str(), 1); else ::unsetenv(name_);
  }

 private:
  // Just the pointer is kept, so the name must outlive the scope, as a string literal does.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(Probes, IdleTimeComesFromTheXServer) {
  {
    EnvScope none("DISPLAY", nullptr);
    EXPECT_EQ(idle_ms(), std::nullopt);
  }
  {
    // A display name that no server answers to must give no value, the same as having no display
    // at all.
    EnvScope dead("DISPLAY", ":4097");
    EXPECT_EQ(idle_ms(), std::nullopt);
  }
  // A display of our own (Xvfb, installed by the set-up) answers with its idle time. Xvfb picks a
  // free display number itself and writes it to its standard output, so tests running side by
  // side never share one.
  util::testing::TempDir tmp;
  const auto log = tmp.path() / "xvfb.log";
  // Descriptor 1 is the child's standard output, which goes into the log file, so the display
  // number can be read from there.
  testkit::Child x({"Xvfb", "-displayfd", "1", "-screen", "0", "640x480x24", "-nolisten", "tcp"}, log);
  ASSERT_TRUE(x.started()) << "Xvfb is required (installed by the set-up)";
  std::string display;
  testkit::wait_for(
      [&] {
        std::ifstream in(log);
        // A line counts as the display number if it holds nothing but digits; other messages in
        // the log are skipped. The file is opened afresh on each poll to see what has been added.
        for (std::string line; std::getline(in, line);)
          if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) display = ":" + line;
        // Ends the wait early if Xvfb has exited, so that a failed start does not use up the 30 s.
        return !display.empty() || !x.running();
      },
      30s);
  ASSERT_FALSE(display.empty()) << "no Xvfb display came up";
  // Declared after the child, so DISPLAY is restored before the server goes away.
  EnvScope ours("DISPLAY", display.c_str());
  auto idle = idle_ms();
  ASSERT_TRUE(idle.has_value());
  EXPECT_LT(*idle, 3'600'000u) << "a display that just started was not idle for an hour";
}

}  // namespace
}  // namespace velk::mesh::host
