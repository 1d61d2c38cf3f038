#pragma once
// Name suggestions: when a name matches nothing, up to three existing names close to it
// ("Did you mean …?"). Closeness is the edit distance in characters, with a limit that
// grows with the names' length, and a long enough prefix of a name counts as a match.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nearest {

// Levenshtein distance over Unicode scalar values: each insertion, deletion or
// substitution costs 1; case-sensitive; no transpositions.
std::size_t edit_distance(std::string_view a, std::string_view b);

// (distance, candidate) when the candidate is close enough to the query; `query_chars` is
// the query's character count, computed once per query.
std::optional<std::pair<std::size_t, std::string_view>> score_candidate(std::string_view query,
                                                                        std::size_t query_chars,
                                                                        std::string_view candidate);

// At most three candidate names, nearest first, ties in byte order; a name given twice is
// suggested once.
std::vector<std::string> closest(std::string_view query, const std::vector<std::string_view>& candidates);
// As `closest`, suggesting only names that `keep` accepts. It is asked about close names
// only, nearest first, until three are found.
std::vector<std::string> closest_if(std::string_view query, const std::vector<std::string_view>& candidates,
                                    const std::function<bool(std::string_view)>& keep);

// Any ordered sequence of texts as candidates.
template <class Range>
std::vector<std::string> closest(std::string_view query, const Range& candidates) {
  std::vector<std::string_view> views;
  for (const auto& c : candidates) views.emplace_back(c);
  return closest(query, views);
}

// ". Did you mean a, b?" for a non-empty list; the empty text otherwise.
std::string did_you_mean(const std::vector<std::string>& names);

}  // namespace nearest
