/*
 * Plays both ends of a pairing as child processes and answers yes for each. The joiner's command
 * line needs the code that the host prints, so the host is started first and must be waiting
 * before the joiner is spawned. A failed step returns at once with the captured output, and the
 * process destructors then end whatever still runs.
 */
#include "support/pair_ceremony.hpp"

#include <regex>

#include "support/agent_process.hpp"

namespace testsupport {

std::string pairing_code_of(PromptedProcess& pair) {
  if (!pair.wait_for_out("  Waiting\u2026\n")) return "";
  std::smatch m;
  const std::string out = pair.out();
  // The newline ends the match, so "--code 12345678" yields "12345678" while nine digits yield
  // nothing.
  static const std::regex code_re("--code ([0-9]{8})\n");
  if (!std::regex_search(out, m, code_re)) return "";
  return m[1];
}

std::string pair_dirs(const std::filesystem::path& host_dir, const std::filesystem::path& joiner_dir,
                      std::uint16_t port, const std::string& path) {
  constexpr const char* kPrompt = "  Do they match? [y/N] ";
  PromptedProcess pair({"agent", "pair", "--port", std::to_string(port)}, agent_env(host_dir, path), host_dir, "pair");
  const std::string code = pairing_code_of(pair);
  auto said = [&](const PromptedProcess& p) { return "\n--- out:\n" + p.out() + "\n--- err:\n" + p.err(); };
  if (code.empty()) return "agent pair printed no code" + said(pair);
  PromptedProcess add({"peer", "add", "127.0.0.1:" + std::to_string(port), "--code", code},
                      agent_env(joiner_dir, path), joiner_dir, "add");
  // Both prompts must be showing before either side is answered.
  if (!pair.wait_for_out(kPrompt) || !add.wait_for_out(kPrompt))
    return "no verification prompt" + said(pair) + said(add);
  pair.send("y\n");
  add.send("y\n");
  if (pair.wait_exit() != std::optional<int>(0)) return "agent pair failed" + said(pair);
  if (add.wait_exit() != std::optional<int>(0)) return "peer add failed" + said(add);
  return "";
}

}  // namespace testsupport
