/*
 * Gathers the home directory, model-cache directory, environment and user ids into one snapshot,
 * and substitutes variables in text from it. `capture` copies the variables out of the given
 * environment, and `expand` looks names up in that copy alone, so later changes to the environment
 * do not reach it. Expansion is a single pass from left to right over decoded characters.
 */
#include "core/host.hpp"

#include <filesystem>

#include "base/text.hpp"

namespace host {

namespace {

bool is_name_char(char32_t c) { return c == U'_' || base::text::is_alphanumeric(c); }

}  // namespace

std::string HostSnapshot::expand(std::string_view text) const {
  std::string out;
  auto lookup = [&](std::string_view name) {
    if (auto it = vars.find(std::string(name)); it != vars.end()) out += it->second;
  };
  std::size_t i = 0;
  while (i < text.size()) {
    base::text::Decoded d = base::text::decode_next(text.substr(i));
    if (d.cp != U'$') {
      out.append(text.substr(i, d.len));
      i += d.len;
      continue;
    }
    i += d.len;
    if (i == text.size()) {
      out += '$';
      break;
    }
    if (text[i] == '{') {
      std::size_t close = text.find('}', i + 1);
      std::string_view name = text.substr(i + 1, close == std::string_view::npos ? std::string_view::npos : close - i - 1);
      // `a${}b` becomes `a$b`. A brace that is never closed takes the rest of the text as its
      // name.
      if (name.empty())
        out += '$';
      else
        lookup(name);
      i = close == std::string_view::npos ? text.size() : close + 1;
      continue;
    }
    std::size_t end = i;
    // For `$HOME/x` the scan stops at the slash: `HOME` is looked up and `/x` is copied by later
    // rounds.
    while (end < text.size()) {
      base::text::Decoded n = base::text::decode_next(text.substr(end));
      if (!n.valid || !is_name_char(n.cp)) break;
      end += n.len;
    }
    if (end == i) {
      // Not a reference: the dollar sign stands, and the next character is read as usual.
      out += '$';
      continue;
    }
    lookup(text.substr(i, end - i));
    i = end;
  }
  return out;
}

base::Result<HostSnapshot> capture(const io::env::Environment& env, std::optional<platform::PosixUser> user) {
  HostSnapshot s;
  s.home = BASE_TRY(platform::home_string(env));
  if (user) s.user = std::make_pair(user->uid, user->gid);
  // A value that is not UTF-8 makes `text` fail, so it gets the default as well.
  if (auto hf = env.text("HF_HOME"))
    s.hf_home = *hf;  // unchanged, even when empty
  else
    s.hf_home = (std::filesystem::path(s.home) / ".cache" / "huggingface").string();
  for (const auto& [name, value] : env.vars()) {
    if (!base::text::is_valid_utf8(name) || !base::text::is_valid_utf8(value)) continue;
    s.vars.emplace(name, value);
  }
  return s;
}

}  // namespace host
