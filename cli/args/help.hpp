#pragma once
// Help, usage and parser-error texts of the command tree, laid out in aligned
// columns, with colour only where the colour conventions allow it.

#include <cstddef>
#include <string>
#include <string_view>

#include "cli/args/parser.hpp"
#include "core/io/env.hpp"

namespace args {

enum class HelpMode {
  Short,  // -h: the help lines
  Long,   // --help and the help subcommand: the long helps where they exist
};

std::string render_help(const Tree& tree, const CLI::App& app, HelpMode mode, const Style& style);
// "Usage: corvanectl agent run [OPTIONS]"
std::string render_usage(const Tree& tree, const CLI::App& app, const Style& style);
// A usage error: the message, the usage of `app` and a pointer to --help.
std::string render_error(const Tree& tree, const CLI::App& app, std::string_view message, const Style& style);

// Whether output on `fd` may be coloured: NO_COLOR (set, not empty) forbids it;
// CLICOLOR_FORCE (set, not "0") forces it; CLICOLOR=0 forbids it; otherwise only on a
// terminal whose TERM is set and not "dumb" (CLICOLOR set to anything but 0 excuses TERM).
bool colour_enabled(int fd, const io::env::Environment& env);
// Columns available on `fd`: COLUMNS when it holds a number, else the terminal's width,
// else 100; never below 40 nor above 120.
std::size_t terminal_width(int fd, const io::env::Environment& env);
// Both together, for one stream.
Style style_for(int fd, const io::env::Environment& env);

}  // namespace args
