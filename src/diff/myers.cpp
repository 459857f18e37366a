/*
 * Computes shortest insert/remove scripts between two sequences, for lines and for characters.
 * diff_lines first turns lines into numbers, diff_chars passes its views straight on, and both run
 * the same Differ, which returns runs in sequence order. A work budget limits the search; once it
 * is spent, the remaining differing ranges are reported as replaced in full, correct but not
 * shortest. bounded_distance is a separate search that yields only the number of edits, and
 * lcs_length derives its result from that.
 */
#include "diff/myers.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_map>

namespace velk::diff {

namespace {

using Index = std::ptrdiff_t;

// Recursive linear-space search: the common ends are taken off, then the middle of the shortest
// edit path is found by running the forward and the backward search towards each other, and
// both halves are solved on their own.
template <class Seq>
class Differ {
 public:
  // Holds references only, so both sequences must outlive the object.
  Differ(const Seq& a, const Seq& b, std::uint64_t budget) : a_(a), b_(b), budget_(budget) {}

  std::vector<Run> run() {
    solve(0, static_cast<Index>(a_.size()), 0, static_cast<Index>(b_.size()));
    return std::move(runs_);
  }

 private:
  // Drops empty runs and joins a run to the previous one of the same kind when it continues it,
  // because the recursion cuts one edit into pieces. Equal runs must continue on both sides: (0,0)
  // with count 2 and then (2,2) with count 3 become one run of 5. Inserts need to continue only in
  // the new text, removals only in the old.
  void emit(Op op, Index old_start, Index new_start, Index count) {
    if (count <= 0) return;
    if (!runs_.empty()) {
      Run& last = runs_.back();
      if (last.op == op && (op == Op::insert || last.old_start + last.count == static_cast<std::size_t>(old_start)) &&
          (op == Op::remove || last.new_start + last.count == static_cast<std::size_t>(new_start))) {
        last.count += static_cast<std::size_t>(count);
        return;
      }
    }
    runs_.push_back(Run{op, static_cast<std::size_t>(old_start), static_cast<std::size_t>(new_start),
                        static_cast<std::size_t>(count)});
  }

  // Emits strictly from left to right: common prefix, middle, common suffix. emit compares with
  // the last run only, so another order would break the merging.
  void solve(Index a_lo, Index a_hi, Index b_lo, Index b_hi) {
    Index prefix = 0;
    while (a_lo + prefix < a_hi && b_lo + prefix < b_hi && a_[a_lo + prefix] == b_[b_lo + prefix]) ++prefix;
    emit(Op::equal, a_lo, b_lo, prefix);
    a_lo += prefix;
    b_lo += prefix;
    Index suffix = 0;
    while (a_hi - suffix > a_lo && b_hi - suffix > b_lo && a_[a_hi - suffix - 1] == b_[b_hi - suffix - 1]) ++suffix;
    a_hi -= suffix;
    b_hi -= suffix;
    if (a_lo == a_hi || b_lo == b_hi) {
      emit(Op::remove, a_lo, b_lo, a_hi - a_lo);
      // The old position is a_hi, as the removal before it has already consumed the old range.
      emit(Op::insert, a_hi, b_lo, b_hi - b_lo);
    } else if (auto split = bisect(a_lo, a_hi, b_lo, b_hi)) {
      // The split lies inside the range, so both halves are smaller and the recursion ends.
      solve(a_lo, split->first, b_lo, split->second);
      solve(split->first, a_hi, split->second, b_hi);
    } else {
      // No split was found: the whole range is replaced, which is always a valid script.
      emit(Op::remove, a_lo, b_lo, a_hi - a_lo);
      emit(Op::insert, a_hi, b_lo, b_hi - b_lo);
    }
    emit(Op::equal, a_hi, b_hi, suffix);
  }

