/*
 * Follows one refusal line from the scan to the finished sentence in six languages, then checks
 * the wording when no call is known. The language is a global setting that the sentences depend
 * on, so it is set before each text is built.
 */
#include "helpers/bus_refusal.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "i18n/i18n.hpp"

namespace velk::helpers {
namespace {

TEST(BusRefusal, TheAnswerIsSaidInTheUsersLanguageWithTheRefusedCall) {
  const auto refusal = bus_refusal(
      "dbus: org.freedesktop.DBus.Error.AccessDenied: Rejected send message, interface=\"org.freedesktop.portal."
      "OpenURI\" member=\"OpenFile\" error name=\"(unset)\"\n");
  ASSERT_TRUE(refusal);
  // Interface and member are joined with a dot; the later `error name` field plays no part.
  ASSERT_EQ(refusal->call, "org.freedesktop.portal.OpenURI.OpenFile");
  struct Case {
    i18n::Lang lang;
    std::string_view start;
  };
  // Each start ends in a space, because the bracketed call is appended to it for the comparison
  // below.
  const Case cases[] = {
      {i18n::Lang::en, "The desktop did not open it: the desktop session refused the program's request "},
      {i18n::Lang::de, "Der Desktop hat nichts geöffnet: Die Desktop-Sitzung hat die Anfrage des Programms abgelehnt "},
      {i18n::Lang::es, "El escritorio no lo abrió: la sesión del escritorio rechazó la petición del programa "},
      {i18n::Lang::fr, "Le bureau ne l’a pas ouvert : la session du bureau a refusé la demande du programme "},
      {i18n::Lang::it, "Il desktop non l’ha aperto: la sessione del desktop ha rifiutato la richiesta del programma "},
      {i18n::Lang::zh, "桌面没有打开它：桌面会话拒绝了该程序的请求 "},
  };
  for (const auto& c : cases) {
    i18n::set_current_language(c.lang);
    const std::string said = bus_refusal_text(*refusal);
    SCOPED_TRACE(said);
    EXPECT_TRUE(said.starts_with(std::string(c.start) + "(org.freedesktop.portal.OpenURI.OpenFile)")) << i18n::code(c.lang);
    EXPECT_NE(said.find("open_app"), std::string::npos) << "the tool to use instead keeps its name";
    EXPECT_EQ(said.find("{0}"), std::string::npos);
  }
  // A refusal whose call the bus did not name leaves no empty brackets.
  i18n::set_current_language(i18n::Lang::fr);
  // A default BusRefusal has an empty call, so the comma must follow the word directly.
  const std::string bare = bus_refusal_text(BusRefusal{});
  EXPECT_TRUE(bare.starts_with("Le bureau ne l’a pas ouvert : la session du bureau a refusé la demande du programme, car"))
      << bare;
  // Puts English back so that tests running later in this process do not inherit French.
  i18n::set_current_language(i18n::Lang::en);
}

}  // namespace
}  // namespace velk::helpers
