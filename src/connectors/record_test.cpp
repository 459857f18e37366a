#include "connectors/record.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace velk::connectors {
namespace {

using nlohmann::json;

TEST(ConnectorsRecord, DefaultsAndOneKey) {
  auto empty = connectors_from_text("{}");
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(*empty, Connectors{});
  EXPECT_FALSE(mail_configured(*empty));
  EXPECT_FALSE(calendar_configured(*empty));

  auto on = connectors_from_value(json{{"mail_enabled", true}});
  ASSERT_TRUE(on);
  EXPECT_TRUE(on->mail_enabled);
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
  for (const auto& c : cases) {
    auto r = connectors_from_text(c.text);
    EXPECT_EQ(r.has_value(), c.ok) << c.text << " -> " << (r ? "ok" : r.error());
  }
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
  EXPECT_EQ(three->imap_host, "");

  Connectors c;
  c.mail_enabled = true;
  c.mail_password = "  spaced  ";
  c.imap_host = " imap.example.org ";
  c.imap_port = 993;
  c.smtp_port = 587;
  c.calendar_enabled = true;
  c.ics_url = "webcal://example.org/cal.ics";
  c.github_mcp = true;
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  connectors_to_value(object, c);
  auto text = object.dump();
  EXPECT_TRUE(text.starts_with(R"({"connectors":{"mail_enabled":true,"mail_address":"",)")) << text;
  auto back = connectors_from_text(object["connectors"].dump());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, c);
  auto array_back = connectors_visit_map(json::parse(nlohmann::ordered_json(object["connectors"]).dump()));
  ASSERT_TRUE(array_back);
  EXPECT_EQ(*array_back, c);

  std::string out = "{";
  write_connectors_field(out, Connectors{});
  EXPECT_EQ(out,
            R"({"connectors":{"mail_enabled":false,"mail_address":"","mail_user":"","mail_password":"","imap_host":"",)"
            R"("imap_port":0,"smtp_host":"","smtp_port":0,"calendar_enabled":false,"caldav_url":"","calendar_user":"",)"
            R"("calendar_password":"","ics_url":"","github_mcp":false})");
  std::string after = R"({"a":1)";
  write_connectors_field(after, Connectors{});
  EXPECT_TRUE(after.starts_with(R"({"a":1,"connectors":{)")) << after;
}

TEST(ConnectorsRecord, FieldIndex) {
  EXPECT_EQ(field_index("mail_enabled"), 0u);
  EXPECT_EQ(field_index("smtp_port"), 7u);
  EXPECT_EQ(field_index("github_mcp"), 13u);
  EXPECT_EQ(field_index("Mail_enabled"), 14u);
  EXPECT_EQ(field_index("other"), 14u);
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
  c.mail_address = " ";
  EXPECT_FALSE(mail_configured(c));
  c.mail_user = " user ";
  EXPECT_TRUE(mail_configured(c));
  EXPECT_EQ(mail_login_name(c), "user");
  c.mail_user = "";
  c.mail_address = " a@b.c ";
  EXPECT_EQ(mail_login_name(c), "a@b.c");
  c.mail_password = "";
  EXPECT_FALSE(mail_configured(c));

  Connectors cal;
  cal.calendar_enabled = true;
  cal.ics_url = "https://example.org/a.ics";
  EXPECT_TRUE(calendar_configured(cal));
  EXPECT_FALSE(calendar_writable(cal));
  cal.caldav_url = "https://dav.example.org/cal/";
  EXPECT_TRUE(calendar_writable(cal));
  cal.calendar_enabled = false;
  EXPECT_FALSE(calendar_configured(cal));
}

}  // namespace
}  // namespace velk::connectors
