/*
 * Checks the exact text of log lines by pointing descriptor 2 at a temporary file while the calls
 * run.
 */
#include "util/log.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

std::string capture_stderr(const std::function<void()>& body) {
  fflush(stderr);
  int saved = dup(STDERR_FILENO);
  FILE* tmp = tmpfile();
  dup2(fileno(tmp), STDERR_FILENO);
  body();
  // Flushed before the descriptor is put back, or buffered text would go to the real standard
  // error and be missing from the result.
  fflush(stderr);
  dup2(saved, STDERR_FILENO);
  close(saved);
  std::string out;
  rewind(tmp);
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, tmp)) > 0) out.append(buf, n);
  fclose(tmp);
  return out;
}

TEST(Log, WritesTaggedLines) {
  auto out = capture_stderr([] {
    velk::util::log("SANDBOX", "gestartet");
    velk::util::logf("LLM", "{} Versuche", 3);
    velk::util::log("", "plain");
  });
  EXPECT_EQ(out, "[VELK][SANDBOX] gestartet\n[VELK][LLM] 3 Versuche\n[VELK] plain\n");
}

}  // namespace
