/*
 * Ranks existing names by closeness to a mistyped one and words the best as a question. Each
 * candidate gets a score or is discarded, the survivors are sorted by score and then name, and the
 * list is read from the front until enough are accepted. An optional filter is applied last, so it
 * sees only names already found close.
 */
#include "core/nearest.hpp"

#include <algorithm>

#include "base/text.hpp"

namespace nearest {

namespace {

constexpr std::size_t kMaxSuggestions = 3;

std::vector<char32_t> chars_of(std::string_view s) {
  std::vector<char32_t> out;
  base::text::for_each_char(s, [&](char32_t c) { out.push_back(c); });
  return out;
}

}  // namespace

std::size_t edit_distance(std::string_view a, std::string_view b) {
  std::vector<char32_t> ca = chars_of(a);
  std::vector<char32_t> cb = chars_of(b);
  if (ca.empty()) return cb.size();
  if (cb.empty()) return ca.size();
  // Two rows replace the full table: `prev[j]` is the distance from the first `i` characters of
  // `a` to the first `j` of `b`. The swap after each row leaves the finished one in `prev`, which
  // is why the result is read from there.
  std::vector<std::size_t> prev(cb.size() + 1), cur(cb.size() + 1);
  for (std::size_t j = 0; j <= cb.size(); ++j) prev[j] = j;
  for (std::size_t i = 0; i < ca.size(); ++i) {
    cur[0] = i + 1;
    for (std::size_t j = 0; j < cb.size(); ++j) {
      std::size_t substitution = prev[j] + (ca[i] == cb[j] ? 0 : 1);
      cur[j + 1] = std::min({cur[j] + 1, prev[j + 1] + 1, substitution});
    }
    std::swap(prev, cur);
  }
  return prev[cb.size()];
}

std::optional<std::pair<std::size_t, std::string_view>> score_candidate(std::string_view query,
                                                                        std::size_t query_chars,
                                                                        std::string_view candidate) {
  // A long enough beginning of a name is what people type when they cannot remember the
  // rest; it costs no distance computation at all.
  if (query_chars >= 4 && query.size() < candidate.size() && candidate.substr(0, query.size()) == query) {
    // Distance 0 ranks a prefix match ahead of every near miss, however long the rest of the name
    // is.
    return std::pair<std::size_t, std::string_view>(0, candidate);
  }
  std::size_t d = edit_distance(query, candidate);
  std::size_t longer = std::max(query_chars, base::text::char_count(candidate));
  // A quarter of the longer name, held between 2 and 5: 6 characters allow 2 edits, 12 allow 3 and
  // 40 allow 5.
  std::size_t limit = std::clamp<std::size_t>(longer / 4, 2, 5);
  if (d > limit) return std::nullopt;
  return std::pair<std::size_t, std::string_view>(d, candidate);
}

std::vector<std::string> closest_if(std::string_view query, const std::vector<std::string_view>& candidates,
                                    const std::function<bool(std::string_view)>& keep) {
  std::size_t query_chars = base::text::char_count(query);
  std::vector<std::pair<std::size_t, std::string_view>> kept;
  for (std::string_view c : candidates) {
    if (auto scored = score_candidate(query, query_chars, c)) kept.push_back(*scored);
  }
  std::stable_sort(kept.begin(), kept.end());
  std::vector<std::string> out;
  for (std::size_t i = 0; i < kept.size() && out.size() < kMaxSuggestions; ++i) {
    // Equal names sort side by side; one listed by several sources is suggested once.
    if (i > 0 && kept[i].second == kept[i - 1].second) continue;
    // A rejected name takes up no place, so the next nearest can fill it. Since repeats are
    // skipped first, the filter is asked once per name.
    if (keep && !keep(kept[i].second)) continue;
    out.emplace_back(kept[i].second);
  }
  return out;
}

std::vector<std::string> closest(std::string_view query, const std::vector<std::string_view>& candidates) {
  // The null filter accepts every name.
  return closest_if(query, candidates, nullptr);
}

std::string did_you_mean(const std::vector<std::string>& names) {
  if (names.empty()) return {};
  std::string joined;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) joined += ", ";
    joined += names[i];
  }
  return ". Did you mean " + joined + "?";
}

}  // namespace nearest
