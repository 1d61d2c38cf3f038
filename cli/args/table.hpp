#pragma once
// The command table: each command is one row, naming it once with its help, the argument
// record it is read into and its handler. The tree is declared, a parse is read and a
// command is dispatched from the same rows, so adding a command is adding a row.
//
// A group (a record with a `value` variant of commands, such as `AgentCommand`) lists its
// rows in `static const std::vector<CommandRow<Group>>& rows()`; the row makers below fill them in
// from the alternative a command is read into.

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "cli/args/parser.hpp"
#include "base/result.hpp"

namespace commands {
struct Context;
}  // namespace commands

namespace args {

template <class Group>
struct CommandRow {
  std::string name;
  std::string help;
  std::string long_help;                      // empty: the help line serves
  bool requires_subcommand = false;
  void (*declare)(Command& c) = nullptr;     // its arguments or its own rows
  base::Result<Group, ReadError> (*read)(const Matches& m) = nullptr;
  bool (*holds)(const Group& g) = nullptr;   // whether a read command is this row's
  // Runs the command; `path` is its full name ("agent run").
  base::Status (*handle)(const commands::Context& c, Group&& g, std::string_view path) = nullptr;
};

// Declares each row of `Group` as a subcommand of `parent`, in table order.
template <class Group>
void declare_rows(Command& parent) {
  for (const CommandRow<Group>& r : Group::rows()) {
    Command c = parent.subcommand(r.name, r.help, r.long_help, r.requires_subcommand);
    if (r.declare && c.declared()) r.declare(c);
  }
}

// Reads the chosen subcommand of `m` through the row of that name.
template <class Group>
base::Result<Group, ReadError> read_rows(const Matches& m) {
  const auto [name, sm] = BASE_TRY(m.required_subcommand());
  for (const CommandRow<Group>& r : Group::rows())
    if (r.name == name) return r.read(sm);
  return base::fail(ReadError::invalid_subcommand(name));
}

// Runs the handler of the row `g` was read through; `prefix` is the group's own path. Every
// row has a handler, and `g` was read through one of the rows.
template <class Group>
base::Status run_rows(const commands::Context& c, Group&& g, std::string_view prefix) {
  for (const CommandRow<Group>& r : Group::rows()) {
    if (!r.holds(g)) continue;
    std::string path = prefix.empty() ? r.name : std::string(prefix) + " " + r.name;
    return r.handle(c, std::move(g), path);
  }
  return base::fail(base::Error::format("`corvanectl {}`: no row of the command table reads this command", prefix));
}

namespace table {

template <class Group, class Alt>
bool holds(const Group& g) {
  return std::holds_alternative<Alt>(g.value);
}

template <class Args>
using Handler = base::Status (*)(const commands::Context&, const Args&);
using BareHandler = base::Status (*)(const commands::Context&);

}  // namespace table

// The declaring and reading part of a command's row; its alternative carries its argument
// record in `args`, or has none.
template <class Group, class Alt>
CommandRow<Group> read_row(std::string name, std::string help, std::string long_help = {}) {
  CommandRow<Group> r{std::move(name), std::move(help), std::move(long_help)};
  if constexpr (requires { Alt::args; }) {
    using Args = decltype(Alt::args);
    r.declare = [](Command& c) { Args::register_args(c); };
    r.read = [](const Matches& m) -> base::Result<Group, ReadError> {
      return Group{Alt{BASE_TRY(Args::from_matches(m))}};
    };
  } else {
    r.read = [](const Matches&) -> base::Result<Group, ReadError> { return Group{Alt{}}; };
  }
  r.holds = table::holds<Group, Alt>;
  return r;
}

// A command whose alternative `Alt` carries its argument record in `args`.
template <class Group, class Alt, table::Handler<decltype(Alt::args)> Handle>
CommandRow<Group> command(std::string name, std::string help, std::string long_help = {}) {
  CommandRow<Group> r = read_row<Group, Alt>(std::move(name), std::move(help), std::move(long_help));
  r.handle = [](const commands::Context& c, Group&& g, std::string_view) {
    return Handle(c, std::get<Alt>(g.value).args);
  };
  return r;
}

// A command without arguments.
template <class Group, class Alt, table::BareHandler Handle>
CommandRow<Group> bare(std::string name, std::string help) {
  CommandRow<Group> r = read_row<Group, Alt>(std::move(name), std::move(help));
  r.handle = [](const commands::Context& c, Group&&, std::string_view) { return Handle(c); };
  return r;
}

// The declaring and reading part of a group's row: `Alt` carries the sub-group in `command`.
template <class Group, class Alt>
CommandRow<Group> group_row(std::string name, std::string help) {
  using Sub = decltype(Alt::command);
  CommandRow<Group> r{std::move(name), std::move(help), {}, true};
  r.declare = [](Command& c) { Sub::register_subcommands(c); };
  r.read = [](const Matches& m) -> base::Result<Group, ReadError> {
    return Group{Alt{BASE_TRY(Sub::from_matches(m))}};
  };
  r.holds = table::holds<Group, Alt>;
  return r;
}

// A group of commands with rows of its own, which it dispatches through.
template <class Group, class Alt>
CommandRow<Group> group(std::string name, std::string help) {
  using Sub = decltype(Alt::command);
  CommandRow<Group> r = group_row<Group, Alt>(std::move(name), std::move(help));
  r.handle = [](const commands::Context& c, Group&& g, std::string_view path) {
    return run_rows<Sub>(c, std::move(std::get<Alt>(g.value).command), path);
  };
  return r;
}

// A group whose chosen subcommand goes to one handler, which reads it itself.
template <class Group, class Alt, base::Status (*Handle)(const commands::Context&, const decltype(Alt::command)&)>
CommandRow<Group> handled_group(std::string name, std::string help) {
  CommandRow<Group> r = group_row<Group, Alt>(std::move(name), std::move(help));
  r.handle = [](const commands::Context& c, Group&& g, std::string_view) {
    return Handle(c, std::get<Alt>(g.value).command);
  };
  return r;
}

}  // namespace args
