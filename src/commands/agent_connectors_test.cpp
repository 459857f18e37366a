#include "commands/agent_connectors.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stop_token>
#include <thread>

#include "agent/dispatcher.hpp"
#include "util/test_tempdir.hpp"

namespace velk::commands {
namespace {

namespace fs = std::filesystem;

vault::Vault test_vault(const fs::path& root) {
  vault::OpenOptions o;
  o.data_dir = root / "data";
  o.protection.key_dir = root / "keys";
  o.protection.user_id = "1000";
  o.protection.machine_id = "m";
  return vault::Vault::open(o);
}

// A loopback port with nothing listening on it.
std::uint16_t closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

TEST(AgentConnectorTools, TheDispatcherHandsMailAndCalendarCallsToTheConnectors) {
  util::testing::TempDir tmp;
  agent::TaskContext ctx;
  // Without the binding the tools say they are missing; with it the connectors answer.
  auto missing = agent::run_tool("calendar_list", "", ctx);
  EXPECT_FALSE(missing.ok);
  EXPECT_NE(missing.text.find("not available"), std::string::npos) << missing.text;

  ctx.connectors = connector_tools(test_vault(tmp.path()));
  auto mail = agent::run_tool("mail_list", "", ctx);
  EXPECT_FALSE(mail.ok);
  EXPECT_EQ(mail.text, "E-mail is not connected. The user can set it up under Settings → Connectors.");
  auto calendar = agent::run_tool("calendar_list", "", ctx);
  EXPECT_FALSE(calendar.ok);
  EXPECT_EQ(calendar.text, "The calendar is not connected. The user can set it up under Settings → Connectors.");
}

// A mailbox (and calendar) configured in the task's settings, at a loopback port.
void configure_account(agent::TaskContext& ctx, std::uint16_t port) {
  auto& c = ctx.task_settings.connectors;
  c.mail_enabled = true;
  c.mail_address = "me@example.org";
  c.mail_password = "secret";
  c.imap_host = "127.0.0.1";
  c.imap_port = port;
  c.calendar_enabled = true;
  c.caldav_url = "http://127.0.0.1:" + std::to_string(port) + "/cal/";
  c.calendar_user = "me";
  c.calendar_password = "secret";
}

TEST(AgentConnectorTools, AConfiguredMailboxIsReallyAskedWithTheTasksSettings) {
  util::testing::TempDir tmp;
  agent::TaskContext ctx;
  ctx.connectors = connector_tools(test_vault(tmp.path()));
  configure_account(ctx, closed_port());
  auto mail = agent::run_tool("mail_list", "", ctx);
  EXPECT_FALSE(mail.ok);
  // The IMAP client's own failure, not a refusal before any connection was tried.
  EXPECT_EQ(mail.text.find("not connected"), std::string::npos) << mail.text;
  EXPECT_EQ(mail.text.find("not available"), std::string::npos) << mail.text;
  EXPECT_FALSE(mail.text.empty());
  EXPECT_EQ(mail.text.find("secret"), std::string::npos) << "the password must not reach the model";
}

// A loopback server that takes connections and never says a word.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~SilentServer() { ::close(fd_); }
  std::uint16_t port = 0;

 private:
  int fd_ = -1;  // connections wait in the backlog, unanswered
};

TEST(AgentConnectorTools, MailAndCalendarCallsEndWhenTheTaskIsStopped) {
  util::testing::TempDir tmp;
  SilentServer silent;
  for (std::string tool : {"mail_list", "calendar_list"}) {
    agent::TaskContext ctx;
    ctx.connectors = connector_tools(test_vault(tmp.path()));
    configure_account(ctx, silent.port);
    std::stop_source stop;
    ctx.stop = stop.get_token();
    std::thread stopper([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      stop.request_stop();
    });
    const auto start = std::chrono::steady_clock::now();
    auto out = agent::run_tool(tool, "", ctx);
    stopper.join();
    EXPECT_FALSE(out.ok) << tool;
    // The server would keep it waiting for the full 30 s of a TLS handshake or a response head.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15)) << tool << ": " << out.text;
  }
}

}  // namespace
}  // namespace velk::commands
