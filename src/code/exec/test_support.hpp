#pragma once
// Test code only: the program's own sandbox binding over a sandbox instance of the test's own; a turn context over a temporary session store; a small PDF writer.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "code/exec/turn_context.hpp"
#include "code/mod/sandbox.hpp"
#include "code/program_sandbox/program_sandbox.hpp"
#include "i18n/i18n.hpp"
#include "runtime/runtime.hpp"
#include "sandbox/command.hpp"
#include "sandbox/files.hpp"
#include "sandbox/state.hpp"
#include "sandbox_channel/test_sandbox.hpp"
#include "testkit/skip.hpp"

namespace velk::code::exec::testing {

// A test with a sandbox instance of its own (skipped where bubblewrap is missing), English texts
// and `sh` for the fixture's set-up and checks.
class SandboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!runtime::sandbox_installed()) VELK_SKIP_OR_FAIL() << "no bubblewrap";
    i18n::set_current_language(i18n::Lang::en);
    box_.emplace();
    sandbox_ = program_sandbox(handle_);
  }
  // Runs a script that must succeed; its standard output.
  std::string sh(const std::string& script) {
    auto out = sandbox_->run(script, 60);
    EXPECT_EQ(out.code, 0) << script << "\n" << out.err;
    return out.out;
  }
  std::optional<sandbox_channel::testing::TestSandbox> box_;
  sandbox::SandboxHandle handle_ = sandbox::new_sandbox_handle();
  std::shared_ptr<Sandbox> sandbox_;
};

// A session in a store of its own and a context for it; the gate allows everything.
struct Turn {
  explicit Turn(const std::filesystem::path& dir, std::shared_ptr<Sandbox> box, std::string project)
      : store(dir) {
    CodeSession s = store.create("app", "edits", "");
    ctx = std::make_unique<TurnContext>(store, std::move(box), store.live_run(s.id), s.id, std::move(project));
    ctx->permission_gate = [](TurnContext&, const ToolCall&, Msg&) { return GateVerdict::allow(); };
  }
  CodeStore store;
  std::unique_ptr<TurnContext> ctx;
};

// A PDF of `pages` pages whose page n holds the text "Page n says hello".
inline std::string small_pdf(int pages) {
  std::vector<std::string> objects;
  std::string kids;
  for (int i = 0; i < pages; ++i) kids += fmt::format("{} 0 R ", 4 + 2 * i);
  objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  objects.push_back(fmt::format("<< /Type /Pages /Kids [{}] /Count {} >>", kids, pages));
  objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  for (int i = 0; i < pages; ++i) {
    std::string content = fmt::format("BT /F1 12 Tf 20 100 Td (Page {} says hello) Tj ET", i + 1);
    objects.push_back(fmt::format(
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 200] /Contents {} 0 R /Resources << /Font << /F1 3 0 R >> >> >>",
        5 + 2 * i));
    objects.push_back(fmt::format("<< /Length {} >>\nstream\n{}\nendstream", content.size(), content));
  }
  std::string pdf = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(pdf.size());
    pdf += fmt::format("{} 0 obj\n{}\nendobj\n", i + 1, objects[i]);
  }
  std::size_t xref = pdf.size();
  pdf += fmt::format("xref\n0 {}\n0000000000 65535 f \n", objects.size() + 1);
  for (std::size_t o : offsets) pdf += fmt::format("{:010} 00000 n \n", o);
  pdf += fmt::format("trailer\n<< /Size {} /Root 1 0 R >>\nstartxref\n{}\n%%EOF\n", objects.size() + 1, xref);
  return pdf;
}

}  // namespace velk::code::exec::testing
