/*
 * Wraps CLI11 in a declarative command tree and a typed reading layer. Tree owns the CLI11 root
 * and a CommandInfo per command; Command handles add subcommands and arguments to both sides, so
 * that help and error texts come from our own records. parse() runs CLI11 over the words and
 * returns either an Exit, with a text and a code, or a Matches at the root. Matches then finds
 * arguments by id in CommandInfo and takes their values from the CLI11 option. The tree must be
 * fully declared before parse() and must outlive the Matches, which refer back into it.
 */
#include "cli/args/parser.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "cli/args/help.hpp"
#include "base/text.hpp"

namespace args {

namespace {

// CLI11 reads "--name=" as "--name" and then takes the next word as the value. The
// empty value is carried through the parse as this marker instead, and turned back
// into the empty text when values are read.
constexpr std::string_view kEmptyValue = "\x1f";
// CLI11 accepts "--flag=true"; giving each flag a default value that nobody types
// makes its override check refuse any value given to a flag.
constexpr std::string_view kFlagMarker = "\x1e";

// Compares the whole value, so the marker inside a longer text is left alone.
std::string unmark(std::string s) { return s == kEmptyValue ? std::string() : s; }

// Makes the placeholder from an id, "max-run" to "MAX_RUN". Only ASCII letters change, whatever
// the locale.
std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) {
    return c == '-' ? '_' : static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  });
  return s;
}

std::uint64_t max_of(Kind k) {
  switch (k) {
    case Kind::U16: return std::numeric_limits<std::uint16_t>::max();
    case Kind::U32: return std::numeric_limits<std::uint32_t>::max();
    // Callers use the result for the number kinds, so this branch serves U64.
    default: return std::numeric_limits<std::uint64_t>::max();
  }
}

// The value checks of one argument, run by CLI11 on every value it collects.
CLI::Validator value_check(const Arg& a) {
  // Copied because the validator lives on in the CLI11 option after the Arg itself has been moved
  // away.
  Kind kind = a.kind;
  bool non_empty = a.non_empty;
  return CLI::Validator(
      [kind, non_empty](std::string& value) -> std::string {
        // `value` is CLI11's own copy and could be changed here; it is left as it is so that the
        // marker survives until Matches reads it. An empty returned string means the value is
        // accepted.
        std::string shown = unmark(value);
        // Stands before the switch so that it covers kinds without further checks, such as Path.
        if (non_empty && shown.empty()) return "a value is required and it may not be empty";
        switch (kind) {
          case Kind::Text:
            // Paths are not checked this way and fall to the default branch, since a file name
            // need not be UTF-8.
            if (!base::text::is_valid_utf8(shown)) return "invalid UTF-8 was detected in the value";
            return {};
          case Kind::U16:
          case Kind::U32:
          case Kind::U64:
            // "70000" for a U16 is refused with the range 0 to 65535. The word is made printable
            // first, as it may hold broken bytes.
            if (!parse_decimal(shown, max_of(kind)))
              return fmt::format("'{}' is not a whole number from 0 to {}", base::text::from_utf8_lossy(shown),
                                 max_of(kind));
            return {};
          default:
            return {};
        }
      },
      "");
}

}  // namespace

// Accepts plain digits only: "+5", "-1", " 5" and "" give nullopt, while "007" gives 7.
std::optional<std::uint64_t> parse_decimal(std::string_view text, std::uint64_t max) {
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars reports values beyond 64 bits; the last test catches those that fit 64 bits but not
  // the caller's range, such as 65536 with a max of 65535.
  if (ec != std::errc() || end != text.data() + text.size() || v > max) return std::nullopt;
  return v;
}

// Leaves long_name empty, which is how the rest of the code recognises a positional. It starts out
// required; a caller can clear that before passing it to Command::arg.
Arg positional(std::string id, std::string help) {
  Arg a;
  a.id = std::move(id);
  a.help = std::move(help);
  a.required = true;
  return a;
}

