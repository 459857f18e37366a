#pragma once
// What a user installed in a sandbox after its set-up, recorded in one text file in velk's home so
// that another sandbox can install it again.
//
// The list lives where velk can write, so root never installs from it on trust: the re-install
// installs only entries that also stand in root's own copy, /var/lib/velk/<name>.recorded, which
// record_list_script writes (as root) from a list the program itself produced.
#include <string>
#include <string_view>

namespace velk::sandbox {

// Writes /home/velk/<name> (bash, run as velk): the apt, npm, pip, here: and launcher: lines.
std::string program_list_script(std::string_view name);
// Run as root right after the list was written: keeps root's copy of it.
std::string record_list_script(std::string_view name);
// Installs what the list names and root's copy confirms (run as root); entries only in velk's file
// are reported as "skipped (not recorded)" and never installed.
std::string reinstall_script(std::string_view name);

}  // namespace velk::sandbox
