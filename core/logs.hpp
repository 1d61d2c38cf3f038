#pragma once
// Text that comes from outside the program (container logs, a peer's reasons, a registry's
// recipe fields) made safe to show on a terminal or in the web page: a hostile text must
// not be able to move the cursor, rewrite what was printed before it, set the clipboard or
// reorder the characters around it.

#include <cstddef>
#include <string>
#include <string_view>

namespace logs {

// Characters kept before the text is cut and "…" appended.
inline constexpr std::size_t kMaxChars = 2000;

// Drops terminal escape sequences (control sequences up to their final letter, operating-
// system commands up to BEL or ESC), every C0 control but the tab (line breaks included),
// DEL and the C1 controls, and the bidirectional embedding, override and isolate controls;
// keeps everything else. After `kMaxChars` kept characters "…" is appended and the rest is
// ignored. Invalid UTF-8 is kept as U+FFFD. Cannot fail.
std::string sanitize(std::string_view text);

// Each line of a text (split at line feeds) sanitised on its own, the line feeds kept:
// for texts whose lines are meant, such as a description or a report of several lines.
std::string sanitize_lines(std::string_view text);

// Whether `sanitize` drops the character wherever it stands: every C0 control but the tab,
// DEL, the C1 controls and the bidirectional embedding, override and isolate controls.
bool is_dropped(char32_t c);

}  // namespace logs
