// The model step: byte-pair encoding of one pre-tokenised piece (merges by rank, unknown token,
// byte fallback, subword prefix and suffix), and the model read from its description.
#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <queue>

#include "tokenizer/steps.hpp"

namespace velk::tokenizer::detail {

// Turns the word into a linked list of symbols, then joins neighbours, lowest rank first, until no
// merge fits. Ids reach out only after the last step that can fail, so an error leaves it
// unchanged.
Status Bpe::tokenize(std::string_view word, std::vector<std::uint32_t>& out) const {
  if (word.empty()) return {};
  // A word that is itself in the vocabulary is taken whole here; otherwise the merges run as
  // usual.
  if (ignore_merges)
    if (auto id = find(word)) {
      out.push_back(*id);
      return {};
    }
  struct Sym {
    std::uint32_t id;
    int prev, next;
    bool alive;
  };
  std::vector<Sym> syms;
  syms.reserve(word.size());
  bool last_unk = false;
  std::string piece;
  for (std::size_t i = 0; i < word.size();) {
    auto n = char_len(static_cast<unsigned char>(word[i]));
    piece.clear();
    // The prefix goes on each character but the first, the suffix on the last. With "##" and
    // "</w>", the word "ab" looks up "a" and "##b</w>".
    if (i > 0) piece += prefix;
    piece.append(word.substr(i, n));
    if (i + n >= word.size()) piece += suffix;
    auto push = [&](std::uint32_t id) {
      int idx = static_cast<int>(syms.size());
      // The link to the next symbol is set before that symbol exists; the last one is corrected to
      // -1 after the loop.
      syms.push_back({id, idx - 1, idx + 1, true});
    };
    if (auto id = find(piece)) {
      push(*id);
      last_unk = false;
    } else {
      bool done = false;
      if (byte_fallback) {
        // Byte tokens are used for a whole character or not at all: if one of its bytes has none,
        // the character goes to the unknown token.
        bool all = true;
        for (std::size_t k = i; k < i + n; ++k)
          if (!byte_tokens[static_cast<unsigned char>(word[k])]) all = false;
        if (all) {
          for (std::size_t k = i; k < i + n; ++k) push(*byte_tokens[static_cast<unsigned char>(word[k])]);
          done = true;
          last_unk = false;
        }
      }
      if (!done) {
        if (!unk)
          return std::unexpected(fmt::format("no token for `{}`", word.substr(i, n)));
        // With fuse_unk, a run of unknown characters gives one token. A known character or a byte
        // fallback in between starts a new run.
        if (!(fuse_unk && last_unk)) push(*unk);
        last_unk = true;
      }
    }
    i += n;
  }
  if (!syms.empty()) syms.back().next = -1;

  struct Cand {
    std::uint32_t rank;
    int left;
    std::uint32_t left_id, right_id, new_id;
    // Turned round so that the queue yields the lowest rank first and, for equal ranks, the
    // leftmost pair: "aaa" with the merge "a a" becomes "aa", "a".
    bool operator>(const Cand& o) const {
      return rank != o.rank ? rank > o.rank : left > o.left;
    }
  };
  std::priority_queue<Cand, std::vector<Cand>, std::greater<>> queue;
  // Queues the pair that starts at l if a merge exists for it. The ids are stored along with it so
  // that the loop below can tell whether the pair still stands.
  auto consider = [&](int l) {
    if (l < 0) return;
    int r = syms[static_cast<std::size_t>(l)].next;
    if (r < 0) return;
    auto it = merges.find(key(syms[static_cast<std::size_t>(l)].id, syms[static_cast<std::size_t>(r)].id));
    if (it == merges.end()) return;
    queue.push({it->second.first, l, syms[static_cast<std::size_t>(l)].id,
                syms[static_cast<std::size_t>(r)].id, it->second.second});
  };
  for (int i = 0; i + 1 < static_cast<int>(syms.size()); ++i) consider(i);
  while (!queue.empty()) {
    Cand c = queue.top();
    queue.pop();
    auto& l = syms[static_cast<std::size_t>(c.left)];
    // Outdated entries stay in the queue and are skipped here. If "b c" is queued but "a b" is
    // joined first, b is no longer alive when its entry comes up.
    if (!l.alive || l.id != c.left_id || l.next < 0) continue;
    auto& r = syms[static_cast<std::size_t>(l.next)];
    if (!r.alive || r.id != c.right_id) continue;
    // The left symbol takes the new id and keeps its place, so reading syms from front to back
    // still gives the order of the text.
    l.id = c.new_id;
    r.alive = false;
    l.next = r.next;
    if (r.next >= 0) syms[static_cast<std::size_t>(r.next)].prev = c.left;
    // The new symbol can form pairs on both sides, so both are looked up again.
    consider(l.prev);
    consider(c.left);
  }
  for (const auto& s : syms)
    if (s.alive) out.push_back(s.id);
  return {};
}

// Fills bpe from the settings in j and the flat tables. The vocabulary is moved out of tables, so
// a second call would find it empty.
std::expected<void, std::string> read_bpe(const json& j, BpeTables& tables, Bpe& bpe) {
  std::string type = j.value("type", "BPE");
  if (type != "BPE") return std::unexpected(fmt::format("unsupported model type `{}`", type));
  if (!tables.vocab_seen) return std::unexpected(std::string("model has no vocab"));
  bpe.vocab.reserve(tables.vocab.size());
  for (auto& [token, id] : tables.vocab) {
    if (id > UINT32_MAX) return std::unexpected(fmt::format("bad id for token `{}`", token));
    // Of a repeated token the last id counts, as in a JSON object.
    bpe.vocab.insert_or_assign(std::move(token), static_cast<std::uint32_t>(id));
  }
  tables.vocab = {};
  bpe.prefix = j.value("continuing_subword_prefix", json()).is_string() ? j["continuing_subword_prefix"].get<std::string>() : "";
  bpe.suffix = j.value("end_of_word_suffix", json()).is_string() ? j["end_of_word_suffix"].get<std::string>() : "";
  bpe.fuse_unk = j.value("fuse_unk", false);
  bpe.byte_fallback = j.value("byte_fallback", false);
  bpe.ignore_merges = j.value("ignore_merges", false);
  // Has to follow the vocabulary, which find searches. A null or missing unk_token sets nothing.
  if (auto u = j.find("unk_token"); u != j.end() && u->is_string()) {
    bpe.unk = bpe.find(u->get<std::string>());
    if (!bpe.unk) return std::unexpected(fmt::format("unk_token `{}` is not in the vocab", u->get<std::string>()));
  }
  // Byte 10 is looked up as "<0x0A>"; a byte without such a token stays empty.
  for (int b = 0; b < 256; ++b)
    bpe.byte_tokens[static_cast<std::size_t>(b)] = bpe.find(fmt::format("<0x{:02X}>", b));

  std::uint32_t rank = 0;
  bpe.merges.reserve(tables.merges.size());
  std::string joined;
  for (const auto& [a, b] : tables.merges) {
    auto ia = bpe.find(a), ib = bpe.find(b);
    joined = a;
    // The prefix of the right half disappears inside the joined token: with "##", the merge of "a"
    // and "##b" gives "ab", not "a##b".
    if (!bpe.prefix.empty() && b.starts_with(bpe.prefix)) joined += b.substr(bpe.prefix.size());
    else joined += b;
    auto ij = bpe.find(joined);
    if (!ia || !ib || !ij) return std::unexpected(fmt::format("merge `{} {}` uses a token outside the vocab", a, b));
    // If a pair is listed twice, the first and lower rank stays; the counter moves on all the
    // same.
    bpe.merges.try_emplace(Bpe::key(*ia, *ib), rank, *ij);
    ++rank;
  }
  return {};
}

}  // namespace velk::tokenizer::detail
