#pragma once
// One chat file's text read once without building it: whether it is a chat the listing shows,
// its listing key, and whether its bytes can go to the window as they are.
#include <cstdint>
#include <string_view>

namespace velk::chats {

struct ChatScan {
  bool chat = false;       // JSON the parser takes, an object with a valid string "id" (the last one)
  std::int64_t key = 0;    // listing_key of the chat
  // The text already is the chat as the store lists it: every object's members in ascending byte
  // order of their names, each name once, every object turn with a non-empty string "id", no
  // byte-order mark. Otherwise the listing gives the chat rebuilt (sorted, turn ids derived).
  bool as_stored = false;
};

ChatScan scan_chat(std::string_view text);

}  // namespace velk::chats
