// Reading a description file: one SAX pass that builds the JSON tree for the small settings and
// collects the model's vocabulary and merges into flat tables on the way.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "tokenizer/steps.hpp"

namespace velk::tokenizer::detail {

namespace {

// Builds the tree for everything but model.vocab and model.merges, which go to BpeTables (the
// tree gets an empty object and array in their place).
class DescriptionSax {
 public:
  // With false the tree builder records a parse error instead of throwing it.
  DescriptionSax(json& root, BpeTables& tables) : dom_(root, false), tables_(tables) {}

  bool null() { return intercept() ? table_value_fault() : dom_.null(); }
  bool boolean(bool v) { return intercept() ? table_value_fault() : dom_.boolean(v); }
  bool number_integer(json::number_integer_t v) { return intercept() ? table_value_fault() : dom_.number_integer(v); }
  bool number_unsigned(json::number_unsigned_t v) {
    // Each entry is appended, repeated tokens included. Only non-negative whole numbers arrive
    // here; a negative or fractional id comes through another callback and is refused there.
    if (mode_ == Mode::vocab && depth_ == table_depth_) {
      tables_.vocab.emplace_back(std::move(key_), v);
      return true;
    }
    return intercept() ? table_value_fault() : dom_.number_unsigned(v);
  }
  bool number_float(json::number_float_t v, const std::string& text) {
    return intercept() ? table_value_fault() : dom_.number_float(v, text);
  }
  bool string(std::string& v) {
    // A merge comes in two forms: one string "a b" directly in the list, or an inner array ["a",
    // "b"] one level deeper.
    if (mode_ == Mode::merges) {
      if (depth_ == table_depth_) {
        auto sp = v.find(' ');
        // Exactly one space is allowed, so both "ab" and "a b c" are refused.
        if (sp == std::string::npos || v.find(' ', sp + 1) != std::string::npos) {
          tables_.error = fmt::format("bad merge `{}`", v);
          return false;
        }
        tables_.merges.emplace_back(v.substr(0, sp), v.substr(sp + 1));
        return true;
      }
      // A third string in an inner array fails this test and falls through to the error.
      if (depth_ == table_depth_ + 1 && pair_.size() < 2) {
        pair_.push_back(std::move(v));
        return true;
      }
      return table_value_fault();
    }
    return intercept() ? table_value_fault() : dom_.string(v);
  }
  bool binary(json::binary_t& v) { return intercept() ? table_value_fault() : dom_.binary(v); }

  bool start_object(std::size_t n) {
    if (intercept()) return table_value_fault();
    ++depth_;
    // depth_ counts open containers: the root is 1, the model 2, its vocabulary 3. A table goes
    // neither to the tree nor onto model_stack_ at this point, so leave has nothing to pop.
    if (depth_ == 3 && model_ && pending_ == Mode::vocab) return enter(Mode::vocab);
    // True only for the object right under the root's "model" key; a "model" key deeper down does
    // not count.
    model_ = depth_ == 2 && pending_model_;
    pending_model_ = false;
    model_stack_.push_back(model_);
    return dom_.start_object(n);
  }
  bool key(std::string& k) {
    if (mode_ == Mode::vocab) {
      key_ = std::move(k);
      return true;
    }
    if (depth_ == 1) pending_model_ = k == "model";
    // Set anew for each key of the model, so a "vocab" key with a plain value does not carry over
    // to the next key.
    if (depth_ == 2 && model_) {
      pending_ = k == "vocab" ? Mode::vocab : k == "merges" ? Mode::merges : Mode::none;
    }
    return dom_.key(k);
  }
  bool end_object() {
    if (mode_ == Mode::vocab && depth_ == table_depth_) return leave(true);
    if (mode_ != Mode::none) return table_value_fault();
    --depth_;
    model_stack_.pop_back();
    model_ = !model_stack_.empty() && model_stack_.back();
    return dom_.end_object();
  }
  bool start_array(std::size_t n) {
    // Opens an inner pair. pair_ is emptied here because the one before may have left moved-from
    // strings in it.
    if (mode_ == Mode::merges && depth_ == table_depth_) {
      ++depth_;
      pair_.clear();
      return true;
    }
    if (intercept()) return table_value_fault();
    ++depth_;
    if (depth_ == 3 && model_ && pending_ == Mode::merges) return enter(Mode::merges);
    model_stack_.push_back(false);
    model_ = false;
    return dom_.start_array(n);
  }
  bool end_array() {
    if (mode_ == Mode::merges) {
      if (depth_ == table_depth_) return leave(false);
      if (depth_ == table_depth_ + 1) {
        --depth_;
        // Catches pairs that are too short, such as ["a"].
        if (pair_.size() != 2) {
          tables_.error = "bad merge entry";
          return false;
        }
        tables_.merges.emplace_back(std::move(pair_[0]), std::move(pair_[1]));
        return true;
      }
    }
    --depth_;
    model_stack_.pop_back();
    model_ = !model_stack_.empty() && model_stack_.back();
    return dom_.end_array();
  }
  bool parse_error(std::size_t position, const std::string& last_token, const nlohmann::detail::exception& ex) {
    return dom_.parse_error(position, last_token, ex);
  }
  bool is_errored() const { return dom_.is_errored(); }

 private:
  enum class Mode { none, vocab, merges };

  bool intercept() const { return mode_ != Mode::none; }
  // Returning false makes sax_parse stop at once. The message is kept in tables_, where
  // read_description finds it.
  bool table_value_fault() {
    tables_.error = mode_ == Mode::vocab ? fmt::format("bad id for token `{}`", key_) : std::string("bad merge entry");
    return false;
  }
  bool enter(Mode m) {
    mode_ = m;
    // Remembered so that the callbacks can tell the table's own entries from anything nested
    // deeper, and its closing bracket from an inner one.
    table_depth_ = depth_;
    pending_ = Mode::none;
    (m == Mode::vocab ? tables_.vocab_seen : tables_.merges_seen) = true;
    return true;
  }
  // Closes a table. Its key has already gone to the tree through key(), so the tree must now get a
  // value for it.
  bool leave(bool object) {
    mode_ = Mode::none;
    --depth_;
    // The tree keeps an empty placeholder of the same kind.
    return object ? dom_.start_object(0) && dom_.end_object() : dom_.start_array(0) && dom_.end_array();
  }

  nlohmann::detail::json_sax_dom_parser<json> dom_;
  BpeTables& tables_;
  Mode mode_ = Mode::none, pending_ = Mode::none;
  std::size_t depth_ = 0, table_depth_ = 0;
  bool model_ = false, pending_model_ = false;
  // One entry per container passed to the tree. It brings model_ back when a nested container
  // closes, so a "vocab" key that follows an inner object of the model is still recognised.
  std::vector<bool> model_stack_;
  std::string key_;
  std::vector<std::string> pair_;
};

}  // namespace

Status read_description(std::string_view text, json& root, BpeTables& tables) {
  try {
    DescriptionSax sax(root, tables);
    const bool ok = json::sax_parse(text, &sax);
    // Comes before the test of ok, because a refused table entry makes ok false too and the
    // general message would hide the reason.
    if (tables.error) return std::unexpected(*tables.error);
    if (!ok) return std::unexpected(std::string("tokenizer description is not JSON"));
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("tokenizer description is not JSON: {}", e.what()));
  }
  return {};
}

}  // namespace velk::tokenizer::detail
