/*
 * Holds two instruction texts that teach a model the XML tool blocks, as raw string literals, and
 * hands them out as views. The literals live as long as the program, so a caller may keep a view
 * without copying it. Inside them every byte counts: an indent, a wrapped line or a trailing space
 * goes straight into the text. The examples are also test input, cut out of these texts and run
 * through parse_tool_calls, so a change of the call format has to reach the texts, the parser and
 * the tests together.
 */
#include "code/tools/tools_prompt.hpp"

namespace velk::code::tools {

namespace {

// Both texts end without a line break.
constexpr std::string_view kFull = R"PROMPT(# Tools
Call tools with XML blocks in your reply. One reply may hold several tool blocks; they run in order and all results come back in the next message. When you need no more tools, reply without any tool block: that ends your turn and the user reads your answer.

<read path="src/app.ts"/> — read a file with line numbers (offset="200" limit="400" for parts of long files). You must read a file before you edit or overwrite it, and read it again when it changed since (by a command, a formatter or the user).
<read path="shot.png"/> shows you a picture; <read path="doc.pdf" pages="1-5"/> reads PDF pages (at most 20 at once); notebooks (.ipynb) are read cell by cell.
<list path="src" depth="2"/> — list a directory.
<glob pattern="src/**/*.tsx"/> — find files by name (newest first).
<grep pattern="regex" path="src" glob="*.ts" type="ts" ignore_case="true"/> — search file contents (ripgrep). By default it lists the matching files (newest first); output_mode="content" shows the lines (with before="2" after="2" or context="2"), output_mode="count" counts per file; multiline="true" lets a pattern span lines; head_limit="50" offset="50" page through many results.
<write path="src/new.ts">
the complete file content
</write> — create a file or replace a whole file.
<edit path="src/app.ts">
<old>
exact lines of the file
</old>
<new>
their replacement
</new>
</edit> — change part of a file. <old> must match the file once (copy it from the <read> output without the line numbers). Several <old>/<new> pairs make several changes in one file; replace_all="true" replaces every occurrence. Prefer edit over write for existing files.
<patch>
*** Begin Patch
*** Update File: src/a.ts
@@
 context line
-old line
+new line
*** Add File: src/b.ts
+new file content
*** Delete File: src/c.ts
*** End Patch
</patch> — change several files at once (a unified diff like `git diff` prints works too).
<bash>npm test</bash> — run a bash command in the project folder (default timeout 120 s, at most timeout="600"). A `cd` carries over to the next command (inside the project). Non-interactive: stdin is closed, pass flags like --yes. Use read/edit/grep/glob instead of cat, sed, grep or find for files. Very long output is saved to a file you can read in parts.
<bash background="true">npm run dev</bash> — start servers and watchers in the background; <bash_output id="…"/> shows what is new since the last look (filter="error|warn" keeps matching lines, all="true" the whole end again), <kill id="…"/> stops them; when one ends you are told.
<open url="http://localhost:5173"/> — open a page in the browser of the sandbox desktop (the user watches it live) and get its text.
<todos>
[x] finished step
[>] step in progress
[ ] open step
</todos> — your task list, always complete. Use it for every task with three or more steps: exactly one step in progress, tick a step off as soon as it is done.
<task agent="explore" description="Find where sessions are stored">detailed instructions</task> — a sub-agent works on its own and reports back (agents below). Several explore tasks in one reply run in parallel: use them for broad searches.
<fetch url="https://…"/> — read a web page, e.g. documentation; prompt="What does … say about …?" returns only the answer (a cheap model reads the page – saves your context). A redirect to another host is reported, not followed.
<search query="…"/> — search the web.
<ask>question</ask> — ask the user, only for a real decision of theirs; you wait for the answer.
After you changed files, the project's formatter and checks run; reported problems come back to you – fix them.)PROMPT";

// The text starts right behind the opening delimiter and stops right before the closing one, which
// keeps line breaks off both ends. The line from read to grep is tested as one piece: the test
// cuts from the read example to the end of the grep example and expects exactly four calls, with
// read, list and glob first, so a tool block added between them breaks it. The dash and the
// ellipsis take three bytes each in UTF-8, which makes the size in bytes larger than the number of
// characters.
constexpr std::string_view kCompact = R"PROMPT(# Tools
Call tools with XML blocks; several per reply run in order. A reply without tool blocks ends your turn.
<read path="a.py"/>  <list path="." depth="2"/>  <glob pattern="**/*.ts"/>  <grep pattern="regex" path="." output_mode="content"/>
<write path="a.py">whole file</write>
<edit path="a.py"><old>exact lines</old><new>replacement</new></edit>  (read a file before you edit it)
<bash>command</bash>  <bash background="true">npm run dev</bash>  (servers in the background)
<open url="file:///path/index.html"/> — show a page or program in the desktop browser.
<todos>[x] done
[>] doing
[ ] open</todos>
<ask>question</ask>
Do the simplest thing that works: to run or show something, call the tool right away.
A game, page or program you build is finished only when it runs on the live desktop: <open url="file:///…/index.html"/> for pages and HTML games.)PROMPT";

}  // namespace

// size() counts bytes without the literal's terminating zero. The test pins it at 3657, so even a
// changed word needs a new number there and in the header's comment.
std::string_view tools_prompt_full() { return kFull; }
// With no line break at its end, this text can be followed directly by kPlanModeLine, whose own
// leading "\n" puts the plan example on a new line.
std::string_view tools_prompt_compact() { return kCompact; }

}  // namespace velk::code::tools
