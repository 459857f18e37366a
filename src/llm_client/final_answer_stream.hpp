#pragma once
// The answer of a native "final_answer" tool call while its arguments still stream: the streamed
// text of a call is JSON cut anywhere, and the part of its "answer" string that has arrived is
// passed on as answer text ("Final Answer: " and the words), so the answer grows in the window as
// it does when the model writes it as text.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace velk::llm_client {

// The decoded part of the string member `key` of the JSON object `json`, whose text may end
// anywhere: up to the last whole character (an escape cut in half is left for later); none when
// the member has not begun or is no string.
std::optional<std::string> partial_string_member(std::string_view json, std::string_view key);

class FinalAnswerStream {
 public:
  // The text to pass on for the first call of the reply, given its name and its arguments so far:
  // once "\nFinal Answer: ", then each new part of its answer; empty when there is nothing new or
  // the call is another tool.
  std::string next(std::string_view name, std::string_view arguments);

 private:
  bool begun_ = false;
  std::size_t sent_ = 0;
};

}  // namespace velk::llm_client