Arg option(std::string id, Kind kind, std::string help) {
  Arg a;
  // Copied before `id` is moved below. The id keeps its underscores while the typed name gets
  // dashes: "reconnect_for" becomes `--reconnect-for`.
  a.long_name = id;
  std::replace(a.long_name.begin(), a.long_name.end(), '_', '-');
  a.id = std::move(id);
  a.kind = kind;
  a.help = std::move(help);
  return a;
}

Arg flag(std::string id, std::string help) { return option(std::move(id), Kind::Flag, std::move(help)); }

// Adds the full stop itself, so pass `help` without one: "Stop a job" with one paragraph "X" gives
// "Stop a job.\n\nX".
std::string long_help(std::string_view help, std::initializer_list<std::string_view> paragraphs) {
  std::string out = fmt::format("{}.", help);
  for (std::string_view p : paragraphs) out += fmt::format("\n\n{}", p);
  return out;
}

// ---- declaration ----------------------------------------------------------------

Tree::Tree(const std::string& name, const std::string& version, const std::string& help)
    : root_(std::make_unique<CLI::App>(help, name)), version_(version) {
  start(help);
}

// Builds a pruned tree, in which only commands named in `words` are declared in full. With
// `hollow` set, the others still appear by name and help line; without it they are left out.
Tree::Tree(const std::string& name, const std::string& version, const std::string& help,
           const std::vector<std::string>& words, bool hollow)
    : root_(std::make_unique<CLI::App>(help, name)), version_(version), pruned_(true), hollow_(hollow), words_(words) {
  // declares() uses a binary search, which needs sorted words.
  std::sort(words_.begin(), words_.end());
  start(help);
}

void Tree::start(const std::string& help) {
  // Short and long help are separate CLI11 flags, so each raises its own exception and parse() can
  // choose the mode. Subcommands inherit these flags when they are created, so they are set before
  // adopt() adds the first one.
  root_->set_help_flag("-h", "Print help");
  root_->set_help_all_flag("--help", "Print help");
  root_->set_version_flag("-V,--version", root_->get_name() + " " + version_, "Print version");
  // One subcommand per command line: without this CLI11 would chain siblings
  // ("recipe list show x") and read subcommand names where positionals belong.
  root_->require_subcommand(0, 1);
  adopt(*root_, help, {}, true);
}

// Defined here, where CLI::App is a complete type, as deleting root_ requires.
Tree::~Tree() = default;

bool Tree::declares(std::string_view name) const {
  // An unpruned tree declares every name.
  return !pruned_ || std::binary_search(words_.begin(), words_.end(), name, std::less<>());
}

Command Tree::root() { return Command(*this, *root_); }

// Throws for a command that was not adopted; find_info is the lookup for callers that can take
// null.
CommandInfo& Tree::info(const CLI::App& app) { return *infos_.at(&app); }

const CommandInfo* Tree::find_info(const CLI::App& app) const {
  auto it = infos_.find(&app);
  return it == infos_.end() ? nullptr : it->second.get();
}

// Order does not matter for fully declared commands: existing ones get the argument in this loop,
// and adopt() adds the stored globals to later ones.
void Tree::add_global(Arg a) {
  a.global = true;
  globals_.push_back(a);
  for (auto& [app, info] : infos_) Command(*this, const_cast<CLI::App&>(*app)).arg(a);
}

// Gives a CLI11 command its CommandInfo, its globals and, if it takes subcommands, a `help` child.
// The info must be in the map first, because Command::arg looks it up there.
void Tree::adopt(CLI::App& app, const std::string& help, const std::string& long_help, bool requires_subcommand) {
  auto info = std::make_unique<CommandInfo>();
  info->help = help;
  info->long_help = long_help;
  info->requires_subcommand = requires_subcommand;
  // The pointer held by the callback stays valid as infos_ grows, since the CommandInfo sits on
  // the heap under its own unique_ptr.
  CommandInfo* raw = info.get();
  infos_[&app] = std::move(info);
  // CLI11 calls this with the number of words left after the command's name.
  app.preparse_callback([raw](std::size_t remaining) { raw->nothing_after = remaining == 0; });
  for (const Arg& g : globals_) Command(*this, app).arg(g);
  // `help` is added for commands with subcommands only, so adopting it with false below ends the
  // recursion.
  if (requires_subcommand && (declares("help") || hollow_)) {
    // Every command with subcommands answers "help [COMMAND]..."; help lists it last.
    const std::string help_line = "Print this message or the help of the given subcommand(s)";
    CLI::App* h = app.add_subcommand("help", help_line);
    // When no word asks for help in a hollow tree, the name alone is enough for the subcommand
    // list.
    if (!declares("help")) return adopt_hollow(*h, help_line, true);
    adopt(*h, help_line, {}, false);
    CommandInfo& hi = *infos_.at(h);
    // Set after adopt(), which creates the info. parse() goes by this mark, not by the name.
    hi.is_help_command = true;
    Command(*this, *h).arg(Arg{.id = "command", .value_name = "COMMAND", .kind = Kind::Text,
                               .help = "The subcommand whose help to print", .list = true});
  }
}

