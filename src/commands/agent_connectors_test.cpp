#include "commands/agent_connectors.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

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

TEST(AgentConnectorTools, AConfiguredMailboxIsReallyAskedWithTheTasksSettings) {
  util::testing::TempDir tmp;
  agent::TaskContext ctx;
  ctx.connectors = connector_tools(test_vault(tmp.path()));
  auto& c = ctx.task_settings.connectors;
  c.mail_enabled = true;
  c.mail_address = "me@example.org";
  c.mail_password = "secret";
  c.imap_host = "127.0.0.1";
  c.imap_port = closed_port();
  auto mail = agent::run_tool("mail_list", "", ctx);
  EXPECT_FALSE(mail.ok);
  // The IMAP client's own failure, not a refusal before any connection was tried.
  EXPECT_EQ(mail.text.find("not connected"), std::string::npos) << mail.text;
  EXPECT_EQ(mail.text.find("not available"), std::string::npos) << mail.text;
  EXPECT_FALSE(mail.text.empty());
  EXPECT_EQ(mail.text.find("secret"), std::string::npos) << "the password must not reach the model";
}

}  // namespace
}  // namespace velk::commands
