/*
 * Runs a request's pictures through the model server's own image step and passes the request only
 * if as many come back as went in; without pictures, 0 equals 0.
 */
#include "mesh/buyer/picture_check.hpp"

#include "mesh/wire/prompt_size.hpp"
#include "ollama/images.hpp"

namespace velk::mesh {

bool pictures_open(const std::vector<json::Json>& messages) {
  const auto data = picture_data(messages);
  json::Json local = json::Json::object();
  local["images"] = json::Json::array();
  for (const auto& picture : data) local["images"].push_back(picture);
  const json::Json read = ollama::image_inputs(std::move(local));
  const auto images = read.find("images");
  return (images == read.end() || !images->is_array() ? 0 : images->size()) == data.size();
}

}  // namespace velk::mesh