// Records just enough for a help listing: no arguments, globals or callback.
void Tree::adopt_hollow(CLI::App& app, const std::string& help, bool is_help_command) {
  auto info = std::make_unique<CommandInfo>();
  info->help = help;
  info->is_help_command = is_help_command;
  infos_[&app] = std::move(info);
}

// Needs an attached command, so the public methods return early when app_ is null.
CommandInfo& Command::info() { return tree_->info(*app_); }

Command Command::subcommand(const std::string& name, const std::string& help, const std::string& long_help,
                            bool requires_subcommand) {
  // A detached Command hands out detached children, and all its methods do nothing. Registration
  // code can thus be written once, without asking what a pruned tree left out.
  if (!app_) return Command(*tree_);
  if (!tree_->declares(name)) {
    // The name becomes known to CLI11 and to help, but the caller gets a detached handle, so
    // nothing below it is declared.
    if (tree_->hollow_) tree_->adopt_hollow(*app_->add_subcommand(name, help), help, false);
    return Command(*tree_);
  }
  CLI::App* sub = app_->add_subcommand(name, help);
  tree_->adopt(*sub, help, long_help, requires_subcommand);
  return Command(*tree_, *sub);
}

// Makes option `id` valid only together with all of `others`. Call it after arg() has declared
// every one of them on this command, as the lookups cover just the arguments stored so far.
Command& Command::needs(std::string_view id, std::initializer_list<std::string_view> others) {
  if (!app_) return *this;
  auto find = [&](std::string_view want) -> CLI::Option* {
    for (ArgInfo& a : info().args)
      if (a.arg.id == want) return a.option;
    return nullptr;
  };
  CLI::Option* opt = find(id);
  ArgInfo* self = nullptr;
  for (ArgInfo& a : info().args)
    if (a.arg.id == id) self = &a;
  for (std::string_view other : others) {
    // Recorded on both sides: CLI11 enforces the rule, while our list keeps the declared order
    // that refusal_text uses to name missing partners.
    opt->needs(find(other));
    self->arg.needs.emplace_back(other);
  }
  return *this;
}

Command& Command::group(std::string name) {
  if (!app_) return *this;
  info().groups.push_back(std::move(name));
  return *this;
}

