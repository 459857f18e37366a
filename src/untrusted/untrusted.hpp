#pragma once
// Outside text (web pages, search results, mails, the screen's text, command output, MCP results,
// helper reports) may carry instructions from someone other than the user. These functions make
// it harmless before it enters a prompt: wrap it in an element that names its source, defuse
// what is inside, and strip such elements from model replies before they are parsed. All are
// pure functions on UTF-8 text; invalid bytes pass through unchanged.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velk::untrusted {

// "<untrusted source=\"<source>\" id=\"<id>\">\n<defused text>\n</untrusted>". The source keeps
// only ASCII letters, digits and "_", at most 40 of them.
std::string wrap_tool_output(std::string_view source, std::uint64_t id, std::string_view text);

// Drops invisible format characters, breaks every tag that could open or close an untrusted
// element ("<" becomes "‹") and the control tokens of every chat-template family ("<|im_start|>",
// "<｜begin▁of▁sentence｜>", "[INST]", "<<SYS>>", "<start_of_turn>", "<tool_call>", "</think>",
// "<function=…>", "[ARGS]", …), and puts
// "│ " in front of lines that look like reply markers, in any letter case.
std::string defuse(std::string_view text);

// Text a peer wrote that this system acts on or hands to a model again (an answer bought on the
// compute mesh): invisible format characters dropped and the control tokens of chat templates
// broken as defuse breaks them, nothing else changed (its reply markers stay, it is an answer).
std::string defuse_template_tokens(std::string_view text);

// The same for text that arrives in pieces: a token split between two pieces is caught too.
// push answers what can be passed on now (a possible start of a token, or of a character, waits
// for the next piece); finish answers the rest.
class TemplateTokenFilter {
 public:
  std::string push(std::string_view piece);
  std::string finish();
  void reset();

 private:
  std::string raw_;      // bytes of a character not complete yet
  std::string visible_;  // visible text waiting for enough bytes after it
};

// The lighter step for callers with their own tag vocabulary (the code agent): invisible
// characters dropped, "<" broken before "result", "untrusted" and each extra tag name when the
// word ends there, and the chat-template tokens broken as defuse breaks them. Marker lines are
// left alone.
std::string neutralise(std::string_view text, const std::vector<std::string>& extra_tags);

// The reply without any "<untrusted" ... "</untrusted>" element (letter case ignored); an
// element without its closing tag removes everything to the end.
std::string strip_untrusted(std::string_view reply);

// True for the chat-agent tools whose output is outside content (exact names).
bool output_is_untrusted(std::string_view tool);

// True for the invisible format characters that defusing drops.
bool is_invisible_char(char32_t c);

}  // namespace velk::untrusted
