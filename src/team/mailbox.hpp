#pragma once
// Team mailboxes in the sandbox: one folder per member under a shared root, one file per message.
#include <string>
#include <string_view>

namespace velk::team {

// The value in single quotes, each ' written as '\'' — the shell sees it unchanged (the program's
// one quoting, helpers::shell_quote).
std::string shell_quote(std::string_view value);

// The member's folder name: one path component whatever the caller passes ("/" becomes "_"; an
// empty name, "." and ".." get a leading "_"), so a recipient name can never reach outside the
// mailbox root.
std::string mailbox_name(std::string_view member);

// The shell line that makes the member's folder and writes the base64 payload, decoded, into a new
// file named by the sandbox clock (date +%s%N) with ".msg". Runs nothing.
std::string mailbox_write_script(std::string_view mailbox_root, std::string_view member, std::string_view payload_base64);

}  // namespace velk::team