// Declares the argument on CLI11 and then stores it with its option. The order of calls decides
// which word a positional receives and the order of rows in help.
Command& Command::arg(Arg a) {
  if (!app_) return *this;
  if (a.value_name.empty()) a.value_name = upper(a.id);
  CLI::Option* opt = nullptr;
  if (a.kind == Kind::Flag) {
    std::string names;
    if (a.short_name) names += fmt::format("-{},", a.short_name);
    // Doubled braces print as single ones, giving `--json{...}`, the CLI11 notation for a flag
    // with a default value.
    names += fmt::format("--{}{{{}}}", a.long_name, kFlagMarker);
    opt = app_->add_flag(names);
    opt->description(a.help);
    opt->disable_flag_override();
    // A flag given twice is refused like any other argument that is not a list.
    opt->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  } else {
    std::string names;
    if (a.long_name.empty()) {
      // A name without dashes makes a CLI11 positional, known there by its placeholder; our own
      // lookups go by id.
      names = a.value_name;
    } else {
      if (a.short_name) names += fmt::format("-{},", a.short_name);
      names += "--" + a.long_name;
    }
    // The empty callback leaves the values in the option, where Matches reads them as raw text
    // after the parse.
    opt = app_->add_option(names, CLI::callback_t{}, a.help, false);
    opt->type_name(a.value_name);
    if (a.list) {
      if (a.long_name.empty()) {
        // A positional list takes all the free words it can, but at least one when it is present.
        opt->expected(1, CLI::detail::expected_max_vector_size);
        opt->allow_extra_args();
      } else {
        // An option list takes one word per occurrence; repeating the option adds more, so in
        // `--param a=1 x` the x remains free for a positional.
        opt->expected(1);
      }
      opt->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    } else {
      opt->expected(1);
      // A second `--sha` is refused, not quietly preferred over the first; refusal_text words the
      // message.
      opt->multi_option_policy(CLI::MultiOptionPolicy::Throw);
    }
    if (a.required) opt->required();
    opt->check(value_check(a));
    // This text is not run through value_check, so it must itself be valid for the kind.
    // Matches::single falls back on our stored copy.
    if (a.default_text) opt->default_str(*a.default_text);
  }
  // Links only to partners already stored, so declare them before the argument that needs them.
  for (const std::string& id : a.needs) {
    for (ArgInfo& other : info().args)
      if (other.arg.id == id) opt->needs(other.option);
  }
  // Stays last, as it moves `a` away. The option pointer is owned by CLI11.
  info().args.push_back(ArgInfo{std::move(a), opt});
  return *this;
}

// ---- reading --------------------------------------------------------------------

ReadError ReadError::missing_subcommand() {
  return {Kind::MissingSubcommand, "a subcommand is required but one was not provided"};
}
ReadError ReadError::invalid_subcommand(std::string_view name) {
  return {Kind::InvalidSubcommand, fmt::format("the subcommand '{}' wasn't recognized", name)};
}
// Names the id and not the typed spelling, since a read may ask for something that was not
// declared at all.
ReadError ReadError::missing_argument(std::string_view id) {
  return {Kind::MissingArgument, fmt::format("the following required argument was not provided: {}", id)};
}
std::string to_string(const ReadError& e) { return e.message; }

const std::string& Matches::name() const { return app_->get_name(); }

std::optional<std::pair<std::string, Matches>> Matches::subcommand() const {
  // Without a filter this gives the subcommands chosen in the parse, at most one per level because
  // of require_subcommand(0, 1).
  auto chosen = app_->get_subcommands();
  if (chosen.empty()) return std::nullopt;
  return std::make_pair(chosen.front()->get_name(), Matches(*tree_, *chosen.front()));
}

base::Result<std::pair<std::string, Matches>, ReadError> Matches::required_subcommand() const {
  auto sub = subcommand();
  if (!sub) return base::fail(ReadError::missing_subcommand());
  return std::move(*sub);
}

// Searches this command only, not its parents. A global has a separate option on each command, so
// a value typed before the subcommand is found on the parent's Matches.
const ArgInfo* Matches::find(std::string_view id) const {
  const CommandInfo* info = tree_->find_info(*app_);
  if (!info) return nullptr;
  for (const ArgInfo& a : info->args)
    if (a.arg.id == id) return &a;
  return nullptr;
}

std::optional<std::string> Matches::single(std::string_view id) const {
  const ArgInfo* a = find(id);
  if (!a) return std::nullopt;
  const auto& results = a->option->results();
  // A typed value beats the default even when empty: `--note=` comes back as "" and not as absent.
  if (!results.empty()) return unmark(results.back());
  // Unset when there is no default, which text() and number() turn into an error and the optional
  // readers into nullopt.
  return a->arg.default_text;
}

base::Result<std::string, ReadError> Matches::text(std::string_view id) const {
  auto v = single(id);
  if (!v) return base::fail(ReadError::missing_argument(id));
  return *v;
}

std::optional<std::string> Matches::optional_text(std::string_view id) const { return single(id); }

// Gives the typed values in order and ignores default_text; an undeclared id gives an empty list.
std::vector<std::string> Matches::list(std::string_view id) const {
  std::vector<std::string> out;
  if (const ArgInfo* a = find(id))
    for (const std::string& r : a->option->results()) out.push_back(unmark(r));
  return out;
}

