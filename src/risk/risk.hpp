#pragma once
// How risky an action of the chat agent is: the risk of one shell command as (level, class), the
// test whether a delete target is a dangerous place, the destructive and deleting command checks,
// and the fixed pay, submit and upload patterns. All functions are pure and thread-safe; the
// patterns are compiled once on first use. (The redirection targets of a command are
// agent::redirect_targets.)
#include <cstdint>
#include <optional>
#include <string_view>

namespace velk::risk {

// The order is the class's number and its bit in a class set.
enum class ActionClass : std::uint8_t { read, write, share, install, upload, submit, delete_ };

inline constexpr std::uint8_t kClassCount = 7;

// "read", "write", "share", "install", "upload", "submit", "delete".
std::string_view class_name(ActionClass cls);
// The class of one of those words (exact), else none.
std::optional<ActionClass> class_from_word(std::string_view word);
inline std::uint8_t class_bit(ActionClass cls) { return static_cast<std::uint8_t>(1u << static_cast<unsigned>(cls)); }

// Level 0: neither announced nor held; 1: may be announced; 2: may also need the user's consent.
struct Risk {
  std::uint8_t level = 0;
  ActionClass cls = ActionClass::read;
  bool operator==(const Risk&) const = default;
};

// The higher level wins; at equal levels the class later in the class order.
Risk stronger(Risk a, Risk b);

// The risk of one shell command: upload pattern 2/upload, destructive 2/delete, deleting
// 1/delete, "git push" 1/upload, otherwise 1/write.
Risk command_risk(std::string_view command);

// Whether deleting this target (one word of a lower-cased command line, quotes possibly still
// around it) would hit a dangerous place. The home folder and "~" are written as "~", "." and
// ".." segments are resolved first; only ~/code, ~/workspace, ~/projects, ~/projekte, /tmp and
// /var/tmp with what lies inside them, and paths holding "node_modules", are free to go.
bool is_dangerous_delete_target(std::string_view word);

// A recursive removal of a dangerous place, a deleting "find" from a dangerous start folder, or a
// disk tool (mkfs, wipefs, shred, dd if=). Every command the line can run is examined (the one
// shell reader, shell_read); a target counts as it stands and as the path it names from where
// its command runs (the agent's commands start in the workspace).
bool is_destructive_command(std::string_view line);

// Any command that deletes or uninstalls: a recursive rm (also "/bin/rm", "xargs rm" with any
// flags), rmdir, shred, mkfs, wipefs, dd, "find -delete" or "-exec rm", truncate, git clean,
// git reset --hard, or a package tool removing packages.
bool delete_words(std::string_view line);

// The fixed patterns, matched anywhere in the text, letter case ignored.
bool matches_pay_pattern(std::string_view text);
bool matches_submit_pattern(std::string_view text);
bool matches_upload_pattern(std::string_view text);

}  // namespace velk::risk
