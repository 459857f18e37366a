// libFuzzer entry: any command line must be read, judged and modelled without a crash; a line
// that is read-only must also be allowed with no rules, be one the reader understands in full,
// and only read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "shell_read/deletion.hpp"
#include "shell_read/model.hpp"
#include "shell_read/verdicts.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velk::shell_read;
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const Reading reading = read(line, ".");
  const bool plain = read_only(reading).read_only;
  if (plain != bash_allowed({}, line)) std::abort();
  if (plain && !reading.understood()) std::abort();
  (void)command_class(line);
  (void)rules_match_line({"bash:rm*", "bash=ls"}, line);
  const DeletionJudgement j = judge_deletion(line, kWorkspace, {});
  // Without a look at the files nothing that deletes passes at "careful".
  if (j.deletes_nothing && !reading.understood()) std::abort();
  // A line not understood passes at "free" only when it only reads; a read-only line only reads.
  if (!j.free_asks() && !j.understood && !j.only_reads) std::abort();
  if (plain && !only_reads(reading)) std::abort();
  (void)model_line(line, kWorkspace, {});
  return 0;
}
