#pragma once
// A short side question to a model the router picks (the page questions of both agents): temperature
// 0, at most 1200 answer tokens. It runs under the caller's task values (private project, use,
// session), so a private task's text stays where the router lets it go; the caller's streaming and
// native tools stay with the caller's own reply.
#include "llm_client/client.hpp"
#include "webfetch/webfetch.hpp"

namespace velk::commands {

webfetch::Complete side_model(llm_client::ModelClient client);

}  // namespace velk::commands
