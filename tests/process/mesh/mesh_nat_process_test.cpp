// Two running programs on the compute mesh, each behind a NAT of its own, with the stub cloud on
// the "internet" between them: the buyer's turn reaches the host directly once both NATs are
// punched open through the cloud's relay, and through the relay itself when the host's NAT lets
// no datagram of the buyer in. The test builds the networks itself (network namespaces, veth
// pairs, a bridge, iptables masquerading inside the NAT namespaces); nothing of it touches this
// machine's own network, and nothing leaves the machine. The namespaces are held by processes of
// the test (unshare), not named under /run/netns: nothing else on the machine can take them away.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/rand.h>
#include <sched.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>
#include <thread>

#include "process/netns.hpp"
#include "process/program_harness.hpp"
#include "testkit/cloud_stub.hpp"
#include "testkit/ollama_server_stub.hpp"
#include "testkit/skip.hpp"

namespace velk::app {
namespace {

using namespace velk::app::testing::preamble;

const std::string kModel = "llama3";
const std::string kDigest(64, 'c');

std::string random_tag() {
  unsigned char bytes[2];
  RAND_bytes(bytes, 2);
  char text[5];
  std::snprintf(text, sizeof text, "%02x%02x", bytes[0], bytes[1]);
  return text;
}

using testing::in_netns;

json last_line(int prompt, int eval) {
  return {{"message", {{"role", "assistant"}, {"content", ""}}},
          {"done", true},
          {"prompt_eval_count", prompt},
          {"eval_count", eval}};
}
json line(const std::string& text) { return {{"message", {{"role", "assistant"}, {"content", text}}}, {"done", false}}; }

class MeshNatProcess : public testing::ProgramFixture {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) VELK_SKIP_OR_FAIL() << "root, for network namespaces and iptables";
    for (const char* program : {"ip", "iptables", "socat", "sysctl", "unshare", "nsenter"})
      if (std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) != 0)
        VELK_SKIP_OR_FAIL() << program;
    ASSERT_NO_FATAL_FAILURE(make_home("velk-mesh-nat", true));
    tag_ = random_tag();
    subnet_ = std::stoi(tag_.substr(0, 2), nullptr, 16);
    made_ = true;  // whatever part of the networks gets made is taken down again
    ASSERT_NO_FATAL_FAILURE(build_networks());

    // The stub cloud and the stub local model server live on the internet's side.
    in_netns(inet_, [&] {
      cloud_ = std::make_unique<testkit::CloudLinkStub>();
      ollama_ = std::make_unique<testkit::OllamaServerStub>();
      cloud_->serve_mesh_relay(public_ip(1));
    });
    cloud_->serve_account();
    cloud_->serve_mesh();
    cloud_->serve_mesh_host(json::array({{{"id", kModel}, {"digest", "sha256:" + kDigest}, {"context", 4096}}}));
    cloud_->with_mesh([&](auto& a) {
      a.relay = "ws://127.0.0.1:" + std::to_string(cloud_->port()) + "/api/mesh/relay";
      a.prices = {{"prices",
                   {{"body",
                     {{"rate", 1'000'000},
                      {"models", {{{"id", kModel}, {"price_in", 1'000'000}, {"price_out", 2'000'000}, {"providers", 1}, {"free", 1}}}}}}}},
                  {"models", {{{"id", kModel}, {"name", "Llama behind a NAT"}, {"strength", 6}, {"context", 4096}}}},
                  {"verified", {{kModel, 1}}}};
    });
    ollama_->set_models({testkit::OllamaServerStub::tags_model(kModel)});
    ollama_->on("POST", "/api/show", [](const testkit::RecordedRequest&) {
      return testkit::json_reply({{"modelfile", "FROM /blobs/sha256-" + kDigest}});
    });
    // The cloud's and the model server's loopback ports, forwarded: on the internet's side from
    // its public address, and in each program's network from its own loopback (the program
    // talks plain http to its cloud only on loopback).
    forward(inet_, public_ip(1), cloud_->port(), "127.0.0.1");
    forward(inet_, public_ip(1), ollama_->port(), "127.0.0.1");
    for (const auto& ns : {host_ns_, buyer_ns_}) forward(ns, "127.0.0.1", cloud_->port(), public_ip(1));
    forward(host_ns_, "127.0.0.1", ollama_->port(), public_ip(1));
    for (const auto& ns : {host_ns_, buyer_ns_})
      ASSERT_TRUE(testing::wait_until([&] {
        return in_netns(ns, [&] {
          httplib::Client c("127.0.0.1", cloud_->port());
          return static_cast<bool>(c.Get("/none"));
        });
      }, 30s)) << "the cloud cannot be reached from " << ns;