  // A point on a shortest edit path between the two ranges, strictly inside it (both ranges are
  // non-empty and differ at both ends, so at least two edits are needed). None past the budget.
  std::optional<std::pair<Index, Index>> bisect(Index a_lo, Index a_hi, Index b_lo, Index b_hi) {
    const Index n = a_hi - a_lo, m = b_hi - b_lo;
    const Index max_d = (n + m + 1) / 2;
    const Index offset = max_d;
    const Index length = 2 * max_d + 2;
    // The buffers are members and reused by each search. That works because a search has finished
    // before solve goes into the halves.
    fwd_.assign(static_cast<std::size_t>(length), -1);
    bwd_.assign(static_cast<std::size_t>(length), -1);
    fwd_[static_cast<std::size_t>(offset + 1)] = 0;
    bwd_[static_cast<std::size_t>(offset + 1)] = 0;
    const Index delta = n - m;
    // The number of edits has the same parity as n - m. If odd, as with n = 3 and m = 2, the two
    // searches meet in a forward step, otherwise in a backward one, so only that side tests for
    // it.
    const bool front = (delta % 2) != 0;
    Index k1_start = 0, k1_end = 0, k2_start = 0, k2_end = 0;
    auto at = [](std::vector<Index>& v, Index i) -> Index& { return v[static_cast<std::size_t>(i)]; };
    for (Index d = 0; d < max_d; ++d) {
      for (Index k1 = -d + k1_start; k1 <= d - k1_end; k1 += 2) {
        const Index k1_off = offset + k1;
        // Diagonal k1 holds the points with x - y = k1. A step from k1 + 1 keeps x and inserts,
        // one from k1 - 1 adds 1 to x and removes; the one reaching further wins.
        Index x1 = (k1 == -d || (k1 != d && at(fwd_, k1_off - 1) < at(fwd_, k1_off + 1))) ? at(fwd_, k1_off + 1)
                                                                                           : at(fwd_, k1_off - 1) + 1;
        Index y1 = x1 - k1;
        const Index x1_start = x1;
        while (x1 < n && y1 < m && a_[a_lo + x1] == b_[b_lo + y1]) {
          ++x1;
          ++y1;
        }
        // Counts one unit per diagonal plus one per matched element. The sum runs over the whole
        // recursion and is never reset.
        budget_spent_ += static_cast<std::uint64_t>(x1 - x1_start) + 1;
        at(fwd_, k1_off) = x1;
        if (x1 > n) {
          // This diagonal has left the range, so later rounds skip it and the ones beyond it.
          k1_end += 2;
        } else if (y1 > m) {
          k1_start += 2;
        } else if (front) {
          // The backward search counts from the ends, so its diagonal for the same points is delta
          // - k1, and its x2 corresponds to n - x2 here.
          const Index k2_off = offset + delta - k1;
          if (k2_off >= 0 && k2_off < length && at(bwd_, k2_off) != -1 && x1 >= n - at(bwd_, k2_off))
            return std::pair{a_lo + x1, b_lo + y1};
        }
      }
      for (Index k2 = -d + k2_start; k2 <= d - k2_end; k2 += 2) {
        const Index k2_off = offset + k2;
        Index x2 = (k2 == -d || (k2 != d && at(bwd_, k2_off - 1) < at(bwd_, k2_off + 1))) ? at(bwd_, k2_off + 1)
                                                                                           : at(bwd_, k2_off - 1) + 1;
        Index y2 = x2 - k2;
        const Index x2_start = x2;
        while (x2 < n && y2 < m && a_[a_hi - x2 - 1] == b_[b_hi - y2 - 1]) {
          ++x2;
          ++y2;
        }
        budget_spent_ += static_cast<std::uint64_t>(x2 - x2_start) + 1;
        at(bwd_, k2_off) = x2;
        if (x2 > n) {
          k2_end += 2;
        } else if (y2 > m) {
          k2_start += 2;
        } else if (!front) {
          const Index k1_off = offset + delta - k2;
          if (k1_off >= 0 && k1_off < length && at(fwd_, k1_off) != -1) {
            const Index x1 = at(fwd_, k1_off);
            const Index y1 = offset + x1 - k1_off;
            if (x1 >= n - x2) return std::pair{a_lo + x1, b_lo + y1};
          }
        }
      }
      // Tested once per round, so the work can exceed the budget by up to one round. After that,
      // each further search gives up after its first round.
      if (budget_spent_ > budget_) return std::nullopt;
    }
    // Reached when the ranges have nothing in common. With n = m = 1, max_d is 1 and the single
    // round finds no meeting; one removal and one insert are then the shortest script anyway.
    return std::nullopt;
  }

