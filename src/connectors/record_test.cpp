/*
 * Checks the connector record along two reading paths, as a member of the settings text and as a
 * json value, and then the rules that call a connector set up. Two helpers wrap and unwrap the
 * record in the settings text, so the text tests run the same reader and writer as the settings
 * themselves. Key order matters throughout, because the array form assigns values by position.
 */
#include "connectors/record.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "settings/settings.hpp"

namespace velk::connectors {
namespace {

using nlohmann::json;

// The record as the program reads it: the settings record's member "connectors".
std::expected<Connectors, std::string> connectors_from_text(std::string_view text) {
  auto settings = settings::settings_from_json("{\"connectors\":" + std::string(text) + "}");
  if (!settings) return std::unexpected(settings.error());
  return settings->connectors;
}

// The record as the program writes it: the settings record's compact text, from "connectors" on.
std::string connectors_text(const Connectors& record) {
  settings::AppSettings s = settings::default_record();
  s.connectors = record;
  const std::string text = settings::settings_to_json(s);
  const std::size_t at = text.find("\"connectors\":");
  // The key with its quotes and colon is 13 characters long, so the scan starts on the opening
  // brace and raises depth to 1 there. Braces inside string values are counted too, so a record
  // passed in must hold none.
  std::size_t depth = 0, end = at + 13;
  for (; end < text.size(); ++end) {
    if (text[end] == '{') ++depth;
    if (text[end] == '}' && --depth == 0) break;
  }
  // The loop stops on the closing brace itself; the 1 added keeps it in the result.
  return text.substr(at, end + 1 - at);
}

TEST(ConnectorsRecord, DefaultsAndOneKey) {
  auto empty = connectors_from_text("{}");
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(*empty, Connectors{});
  EXPECT_FALSE(mail_configured(*empty));
  EXPECT_FALSE(calendar_configured(*empty));

  auto on = connectors_from_value(json{{"mail_enabled", true}});
  ASSERT_TRUE(on);
  EXPECT_TRUE(on->mail_enabled);
  // The switch alone is not enough: host, password and login are still empty.
  EXPECT_FALSE(mail_configured(*on));
}

TEST(ConnectorsRecord, TypeAndRangeErrors) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {R"({"imap_port":993})", true},
      {R"({"imap_port":70000})", false},
      {R"({"imap_port":-1})", false},
      {R"({"mail_user":null})", false},
      {R"({"mail_enabled":"yes"})", false},
      {R"({"mail_user":"a","mail_user":"b"})", false},
      {R"({"unknown":1,"smtp_port":587})", true},
      {R"([true,"a@b.c","u"])", true},
      {R"("text")", false},
      {R"([false,"","","","",0,"",0,false,"","","","",false,true])", false},
  };
  // Ports must fit 16 bits, so 70000 and -1 are refused. The last array has 15 values for 14
  // members and fails even though each value in its place has a fitting type.
  for (const auto& c : cases) {
    auto r = connectors_from_text(c.text);
    EXPECT_EQ(r.has_value(), c.ok) << c.text << " -> " << (r ? "ok" : r.error());
  }
  // A json value holds one entry per key, so a repeated key can be noticed only while reading
  // text. The error must name the key.
  auto dup = connectors_from_text(R"({"mail_user":"a","mail_user":"b"})");
  ASSERT_FALSE(dup);
  EXPECT_NE(dup.error().find("mail_user"), std::string::npos) << dup.error();
}

TEST(ConnectorsRecord, ArrayFormsAndRoundTrip) {
  auto three = connectors_from_value(json::array({true, "a@b.c", "user"}));
  ASSERT_TRUE(three) << three.error();
  EXPECT_TRUE(three->mail_enabled);
  EXPECT_EQ(three->mail_address, "a@b.c");
  EXPECT_EQ(three->mail_user, "user");
  // Three values fill the first three members; the rest keep their defaults.
  EXPECT_EQ(three->imap_host, "");

  Connectors c;
  c.mail_enabled = true;
  // The spaces must survive the round trip: they may belong to the password, and trimming happens
  // only where a rule reads a field.
  c.mail_password = "  spaced  ";
  c.imap_host = " imap.example.org ";
  c.imap_port = 993;
  c.smtp_port = 587;
  c.calendar_enabled = true;
  c.ics_url = "webcal://example.org/cal.ics";
  c.github_mcp = true;
  const std::string text = connectors_text(c);
  EXPECT_TRUE(text.starts_with(R"("connectors":{"mail_enabled":true,"mail_address":"",)")) << text;
  // Cutting the 13 characters of the key leaves the bare object, which both readers must turn into
  // the same record.
  auto back = connectors_from_text(text.substr(13));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, c);
  auto from_value = connectors_from_value(json::parse(text.substr(13)));
  ASSERT_TRUE(from_value);
  EXPECT_EQ(*from_value, c);

  // Pins the name, order and default of all 14 members. Moving one would change what an existing
  // array means.
  EXPECT_EQ(connectors_text(Connectors{}),
            R"("connectors":{"mail_enabled":false,"mail_address":"","mail_user":"","mail_password":"","imap_host":"",)"
            R"("imap_port":0,"smtp_host":"","smtp_port":0,"calendar_enabled":false,"caldav_url":"","calendar_user":"",)"
            R"("calendar_password":"","ics_url":"","github_mcp":false})");
}

TEST(ConnectorsRecord, SetUpRules) {
  Connectors c;
  c.mail_enabled = true;
  c.imap_host = "  ";
  c.mail_password = "x";
  c.mail_address = "a@b.c";
  EXPECT_FALSE(mail_configured(c));
  c.imap_host = " imap.b.c ";
  EXPECT_TRUE(mail_configured(c));
  // With the address blank and no user set, there is no login name left.
  c.mail_address = " ";
  EXPECT_FALSE(mail_configured(c));
  c.mail_user = " user ";
  EXPECT_TRUE(mail_configured(c));
  EXPECT_EQ(mail_login_name(c), "user");
  // An empty user makes the login fall back to the address, which is trimmed as well.
  c.mail_user = "";
  c.mail_address = " a@b.c ";
  EXPECT_EQ(mail_login_name(c), "a@b.c");
  c.mail_password = "";
  EXPECT_FALSE(mail_configured(c));

  Connectors cal;
  cal.calendar_enabled = true;
  cal.ics_url = "https://example.org/a.ics";
  EXPECT_TRUE(calendar_configured(cal));
  // An iCalendar address is enough for reading, but adding events needs CalDAV.
  EXPECT_FALSE(calendar_writable(cal));
  cal.caldav_url = "https://dav.example.org/cal/";
  EXPECT_TRUE(calendar_writable(cal));
  cal.calendar_enabled = false;
  EXPECT_FALSE(calendar_configured(cal));
}

}  // namespace
}  // namespace velk::connectors