    const auto opener = home_ / "bin" / "xdg-open";
    std::ofstream(opener) << "#!/bin/sh\nexit 0\n";
    std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
    env_.push_back("VELK_CLOUD_URL=http://127.0.0.1:" + std::to_string(cloud_->port()));
    // The cloud link keeps its real waits: here every request to the cloud goes through two
    // forwarders across network namespaces, and on a busy machine that outlasts a hundredth of
    // them (a login timed out after 0.6 s).
  }

  void TearDown() override {
    // The programs and forwarders end first, then the processes that hold the networks (a
    // network namespace goes with its last process, and its veth ends with it); the home last.
    for (pid_t pid : started_) {
      if (std::find(holders_.begin(), holders_.end(), pid) != holders_.end()) continue;
      if (::waitpid(pid, nullptr, WNOHANG) == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    }
    cloud_.reset();
    ollama_.reset();
    for (pid_t pid : holders_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (made_)  // a veth pair still here (a set-up that stopped halfway) goes with either end
      for (const char* side : {"a", "b"})
        for (const char* end : {"w", "l"}) (void)run({"ip", "link", "del", "vmn" + tag_ + side + end});
    ProgramFixture::TearDown();
  }

  // A new network namespace held by a process of its own; its path under /proc. Held by a process
  // rather than named under /run/netns, where another suite on the machine could take it away.
  std::string new_netns() {
    const pid_t pid = spawn({"unshare", "--net", "--", "sleep", "infinity"}, env_, home_ / "net.txt");
    if (pid <= 0) return {};
    holders_.push_back(pid);
    const std::string path = "/proc/" + std::to_string(pid) + "/ns/net";
    // Its own namespace once unshare has made it and started sleep in it.
    testing::wait_until([&] {
      char mine[64] = {}, theirs[64] = {};
      return ::readlink("/proc/self/ns/net", mine, sizeof mine - 1) > 0 &&
             ::readlink(path.c_str(), theirs, sizeof theirs - 1) > 0 && std::string(mine) != theirs &&
             read("/proc/" + std::to_string(pid) + "/comm").starts_with("sleep");
    });
    return path;
  }
  static std::string pid_of(const std::string& ns) { return ns.substr(6, ns.find("/ns/") - 6); }
  std::vector<std::string> in(const std::string& ns, std::vector<std::string> args) {
    args.insert(args.begin(), {"nsenter", "--net=" + ns, "--"});
    return args;
  }

  std::string public_ip(int host) const { return "198.18." + std::to_string(subnet_) + "." + std::to_string(host); }

  int run(std::vector<std::string> args) {
    const pid_t pid = spawn(std::move(args), env_, home_ / "net.txt");
    return pid > 0 ? testing::wait_exit(pid, 30s) : -1;
  }
  void must(std::vector<std::string> args) {
    std::string text;
    for (const auto& a : args) text += a + " ";
    ASSERT_EQ(run(std::move(args)), 0) << text << "\n" << read(home_ / "net.txt");
  }

  // The internet: a bridge in a namespace of its own. Each side: a NAT namespace with a wan port
  // on the bridge and a lan link to the program's namespace, masquerading what leaves by wan.
  void build_networks() {
    for (auto* ns : {&inet_, &nat_a_, &host_ns_, &nat_b_, &buyer_ns_}) {
      *ns = new_netns();
      ASSERT_FALSE(ns->empty());
      ASSERT_NO_FATAL_FAILURE(must(in(*ns, {"ip", "link", "set", "lo", "up"})));
    }
    const std::string br = "vmn" + tag_ + "br";
    ASSERT_NO_FATAL_FAILURE(must(in(inet_, {"ip", "link", "add", br, "type", "bridge"})));
    ASSERT_NO_FATAL_FAILURE(must(in(inet_, {"ip", "addr", "add", public_ip(1) + "/24", "dev", br})));
    ASSERT_NO_FATAL_FAILURE(must(in(inet_, {"ip", "link", "set", br, "up"})));
    struct Side {
      std::string nat, inside, letter;
      int public_host, lan;
    };
    for (const Side& side : {Side{nat_a_, host_ns_, "a", 2, 1}, Side{nat_b_, buyer_ns_, "b", 3, 2}}) {
      const std::string wan = "vmn" + tag_ + side.letter + "w", wan_br = "vmn" + tag_ + side.letter + "x";
      const std::string lan = "vmn" + tag_ + side.letter + "l", lan_in = "vmn" + tag_ + side.letter + "i";
      const std::string net = "10." + std::to_string(side.lan) + ".0.";
      ASSERT_NO_FATAL_FAILURE(must({"ip", "link", "add", wan, "type", "veth", "peer", "name", wan_br}));
      ASSERT_NO_FATAL_FAILURE(must({"ip", "link", "set", wan, "netns", pid_of(side.nat)}));
      ASSERT_NO_FATAL_FAILURE(must({"ip", "link", "set", wan_br, "netns", pid_of(inet_)}));
      ASSERT_NO_FATAL_FAILURE(must(in(inet_, {"ip", "link", "set", wan_br, "master", br})));
      ASSERT_NO_FATAL_FAILURE(must(in(inet_, {"ip", "link", "set", wan_br, "up"})));
      ASSERT_NO_FATAL_FAILURE(must(in(side.nat, {"ip", "addr", "add", public_ip(side.public_host) + "/24", "dev", wan})));
      ASSERT_NO_FATAL_FAILURE(must(in(side.nat, {"ip", "link", "set", wan, "up"})));
      ASSERT_NO_FATAL_FAILURE(must({"ip", "link", "add", lan, "type", "veth", "peer", "name", lan_in}));
      ASSERT_NO_FATAL_FAILURE(must({"ip", "link", "set", lan, "netns", pid_of(side.nat)}));
      ASSERT_NO_FATAL_FAILURE(must({"ip", "link", "set", lan_in, "netns", pid_of(side.inside)}));
      ASSERT_NO_FATAL_FAILURE(must(in(side.nat, {"ip", "addr", "add", net + "1/24", "dev", lan})));
      ASSERT_NO_FATAL_FAILURE(must(in(side.nat, {"ip", "link", "set", lan, "up"})));
      ASSERT_NO_FATAL_FAILURE(must(in(side.inside, {"ip", "addr", "add", net + "2/24", "dev", lan_in})));
      ASSERT_NO_FATAL_FAILURE(must(in(side.inside, {"ip", "link", "set", lan_in, "up"})));
      ASSERT_NO_FATAL_FAILURE(must(in(side.inside, {"ip", "route", "add", "default", "via", net + "1"})));
      ASSERT_NO_FATAL_FAILURE(must(in(side.nat, {"sysctl", "-q", "-w", "net.ipv4.ip_forward=1"})));
      ASSERT_NO_FATAL_FAILURE(
          must(in(side.nat, {"iptables", "-t", "nat", "-A", "POSTROUTING", "-o", wan, "-j", "MASQUERADE"})));
      // As home routers do: nothing unasked from the internet reaches the router itself (which also
      // keeps such a datagram from leaving a connection entry behind that would clash with a
      // mapping made later).
      ASSERT_NO_FATAL_FAILURE(
          must(in(side.nat, {"iptables", "-A", "INPUT", "-i", wan, "-m", "conntrack", "--ctstate", "NEW", "-j", "DROP"})));
      wan_of_[side.nat] = wan;
    }
  }

  // A TCP forwarder in `ns` from listen_ip:port to to_ip:port.
  void forward(const std::string& ns, const std::string& listen_ip, int port, const std::string& to_ip) {
    const std::string p = std::to_string(port);
    spawn(in(ns, {"socat", "TCP-LISTEN:" + p + ",bind=" + listen_ip + ",fork,reuseaddr", "TCP:" + to_ip + ":" + p}),
          env_, home_ / ("socat-" + pid_of(ns) + ".txt"));
  }

  // A program with a home of its own, started in `ns`.
  std::optional<Page> launch(const std::string& name, const std::string& ns) {
    const auto home = home_ / name;
    std::filesystem::create_directories(home / "run");
    std::filesystem::permissions(home / "run", std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
    auto env = env_;
    env.push_back("HOME=" + home.string());
    env.push_back("XDG_RUNTIME_DIR=" + (home / "run").string());
    env.push_back("XDG_CONFIG_HOME=" + (home / "config").string());
    env.push_back("XDG_DATA_HOME=" + (home / "data").string());
    const auto out = home / "stdout.txt";
    if (spawn(in(ns, {VELK_BINARY, "--headless"}), env, out) <= 0) return std::nullopt;
    std::optional<Page> page;
    // Generous: a program starting on a busy machine inside a namespace of its own.
    testing::wait_until([&] { return (page = testing::find_page_address(read(out), 0)).has_value(); }, 180s);
    return page;
  }
  json call(const std::string& ns, const Page& page, const std::string& command, const json& args = json::object()) {
    return in_netns(ns, [&] { return testing::invoke(page, command, args); });
  }
  bool log_in(const std::string& ns, const Page& page) {
    if (call(ns, page, "cloud_login") != cloud_->base_url() + "/verify") return false;
    return testing::wait_until([&] { return call(ns, page, "cloud_status")["logged_in"] == true; });
  }
  std::string log_of(const std::string& name) const { return read(home_ / name / ".velk" / "logs" / "velk.log"); }

  // One agent turn of the buyer in `chat`; its final state.
  json turn(const Page& buyer, const std::string& chat) {
    json started = call(buyer_ns_, buyer, "start_agent_task",
                        {{"prompt", "Say something"}, {"chat", chat}, {"history", json::array()}});
    EXPECT_TRUE(started.is_null()) << started.dump();
    json state;
    testing::wait_until(
        [&] {
          state = call(buyer_ns_, buyer, "get_agent_state");
          return state["status"] == "completed" || state["status"] == "failed" || state["status"] == "cancelled";
        },
        120s, 100ms);
    return state;
  }

  std::size_t relayed(const std::string& a, const std::string& b) const {
    const auto stats = cloud_->relay_stats();
    std::size_t n = 0;
    for (const auto& [pair, count] : stats.packets)
      if ((pair.first == a && pair.second == b) || (pair.first == b && pair.second == a)) n += count;
    return n;
  }

  std::string tag_;
  int subnet_ = 0;
  std::string inet_, nat_a_, host_ns_, nat_b_, buyer_ns_;
  std::map<std::string, std::string> wan_of_;
  std::vector<pid_t> holders_;
  bool made_ = false;
  std::unique_ptr<testkit::CloudLinkStub> cloud_;
  std::unique_ptr<testkit::OllamaServerStub> ollama_;
};

TEST_F(MeshNatProcess, TheBuyerReachesAHostBehindANatDirectlyAfterPunchingAndThroughTheRelayOtherwise) {
  // The host, behind NAT A: sharing on, the stub local model server behind it.
  auto host = launch("host", host_ns_);
  ASSERT_TRUE(host);
  ASSERT_TRUE(log_in(host_ns_, *host));
  call(host_ns_, *host, "set_settings",
       {{"patch",
         {{"mesh_offer", true}, {"mesh_idle_only", false}, {"mesh_ac_only", false},
          {"ollama_base_url", "http://127.0.0.1:" + std::to_string(ollama_->port())}}}});
  // Its announce names its public address (the one NAT A gives it, learned from the cloud's
  // reflector) and its relay.
  json announced;
  ASSERT_TRUE(testing::wait_until(
      [&] {
        auto all = cloud_->requests_to("/api/mesh/announce");
        for (const auto& r : all) {
          const json body = r.json();
          for (const auto& a : body["addrs"])
            if (a.get<std::string>().starts_with(public_ip(2) + ":")) announced = body;
        }
        return !announced.is_null();
      },
      90s))
      << log_of("host");
  const std::string host_id = announced["endpoint"];
  EXPECT_EQ(announced["relay"], cloud_->mesh().relay);
  cloud_->with_mesh([&](auto& a) {
    a.providers[kModel] = {{{"endpoint", host_id},
                            {"relay", announced["relay"]},
                            {"addrs", announced["addrs"]},
                            {"free", 1},
                            {"tps", 40},
                            {"rating", 5},
                            {"verified", true}}};
  });

  // The buyer, behind NAT B.
  auto buyer = launch("buyer", buyer_ns_);
  ASSERT_TRUE(buyer);
  ASSERT_TRUE(log_in(buyer_ns_, *buyer));
  call(buyer_ns_, *buyer, "set_settings",
       {{"patch", {{"mesh_use", true}, {"native_tools", false}, {"notifications", false}, {"announce_secs", 0},
                   {"next_suggestions", false}}}});
  std::string buyer_id;
  buyer_id = call(buyer_ns_, *buyer, "mesh_status").value("id", "");
  ASSERT_FALSE(buyer_id.empty());
  ASSERT_TRUE(testing::wait_until([&] {
    return call(buyer_ns_, *buyer, "chat_models").dump().find("3:mesh:" + kModel) != std::string::npos;
  })) << log_of("buyer");
  call(buyer_ns_, *buyer, "set_chat_choice", {{"model", "3:mesh:" + kModel}, {"effort", "medium"}});

  // Punched: the host was asked through the relay to open its NAT, and the turn went directly.
  ollama_->push_chat(testkit::OllamaStub::ndjson_reply(
      {line("Thought: done\nFinal Answer: "), line("Straight through."), last_line(30, 5)}));
  json state = turn(*buyer, "c-direct");
  ASSERT_EQ(state["status"], "completed") << state.dump() << log_of("buyer") << log_of("host");
  EXPECT_EQ(state["answer"], "Straight through.");
  bool punched = false;
  for (const auto& p : cloud_->relay_stats().punches) punched = punched || (p["from"] == buyer_id && p["to"] == host_id);
  EXPECT_TRUE(punched);
  EXPECT_NE(log_of("buyer").find("erreicht: direkt " + public_ip(2) + ":"), std::string::npos)
      << log_of("buyer") << "\n---- host\n" << log_of("host") << "\n---- punches\n"
      << json(cloud_->relay_stats().punches).dump();
  EXPECT_EQ(relayed(buyer_id, host_id), 0u) << "the direct turn went through the relay";

  // Punching blocked: NAT A lets no datagram of NAT B's in. A new chat reaches the host through
  // the relay, and its turn is served all the same.
  ASSERT_NO_FATAL_FAILURE(
      must(in(nat_a_, {"iptables", "-I", "FORWARD", "-i", wan_of_[nat_a_], "-s", public_ip(3), "-p", "udp", "-j", "DROP"})));
  ollama_->push_chat(testkit::OllamaStub::ndjson_reply(
      {line("Thought: done\nFinal Answer: "), line("Through the relay."), last_line(30, 5)}));
  state = turn(*buyer, "c-relayed");
  ASSERT_EQ(state["status"], "completed") << state.dump() << log_of("buyer") << log_of("host");
  EXPECT_EQ(state["answer"], "Through the relay.");
  EXPECT_NE(log_of("buyer").find("erreicht: über das Relais"), std::string::npos) << log_of("buyer");
  EXPECT_GT(relayed(buyer_id, host_id), 0u);
  // Both receipts were countersigned and uploaded by the buyer.
  EXPECT_TRUE(testing::wait_until([&] {
    std::size_t receipts = 0;
    for (const auto& r : cloud_->requests_to("/api/mesh/receipts"))
      if (r.json().value("role", "") == "buyer") receipts += r.json()["receipts"].size();
    return receipts >= 2;
  }));
}

}  // namespace
}  // namespace velk::app