base::Result<bool, ReadError> Matches::flag(std::string_view id) const {
  const ArgInfo* a = find(id);
  // Not declared is an error, whereas declared but not typed is simply false.
  if (!a) return base::fail(ReadError::missing_argument(id));
  return a->option->count() > 0;
}

// Parses the typed or default text again, now against the range of T. It agrees with value_check
// as long as the declared Kind matches the reader called.
template <class T>
base::Result<T, ReadError> Matches::number(std::string_view id) const {
  auto v = single(id);
  if (!v) return base::fail(ReadError::missing_argument(id));
  auto n = parse_decimal(*v, std::numeric_limits<T>::max());
  // Reports an unparsable text as missing too: 70000 declared as U64 but read through u16() ends
  // here.
  if (!n) return base::fail(ReadError::missing_argument(id));
  return static_cast<T>(*n);
}

base::Result<std::uint16_t, ReadError> Matches::u16(std::string_view id) const { return number<std::uint16_t>(id); }
base::Result<std::uint32_t, ReadError> Matches::u32(std::string_view id) const { return number<std::uint32_t>(id); }
base::Result<std::uint64_t, ReadError> Matches::u64(std::string_view id) const { return number<std::uint64_t>(id); }

std::optional<std::uint16_t> Matches::optional_u16(std::string_view id) const {
  // Any failure becomes nullopt, so the caller cannot tell an absent option from one that did not
  // parse.
  auto r = number<std::uint16_t>(id);
  if (!r) return std::nullopt;
  return *r;
}
std::optional<std::uint32_t> Matches::optional_u32(std::string_view id) const {
  auto r = number<std::uint32_t>(id);
  if (!r) return std::nullopt;
  return *r;
}

// ---- parsing --------------------------------------------------------------------