  const Seq& a_;
  const Seq& b_;
  std::uint64_t budget_;
  std::uint64_t budget_spent_ = 0;
  std::vector<Index> fwd_, bwd_;
  std::vector<Run> runs_;
};

}  // namespace

std::vector<Run> diff_lines(std::span<const std::string_view> a, std::span<const std::string_view> b,
                            std::uint64_t budget) {
  // Equal lines get equal numbers first, so the search compares numbers, not texts.
  std::unordered_map<std::string_view, std::uint32_t> ids;
  // One table serves both sides, so equal numbers mean equal lines across them. Its keys are views
  // into the caller's text.
  ids.reserve(a.size() + b.size());
  auto number = [&](std::span<const std::string_view> lines) {
    std::vector<std::uint32_t> out;
    out.reserve(lines.size());
    // A new line gets the current table size as its number, a known one keeps its own: "x", "y",
    // "x" become 0, 1, 0.
    for (auto line : lines) out.push_back(ids.try_emplace(line, static_cast<std::uint32_t>(ids.size())).first->second);
    return out;
  };
  const auto na = number(a);
  const auto nb = number(b);
  return Differ<std::vector<std::uint32_t>>(na, nb, budget).run();
}

std::vector<Run> diff_chars(std::u32string_view a, std::u32string_view b, std::uint64_t budget) {
  return Differ<std::u32string_view>(a, b, budget).run();
}

// Counts inserts and removals, so a changed character costs 2. "abc" against "axc" is trimmed to
// "b" and "x": the result is 2, or none with a max_distance of 1.
std::optional<std::size_t> bounded_distance(std::u32string_view a, std::u32string_view b, std::size_t max_distance) {
  while (!a.empty() && !b.empty() && a.front() == b.front()) {
    a.remove_prefix(1);
    b.remove_prefix(1);
  }
  while (!a.empty() && !b.empty() && a.back() == b.back()) {
    a.remove_suffix(1);
    b.remove_suffix(1);
  }
  const Index n = static_cast<Index>(a.size()), m = static_cast<Index>(b.size());
  // No distance exceeds the sum of both lengths, so the cap also keeps a huge max_distance from
  // sizing the table.
  const Index limit = static_cast<Index>(std::min<std::size_t>(max_distance, a.size() + b.size()));
  // Each edit changes the length by one, so the length difference is a lower bound.
  if ((n > m ? n - m : m - n) > limit) return std::nullopt;
  // v[k] is the furthest x reached on diagonal k = x - y, -1 when no path reaches it.
  const Index offset = limit + 1;
  std::vector<Index> v(static_cast<std::size_t>(2 * limit + 3), -1);
  auto at = [&](Index k) -> Index& { return v[static_cast<std::size_t>(offset + k)]; };
  for (Index d = 0; d <= limit; ++d) {
    // Steps of 2: after d edits only diagonals of d's parity can be reached. Round d therefore
    // reads the other parity, left by round d - 1, and can write into the same table.
    for (Index k = -d; k <= d; k += 2) {
      if (k < -m || k > n) continue;
      Index x = 0;
      if (d > 0) {
        Index best = -1;
        // Coming from k + 1 inserts a character, allowed only while y stays within m; the next
        // line removes one, while x stays within n.
        if (k + 1 <= d - 1 && at(k + 1) >= 0 && at(k + 1) - k <= m) best = at(k + 1);
        if (k - 1 >= -(d - 1) && at(k - 1) >= 0 && at(k - 1) + 1 <= n) best = std::max(best, at(k - 1) + 1);
        if (best < 0) {
          // Overwrites the value from two rounds ago, so the next round does not build on it.
          at(k) = -1;
          continue;
        }
        x = best;
      }
      Index y = x - k;
      while (x < n && y < m && a[static_cast<std::size_t>(x)] == b[static_cast<std::size_t>(y)]) {
        ++x;
        ++y;
      }
      at(k) = x;
      if (x == n && y == m) return static_cast<std::size_t>(d);
    }
  }
  return std::nullopt;
}

std::size_t lcs_length(std::u32string_view a, std::u32string_view b) {
  std::size_t total = a.size() + b.size();
  // With the sum of both lengths as the limit a distance is always found. For "abc" and "axc": (6
  // - 2) / 2 = 2 common characters.
  std::size_t d = bounded_distance(a, b, total).value_or(total);
  return (total - d) / 2;
}

}  // namespace velk::diff
