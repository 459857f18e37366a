/*
 * Turns the reasons and events of a sync run into German log lines. The line builders put the root
 * first and then the path, copy name or error; skip_log_line also sends its reason through
 * reason_in_german, which looks it up in a fixed table. The functions keep no state and return new
 * strings. A new reason needs its constant in the header, a row in kGerman and an entry in kFixed.
 */
#include "sync/reasons.hpp"

#include <array>
#include <utility>

namespace velk::sync {
namespace {

using namespace std::string_view_literals;

// Keys are compared as whole strings, so a reason with anything added to it does not match. The
// count of 12 has to grow with a new row.
constexpr std::array<std::pair<std::string_view, std::string_view>, 12> kGerman = {{
    {reason::not_asked_for, "nicht angefordert"sv},
    {reason::could_not_write, "nicht schreibbar"sv},
    {reason::bad_name, "ungültiger Name"sv},
    {reason::bad_path, "ungültiger Pfad"sv},
    {reason::busy, "Ordner gerade von einer anderen Übertragung belegt"sv},
    {reason::not_placed, "nicht abgelegt"sv},
    {reason::conflict_copy_not_written, "Konfliktkopie nicht geschrieben"sv},
    {reason::local_not_kept,
     "die lokale Fassung ließ sich nicht neben der aus der Cloud behalten"sv},
    {reason::changed_here, "während des Laufs hier geändert"sv},
    {reason::kept_over_delete, "während des Laufs hier geändert: behalten und hochgeladen statt gelöscht"sv},
    {reason::changed_in_cloud, "während des Herunterladens in der Cloud geändert"sv},
    {reason::no_parts, "die Cloud hat keine Teile davon (HTTP 404)"sv},
}};

// The reasons the run gives, listed apart from the table so that one missing there shows.
constexpr std::array kFixed = {reason::not_asked_for,
                               reason::could_not_write,
                               reason::bad_name,
                               reason::bad_path,
                               reason::busy,
                               reason::not_placed,
                               reason::conflict_copy_not_written,
                               reason::local_not_kept,
                               reason::changed_here,
                               reason::kept_over_delete,
                               reason::changed_in_cloud,
                               reason::no_parts};

}  // namespace

// The span points at a constant with static storage, so it stays valid for the whole program.
std::span<const std::string_view> reason::all() { return kFixed; }

std::string reason_in_german(std::string_view why) {
  for (const auto& [english, german] : kGerman)
    if (why == english) return std::string(german);
  // The rest after the prefix is looked up again: "cloud entry: bad name" gives "Cloud-Eintrag:
  // ungültiger Name", while an unknown rest keeps its own words.
  if (why.starts_with(reason::cloud_entry))
    return "Cloud-Eintrag: " + reason_in_german(why.substr(reason::cloud_entry.size()));
  return std::string(why);
}

std::string skip_log_line(std::string_view root, std::string_view path, std::string_view why) {
  return std::string(root) + ": " + std::string(path) + " übersprungen: " + reason_in_german(why);
}

std::string late_write_log_line(std::string_view root, std::string_view path, std::string_view kept_as) {
  // An empty kept_as leaves out the " als ..." part, so the line ends at "behalten".
  return std::string(root) + ": " + std::string(path) + " nach dem Beiseitelegen noch beschrieben, behalten" +
         (kept_as.empty() ? std::string() : " als " + std::string(kept_as));
}

std::string conflict_copy_log_line(std::string_view root, std::string_view copy) {
  return std::string(root) + ": Konfliktkopie " + std::string(copy) + " angelegt";
}

std::string run_error_log_line(std::string_view root, std::string_view error) {
  return std::string(root) + ": Lauf abgebrochen: " + std::string(error);
}

std::string damaged_log_line(std::string_view root, std::string_view path, bool in_cloud, std::string_view why) {
  // Copied into strings because + does not join a std::string with a string_view.
  const std::string r(root), p(path), w(why);
  if (in_cloud) return r + ": die Fassung der Cloud von " + p + " ist beschädigt (" + w + "); hier nicht abgelegt";
  return r + ": " + p + " ist beschädigt (" + w + ") und bleibt, wo es ist; nicht gesendet";
}

std::string unreadable_log_line(std::string_view root, std::string_view path) {
  return std::string(root) + ": " + std::string(path) + " nicht lesbar";
}

}  // namespace velk::sync