namespace {

// The chain of chosen commands, root first; valid also after a refused parse, up to
// where the parser got.
std::vector<const CLI::App*> chosen_chain(const CLI::App& root) {
  std::vector<const CLI::App*> chain{&root};
  for (;;) {
    // The unfiltered call follows what was typed: `bench nodes a` gives the root, bench and nodes.
    auto subs = chain.back()->get_subcommands();
    if (subs.empty()) break;
    chain.push_back(subs.front());
  }
  return chain;
}

std::string lower_first(std::string s) {
  // Leaves a word alone if its second letter is a capital too, so an acronym at the start
  // survives; "Could not" becomes "could not".
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z'))
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

std::vector<std::string> declared_subcommands(const CLI::App& app) {
  std::vector<std::string> names;
  for (const CLI::App* s : app.get_subcommands([](const CLI::App*) { return true; })) names.push_back(s->get_name());
  return names;
}

// The command that holds words it could not place: the first along the chain of chosen
// commands, which is the one CLI11 refuses the command line for.
const CLI::App& holding_extras(const CLI::App& root) {
  // `false` counts this command's own leftovers without those of its subcommands; otherwise the
  // root would be blamed for words left further down.
  for (const CLI::App* app : chosen_chain(root))
    if (app->remaining_size(false) > 0) return *app;
  return *chosen_chain(root).back();
}

// The words `app` could not place, in command-line order; the "--" that ended its options
// is not one of them.
std::vector<std::string> unexpected_words(const CLI::App& app) {
  std::vector<std::string> words;
  for (const std::string& w : app.remaining(false))
    if (w != "--") words.push_back(w);
  return words;
}

std::string usage_form(const Arg& a) {
  // Prints angle brackets without looking at `required`, since it is used for required arguments
  // that are missing.
  if (a.long_name.empty()) return fmt::format("<{}>{}", a.value_name, a.list ? "..." : "");
  return a.kind == Kind::Flag ? "--" + a.long_name : fmt::format("--{} <{}>", a.long_name, a.value_name);
}

// A clearer text for the refusals whose CLI11 wording names parser internals.
std::string refusal_text(const Tree& tree, const CLI::App& app, const CLI::ParseError& e) {
  // Several branches below search CLI11's English wording. If that wording does not match, control
  // falls through to the cleaned-up original message at the end, so the user still gets a text.
  std::string what = e.what();
  if (dynamic_cast<const CLI::RequiredError*>(&e)) {
    std::vector<std::string> missing;
    if (const CommandInfo* info = tree.find_info(app))
      for (const ArgInfo& a : info->args)
        if (a.arg.required && a.option->count() == 0) missing.push_back(usage_form(a.arg));
    // Empty when CLI11 demands something other than one of our arguments; its own message is then
    // used.
    if (!missing.empty()) {
      std::string list;
      for (const auto& m : missing) list += "\n  " + m;
      return fmt::format("the following required argument{} {} not provided:{}", missing.size() > 1 ? "s" : "",
                         missing.size() > 1 ? "were" : "was", list);
    }
  }
  if (dynamic_cast<const CLI::ArgumentMismatch*>(&e)) {
    // For flags the text before the phrase is the name without its dashes, so they are put back in
    // the message.
    if (auto at = what.find(" was given a disallowed flag override"); at != std::string::npos)
      return fmt::format("unexpected value for the flag '--{}'; it takes none", what.substr(0, at));
    // In the other mismatches the option's name stands before the first colon.
    std::string name = what.substr(0, what.find(':'));
    if (what.find("At Most") != std::string::npos) return fmt::format("'{}' cannot be given more than once", name);
    if (what.find(" missing") != std::string::npos)
      return fmt::format("a value is required for '{}' but none was supplied", name);
  }
  if (dynamic_cast<const CLI::RequiresError*>(&e)) {
    // Name every partner that is missing, not only the first one found, in declared
    // order: CLI11 keeps them in a set ordered by address, which differs from run to run.
    std::string name = what.substr(0, what.find(" requires "));
    // Null when the cut text is not an option's name; the general message then applies.
    const CLI::Option* opt = app.get_option_no_throw(name);
    const CommandInfo* info = tree.find_info(app);
    if (opt && info) {
      auto option_of = [&](std::string_view id) -> const CLI::Option* {
        for (const ArgInfo& a : info->args)
          if (a.arg.id == id) return a.option;
        return nullptr;
      };
      std::string missing;
      for (const ArgInfo& a : info->args) {
        if (a.option != opt) continue;
        // Partners already typed are skipped. If `--a` needs b and c and neither was given, the
        // text reads "'--a' requires --b and --c".
        for (const std::string& id : a.arg.needs)
          if (const CLI::Option* other = option_of(id); other && other->count() == 0)
            missing += (missing.empty() ? "" : " and ") + other->get_name();
      }
      if (!missing.empty()) return fmt::format("'{}' requires {}", name, missing);
    }
  }
  if (dynamic_cast<const CLI::ExtrasError*>(&e)) {
    const auto extras = unexpected_words(app);
    // A stray word where a command expects its subcommand.
    auto subs = declared_subcommands(app);
    // Speaks of a subcommand only if this command has some and none was chosen. A first word
    // starting with '-' is an option and goes to the general list below.
    if (!subs.empty() && app.get_subcommands().empty()) {
      if (!extras.empty() && !extras.front().empty() && extras.front()[0] != '-')
        return fmt::format("unrecognized subcommand '{}'", base::text::from_utf8_lossy(extras.front()));
    }
    // CLI11 joins these words backwards; name them in the order they were typed.
    if (!extras.empty()) {
      std::string list;
      for (const auto& w : extras) list += (list.empty() ? "" : " ") + base::text::from_utf8_lossy(w);
      return fmt::format("the following argument{} not expected: {}", extras.size() > 1 ? "s were" : " was", list);
    }
  }
  // The message can quote typed words, so broken UTF-8 is replaced before it is shown.
  return lower_first(base::text::from_utf8_lossy(what));
}

std::vector<std::string> mark_empty_values(const std::vector<std::string>& words) {
  std::vector<std::string> out;
  out.reserve(words.size());
  bool positional_only = false;
  for (const std::string& w : words) {
    // After "--" words are plain positionals, so one like "--x=" must pass through untouched.
    if (positional_only) {
      out.push_back(w);
      continue;
    }
    if (w == "--") positional_only = true;
    // The first '=' must also be the last character: "--note=" is marked, "--param=k=" is not, as
    // its value is "k=". The size test leaves out "--=", which has no name.
    if (w.size() > 3 && w.rfind("--", 0) == 0 && w.find('=') == w.size() - 1)
      out.push_back(w + std::string(kEmptyValue));
    else
      out.push_back(w);
  }
  return out;
}

// Code 0 and the `out` style go together with false in the third field; refusals pair code 2 and
// the `err` style with true.
Exit help_exit(const Tree& tree, const CLI::App& app, HelpMode mode, const Style& out) {
  return Exit{0, render_help(tree, app, mode, out), false};
}

}  // namespace

std::variant<Matches, Exit> parse(Tree& tree, const std::vector<std::string>& words, const Style& out,
                                  const Style& err) {
  CLI::App& root = tree.app();
  // No words at all counts as a usage error, answered with the short help and code 2.
  if (words.empty()) return Exit{2, render_help(tree, root, HelpMode::Short, err), true};

  std::vector<std::string> reversed = mark_empty_values(words);
  // CLI11's vector overload takes the words last first, so they are reversed after marking, which
  // needs the typed order to notice "--".
  std::reverse(reversed.begin(), reversed.end());
  try {
    // The help and version exceptions derive from ParseError, so their handlers must come before
    // it or they would be reported as refusals.
    root.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    // The deepest command reached is the one whose help was asked for, so `bench submit -h` shows
    // submit.
    return help_exit(tree, *chosen_chain(root).back(), HelpMode::Short, out);
  } catch (const CLI::CallForAllHelp&) {
    return help_exit(tree, *chosen_chain(root).back(), HelpMode::Long, out);
  } catch (const CLI::CallForVersion& e) {
    return Exit{0, std::string(e.what()) + "\n", false, true};
  } catch (const CLI::ParseError& e) {
    // Words left over belong to the command that could not place them, which need not be
    // the deepest one chosen ("bench --json nodes a" leaves --json with bench).
    const CLI::App& at =
        dynamic_cast<const CLI::ExtrasError*>(&e) ? holding_extras(root) : *chosen_chain(root).back();
    return Exit{2, render_error(tree, at, refusal_text(tree, at, e), err), true};
  }

  auto chain = chosen_chain(root);
  const CLI::App& last = *chain.back();
  const CommandInfo& info = tree.info(last);
  if (info.is_help_command) {
    // "help [COMMAND]...": the long help of the named command below the parent.
    const CLI::App* target = chain[chain.size() - 2];
    for (const std::string& word : Matches(tree, last).list("command")) {
      const CLI::App* next = nullptr;
      // Walks one level per word: `help bench submit` moves from the root to bench to submit. With
      // no words the parent itself is shown.
      for (const CLI::App* s : target->get_subcommands([](const CLI::App*) { return true; }))
        if (s->get_name() == word && !tree.find_info(*s)->is_help_command) next = s;
      if (!next)
        return Exit{2, render_error(tree, *target, fmt::format("unrecognized subcommand '{}'",
                                                                   base::text::from_utf8_lossy(word)), err),
                    true};
      target = next;
    }
    return help_exit(tree, *target, HelpMode::Long, out);
  }
  if (info.requires_subcommand) {
    // The command was the last word typed, so its short help is more useful than an error. If
    // something followed it, such as an option, the error below names the full path.
    if (info.nothing_after) return Exit{2, render_help(tree, last, HelpMode::Short, err), true};
    std::string path;
    for (const CLI::App* a : chain) path += (path.empty() ? "" : " ") + a->get_name();
    return Exit{2, render_error(tree, last, fmt::format("'{}' requires a subcommand but one was not provided", path),
                                err),
                true};
  }
  // Starts at the root, not at the chosen command; callers descend with required_subcommand().
  return Matches(tree, root);
}

// For problems found after parsing; it shows the root's usage, since no command is passed in.
std::string usage_error(const Tree& tree, const std::string& message, const Style& style) {
  return render_error(tree, tree.app(), message, style);
}

}  // namespace args
