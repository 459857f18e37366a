/*
 * Checks status, stop_local and delete_model against the fixture's stub server and against an
 * address where nothing listens. configure switches between the two and sets the chosen model and
 * the on/off switch. The tests then compare the returned values, the local-ready flag and the
 * requests the stub recorded.
 */
#include "ollama/status.hpp"

#include <gtest/gtest.h>

#include "ollama/setup.hpp"
#include "ollama/test_support.hpp"

namespace velk::ollama {
namespace {

using testkit::OllamaServerStub;
using testing::LocalFixture;

class LocalStatusTest : public LocalFixture {};

TEST_F(LocalStatusTest, ARunningServerShowsItsModelsAndTheReadyFlagFollows) {
  server.set_models({OllamaServerStub::tags_model("llama3:latest"), OllamaServerStub::tags_model("qwen3:8b")});
  server.set_loaded({{{"name", "qwen3:8b"}, {"size_vram", 5}, {"size", 6}}});
  // The chosen name differs from the listed "llama3:latest" in case and lacks the tag, so the
  // match has to bridge both.
  configure(server.base_url(), "Llama3", true);
  auto s = status(*local);
  EXPECT_TRUE(s.running);
  EXPECT_TRUE(s.installed) << "a server that answers counts as installed";
  EXPECT_EQ(s.version, "0.12.3");
  // The temporary home holds no program, so installed is true here only because the server
  // answers.
  EXPECT_EQ(s.executable, "");
  ASSERT_EQ(s.models.size(), 2u);
  EXPECT_TRUE(s.active_model_installed) << "Llama3 is llama3:latest";
  EXPECT_TRUE(local->ready());
  ASSERT_EQ(s.loaded.size(), 1u);

  auto value = to_json(s);
  std::vector<std::string> keys;
  // The keys are collected in iteration order, so the comparison fails on a moved key as well as
  // on a missing one.
  for (auto it = value.begin(); it != value.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"installed", "running", "version", "base_url", "executable", "models",
                                            "active_model", "active_model_installed", "enabled", "loaded",
                                            "progress", "ready"}));
  EXPECT_EQ(value["ready"], true);
  EXPECT_EQ(value["models"][0].begin().key(), "name");
  EXPECT_EQ(std::next(value["models"][0].begin()).key(), "size_bytes");
  // No setup has been opened in this test, so the record shows its initial phase.
  EXPECT_EQ(value["progress"]["phase"], "idle");

  // Switched off, no chosen model, an uninstalled model: not ready.
  configure(server.base_url(), "Llama3", false);
  // The server still answers and the model is still installed; the switch alone turns ready off.
  // The status call is also what rewrites the flag that is read next.
  EXPECT_FALSE(status(*local).enabled);
  EXPECT_FALSE(local->ready());
  configure(server.base_url(), "", true);
  auto none = status(*local);
  EXPECT_FALSE(none.active_model_installed) << "no chosen model matches nothing, not even installed ones";
  EXPECT_FALSE(local->ready());
  configure(server.base_url(), "mistral", true);
  EXPECT_FALSE(status(*local).active_model_installed);
}

TEST_F(LocalStatusTest, AServerThatIsDownShowsFalseEmptyAndNothing) {
  configure("http://127.0.0.1:" + std::to_string(testing::free_port()), "llama3", true);
  auto s = status(*local);
  EXPECT_FALSE(s.running);
  EXPECT_FALSE(s.installed);
  EXPECT_EQ(s.version, "");
  EXPECT_TRUE(s.models.empty());
  EXPECT_TRUE(s.loaded.empty());
  EXPECT_FALSE(local->ready());
  // A file in the right place is enough for installed, while running depends on an answer; status
  // looks for the program but does not start it.
  write_program(*local->options().places.home / ".local" / "bin", "exit 0");
  auto found = status(*local);
  EXPECT_TRUE(found.installed) << "the program was found";
  EXPECT_TRUE(found.executable.ends_with("/.local/bin/ollama")) << found.executable;
}

TEST_F(LocalStatusTest, SwitchingOffUnloadsAndReportsAServerThatKeepsAnswering) {
  server.set_loaded({{{"name", "qwen3:8b"}}, {{"name", "llama3:latest"}}});
  // Set by hand so that the later check proves that stop_local cleared the flag.
  local->set_ready(true);
  auto stopped = stop_local(*local);
  ASSERT_FALSE(stopped) << "the stub is no server this program started";
  EXPECT_EQ(stopped.error(),
            "The models were unloaded from graphics memory, but an Ollama server still answers at " +
                server.base_url() + " (e.g. as a service or in Docker). VELK no longer uses it.");
  EXPECT_FALSE(local->ready());
  auto unloads = server.unload_requests();
  // One request goes out for each loaded model, in the order in which the stub lists them.
  ASSERT_EQ(unloads.size(), 2u);
  EXPECT_EQ(unloads[0].body, R"({"keep_alive":0,"model":"qwen3:8b"})");
  // Three is stop_checks from fast_timing, with one version request per check; the stub answers
  // each time, so the loop runs to its end.
  EXPECT_EQ(server.requests_to("/api/version").size(), 3u) << "every check asked";

  // Nothing running: no unload request, success at once.
  configure("http://127.0.0.1:" + std::to_string(testing::free_port()), "", false);
  // Raised again because the success path clears the flag at a different place than the failure
  // path above.
  local->set_ready(true);
  EXPECT_TRUE(stop_local(*local));
  EXPECT_FALSE(local->ready());
  // The count is still the two from before: with no answer there is no list of loaded models, and
  // so nothing to unload.
  EXPECT_EQ(server.unload_requests().size(), 2u);
}

TEST_F(LocalStatusTest, DeletingTellsWhyTheServerRefused) {
  server.set_models({OllamaServerStub::tags_model("llama3:latest")});
  EXPECT_TRUE(delete_model(*local, "llama3"));
  // The name goes out without an added ":latest"; finding "llama3:latest" for it is left to the
  // server.
  EXPECT_EQ(server.requests_to("/api/delete").at(0).body, R"({"model":"llama3"})");
  EXPECT_TRUE(server.model_names().empty());
  // The blanks are sent along untrimmed, so the server knows no such model and answers 404, even
  // apart from the deletion above.
  auto missing = delete_model(*local, " llama3 ");
  ASSERT_FALSE(missing);
  // The server's body as the provider error rule reads it (an "error" text keeps the whole body).
  EXPECT_EQ(missing.error(), R"(Deleting failed (HTTP 404 Not Found): {"error":"model ' llama3 ' not found"})");
  configure("http://127.0.0.1:" + std::to_string(testing::free_port()), "", true);
  // Nothing listens here, so there is no HTTP status and the error is the unreachable text, not
  // the failed deletion.
  auto unreachable = delete_model(*local, "x");
  ASSERT_FALSE(unreachable);
  EXPECT_TRUE(unreachable.error().starts_with("Ollama is not reachable: ")) << unreachable.error();
}

}  // namespace
}  // namespace velk::ollama
