#pragma once
// Why a run left a path for the next one. The report keeps each reason in the words the window
// shows; the log says it in German, the log's language, through skip_log_line.
#include <span>
#include <string>
#include <string_view>

namespace velk::sync::reason {

inline constexpr std::string_view not_asked_for = "not asked for";
inline constexpr std::string_view could_not_write = "could not write";
inline constexpr std::string_view bad_name = "bad name";
inline constexpr std::string_view bad_path = "bad path";
inline constexpr std::string_view busy = "busy";
inline constexpr std::string_view not_placed = "not placed";
inline constexpr std::string_view conflict_copy_not_written = "conflict copy not written";
inline constexpr std::string_view local_not_kept =
    "the local version could not be kept beside the cloud's";
inline constexpr std::string_view changed_here = "changed here during the run";
// A file the cloud deleted that was changed here: kept and sent as the newer version.
inline constexpr std::string_view kept_over_delete = "changed here during the run: kept and sent, not deleted";
inline constexpr std::string_view changed_in_cloud = "changed in the cloud during the download";
// A big file the cloud lists but whose parts it answers 404 for: set aside, named, tried next run.
inline constexpr std::string_view no_parts = "the cloud has no parts of it (HTTP 404)";
// Put before why the cloud's listing entry of a path was not usable.
inline constexpr std::string_view cloud_entry = "cloud entry: ";

// Every fixed reason above (the prefix cloud_entry aside).
std::span<const std::string_view> all();

}  // namespace velk::sync::reason

namespace velk::sync {

// The reason in German. A reason that is not one of the fixed ones (a system's error text, a
// cloud's answer) stays as it came; after the cloud_entry prefix the same holds for the rest.
std::string reason_in_german(std::string_view why);

// The log's lines for a root's run: "<root>: <path> übersprungen: <reason in German>" and
// "<root>: <path> nicht lesbar".
std::string skip_log_line(std::string_view root, std::string_view path, std::string_view why);
std::string unreadable_log_line(std::string_view root, std::string_view path);
// "<root>: <path> nach dem Beiseitelegen noch beschrieben, behalten (als <copy>)": a late write.
std::string late_write_log_line(std::string_view root, std::string_view path, std::string_view kept_as);
// A conflict copy the run made (the cloud's version beside a local one, or a local version kept
// beside the cloud's as "(Local)").
std::string conflict_copy_log_line(std::string_view root, std::string_view copy);
// The error that ended a root's run.
std::string run_error_log_line(std::string_view root, std::string_view error);
// A version that does not read as what it is: "<root>: <path> ist beschädigt (<why>) und bleibt,
// wo es ist; nicht gesendet" for this computer's, "<root>: die Fassung der Cloud von <path> ist
// beschädigt (<why>); hier nicht abgelegt" for the cloud's.
std::string damaged_log_line(std::string_view root, std::string_view path, bool in_cloud, std::string_view why);

}  // namespace velk::sync
