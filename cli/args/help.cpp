/*
 * Renders help pages, usage lines and error texts from the tree of commands, and works out the
 * colour and width to use for an output stream. CLI11's App supplies names, parents and declared
 * subcommands, while the tree's CommandInfo supplies the help texts and arguments. render_help
 * collects Rows and hands them to render_rows, which aligns and wraps them; render_error and
 * render_help both embed render_usage. Widths are always measured on plain text, with styling
 * added separately.
 */
#include "cli/args/help.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "base/text.hpp"

namespace args {

namespace {

// Escape sequences take no room on screen but would be counted by width_of, so styled text must
// stay out of the width sums.
constexpr std::string_view kBold = "\x1b[1m";
constexpr std::string_view kUnderline = "\x1b[4m";
constexpr std::string_view kRed = "\x1b[31m";
constexpr std::string_view kReset = "\x1b[0m";
constexpr std::size_t kLongIndent = 10;

std::string heading(const Style& s, std::string_view text) {
  if (!s.colour) return std::string(text);
  return fmt::format("{}{}{}{}", kBold, kUnderline, text, kReset);
}

std::string literal(const Style& s, std::string_view text) {
  if (!s.colour) return std::string(text);
  return fmt::format("{}{}{}", kBold, text, kReset);
}

// Counts characters and not bytes, so that text beyond ASCII still lines up.
std::size_t width_of(std::string_view text) { return base::text::char_count(text); }

// Splits `text` into lines of at most `avail` characters at blanks; a word longer
// than a line stands alone. Line breaks in the text are kept.
std::vector<std::string> wrap(std::string_view text, std::size_t avail) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // `<=` lets empty text, or text ending in a line break, yield one last empty line: "a\n" gives
  // "a" and "".
  while (start <= text.size()) {
    std::size_t nl = text.find('\n', start);
    std::string_view para = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    std::string line;
    std::size_t pos = 0;
    // Tells "a word was placed" apart from "the line is empty": blanks in a row make empty words,
    // and this keeps them, so "  a" comes out with its indent.
    bool any = false;
    while (pos <= para.size()) {
      std::size_t sp = para.find(' ', pos);
      std::string_view word = para.substr(pos, sp == std::string_view::npos ? std::string_view::npos : sp - pos);
      // The 1 is the joining blank. With avail 9, "print the help" breaks after "the": 5 + 1 + 3
      // fits, 9 + 1 + 4 does not. An avail of 0 turns wrapping off.
      if (any && avail > 0 && width_of(line) + 1 + width_of(word) > avail) {
        lines.push_back(line);
        line.clear();
        any = false;
      }
      if (any) line += ' ';
      line += word;
      any = true;
      if (sp == std::string_view::npos) break;
      pos = sp + 1;
    }
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return lines;
}

std::string command_path(const CLI::App& app) {
  std::vector<std::string> names;
  // Climbs from the command to the root, so the names come out deepest first and are joined in
  // reverse.
  for (const CLI::App* a = &app; a; a = a->get_parent()) names.push_back(a->get_name());
  std::string out;
  for (auto it = names.rbegin(); it != names.rend(); ++it) out += (out.empty() ? "" : " ") + *it;
  return out;
}

std::vector<const CLI::App*> subcommands_in_order(const CLI::App& app, const Tree& tree) {
  std::vector<const CLI::App*> subs, helps;
  // The filter makes CLI11 return the declared subcommands; without one it returns those chosen in
  // the parse.
  for (const CLI::App* s : app.get_subcommands([](const CLI::App*) { return true; })) {
    const CommandInfo* i = tree.find_info(*s);
    (i && i->is_help_command ? helps : subs).push_back(s);
  }
  // adopt() adds `help` before a command's other subcommands, so it is moved to the end here.
  subs.insert(subs.end(), helps.begin(), helps.end());
  return subs;
}

std::string positional_form(const Arg& a) {
  std::string name = a.required ? fmt::format("<{}>", a.value_name) : fmt::format("[{}]", a.value_name);
  return a.list ? name + "..." : name;
}

std::string option_form(const Arg& a) {
  // Four blanks take the place of "-x, ", so that long names line up whether or not there is a
  // short one.
  std::string out = a.short_name ? fmt::format("-{}, ", a.short_name) : std::string("    ");
  out += "--" + a.long_name;
  if (a.kind != Kind::Flag) out += fmt::format(" <{}>", a.value_name);
  return out;
}

// The two left texts must show the same characters: `left` is measured and `styled_left` is
// printed.
struct Row {
  std::string left;          // plain text of the left column
  std::string styled_left;   // the same with colour
  std::string help;          // the help line
  std::string long_help;     // the long help, or the help line
};

bool has_long(const CommandInfo& info) {
  if (!info.long_help.empty()) return true;
  return std::any_of(info.args.begin(), info.args.end(), [](const ArgInfo& a) { return !a.arg.long_help.empty(); });
}

std::string with_default(std::string text, const Arg& a) {
  if (a.default_text) text += fmt::format(" [default: {}]", *a.default_text);
  return text;
}

void render_rows(std::string& out, const std::vector<Row>& rows, HelpMode mode, const Style& s) {
  if (mode == HelpMode::Long) {
    bool first = true;
    for (const Row& r : rows) {
      // Puts a blank line before each row that has help text, except the first row.
      if (!first && !r.long_help.empty()) out += "\n";
      first = false;
      out += "  " + r.styled_left + "\n";
      if (r.long_help.empty()) continue;
      // Below this width the text is left unwrapped, as avail becomes 0. A width of 100 leaves 90
      // columns.
      std::size_t avail = s.width > kLongIndent + 20 ? s.width - kLongIndent : 0;
      for (const std::string& line : wrap(r.long_help, avail))
        out += line.empty() ? "\n" : std::string(kLongIndent, ' ') + line + "\n";
    }
    return;
  }
  std::size_t col = 0;
  // The widest left text sets the column. For "-h, --help" (10) and "    --port <PORT>" (17), col
  // is 17 and indent 21, so a width of 100 leaves 79 for the help text.
  for (const Row& r : rows) col = std::max(col, width_of(r.left));
  std::size_t indent = 2 + col + 2;
  // Leaves the text unwrapped unless more than 30 columns remain; with indent 21, a width of 50
  // gives 0.
  std::size_t avail = s.width > indent + 30 ? s.width - indent : 0;
  for (const Row& r : rows) {
    out += "  " + r.styled_left;
    if (r.help.empty()) {
      out += "\n";
      continue;
    }
    // Pads by the plain width, so the first help line starts where the indent places the lines
    // after it.
    out += std::string(col - width_of(r.left) + 2, ' ');
    auto lines = wrap(r.help, avail);
    for (std::size_t i = 0; i < lines.size(); ++i)
      out += (i ? std::string(indent, ' ') : std::string()) + lines[i] + "\n";
  }
}

}  // namespace

std::string render_usage(const Tree& tree, const CLI::App& app, const Style& s) {
  const CommandInfo* info = tree.find_info(app);
  std::string out = heading(s, "Usage:") + " " + literal(s, command_path(app));
  bool has_options = false;
  std::string positionals;
  if (info) {
    for (const ArgInfo& a : info->args) {
      // An empty long name is what marks a positional. The built-in help and version flags are not
      // among info->args, so they do not bring up "[OPTIONS]" by themselves.
      if (a.arg.long_name.empty())
        positionals += " " + positional_form(a.arg);
      else
        has_options = true;
    }
  }
  if (has_options) out += " [OPTIONS]";
  out += positionals;
  if (info && info->requires_subcommand) out += " <COMMAND>";
  return out;
}

std::string render_help(const Tree& tree, const CLI::App& app, HelpMode mode, const Style& s) {
  const CommandInfo* info = tree.find_info(app);
  std::string out;
  std::string about = info ? (mode == HelpMode::Long && !info->long_help.empty() ? info->long_help : info->help) : "";
  if (!about.empty()) {
    for (const std::string& line : wrap(about, s.width)) out += line + "\n";
    out += "\n";
  }
  out += render_usage(tree, app, s) + "\n";

  auto subs = subcommands_in_order(app, tree);
  if (!subs.empty()) {
    std::vector<Row> rows;
    for (const CLI::App* sub : subs) {
      const CommandInfo* si = tree.find_info(*sub);
      std::string help = si ? si->help : sub->get_description();
      rows.push_back(Row{sub->get_name(), literal(s, sub->get_name()), help, help});
    }
    out += "\n" + heading(s, "Commands:") + "\n";
    // Subcommands stay a compact table even in a long help page, hence Short and not `mode`.
    render_rows(out, rows, HelpMode::Short, s);
  }

  std::vector<Row> positionals, options;
  if (info) {
    for (const ArgInfo& a : info->args) {
      const Arg& arg = a.arg;
      std::string long_text = with_default(arg.long_help.empty() ? arg.help : arg.long_help, arg);
      std::string short_text = with_default(arg.help, arg);
      if (arg.long_name.empty()) {
        std::string left = positional_form(arg);
        positionals.push_back(Row{left, literal(s, left), short_text, long_text});
      } else {
        std::string left = option_form(arg);
        // Searches from 4 to skip the short-name prefix. In "    --port <PORT>" the blank is found
        // at 10, so "    --port" is styled and " <PORT>" stays plain.
        std::string styled = arg.kind == Kind::Flag
                                 ? literal(s, left)
                                 : literal(s, left.substr(0, left.find(' ', 4))) + left.substr(left.find(' ', 4));
        options.push_back(Row{left, styled, short_text, long_text});
      }
    }
  }
  bool more = info && has_long(*info);
  std::string help_text = mode == HelpMode::Long ? (more ? "Print help (-h for a summary)" : "Print help")
                                                 : (more ? "Print help (--help for more)" : "Print help");
  // Help and version are declared directly on CLI11 by Tree::start and are missing from
  // info->args, so their rows are added by hand.
  options.push_back(Row{"-h, --help", literal(s, "-h, --help"), help_text, help_text});
  // The version flag exists on the root alone.
  if (app.get_parent() == nullptr)
    options.push_back(Row{"-V, --version", literal(s, "-V, --version"), "Print version", "Print version"});

  if (!positionals.empty()) {
    out += "\n" + heading(s, "Arguments:") + "\n";
    render_rows(out, positionals, mode, s);
  }
  out += "\n" + heading(s, "Options:") + "\n";
  render_rows(out, options, mode, s);
  return out;
}

std::string render_error(const Tree& tree, const CLI::App& app, std::string_view message, const Style& s) {
  std::string label = s.colour ? fmt::format("{}{}error:{}", kBold, kRed, kReset) : "error:";
  return fmt::format("{} {}\n\n{}\n\nFor more information, try '{}'.\n", label, message, render_usage(tree, app, s),
                     literal(s, "--help"));
}

bool colour_enabled(int fd, const io::env::Environment& env) {
  auto v = [&](const char* name) { return env.raw(name); };
  // The order of these tests is the precedence: NO_COLOR wins even when CLICOLOR_FORCE is set.
  if (auto no = v("NO_COLOR"); no && !no->empty()) return false;
  if (auto force = v("CLICOLOR_FORCE"); force && !force->empty() && *force != "0") return true;
  auto clicolor = v("CLICOLOR");
  if (clicolor && *clicolor == "0") return false;
  // Comes before the last line, so CLICOLOR=1 can make up for a missing TERM but does not colour a
  // pipe.
  if (!isatty(fd)) return false;
  auto term = v("TERM");
  bool term_ok = term && !term->empty() && *term != "dumb";
  return term_ok || (clicolor && !clicolor->empty());
}

std::size_t terminal_width(int fd, const io::env::Environment& env) {
  std::size_t w = 100;
  // Any non-empty COLUMNS settles the question: "abc" or a number above 10000 keeps 100, and the
  // terminal is not asked.
  if (auto c = env.raw("COLUMNS"); c && !c->empty()) {
    if (auto n = parse_decimal(*c, 10000)) w = *n;
  } else if (isatty(fd)) {
    winsize ws{};
    // A reported width of 0 columns is no usable size, so 100 stays.
    if (ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) w = ws.ws_col;
  }
  // COLUMNS=200 gives 120 and COLUMNS=20 gives 40.
  return std::clamp<std::size_t>(w, 40, 120);
}

Style style_for(int fd, const io::env::Environment& env) {
  return Style{colour_enabled(fd, env), terminal_width(fd, env)};
}

}  // namespace args
