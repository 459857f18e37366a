#pragma once
// The review's model access through the program's model client and router.
#include "llm_client/client.hpp"
#include "skills_review/review.hpp"

namespace velk::skills_review {

ReviewModel review_model(llm_client::ModelClient client);

}  // namespace velk::skills_review
