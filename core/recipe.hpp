#pragma once
// A recipe: a validated YAML document naming a model, the engine's container image, the
// settings it starts with and how many nodes it runs on. Parsing and launching are
// separate questions: a recipe that may not be launched (it carries keys that would run
// commands, or targets another runtime) still parses, so it can be listed and shown with
// its reason; only a launch refuses it.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/result.hpp"
#include "core/scalar.hpp"
#include "core/yaml.hpp"

namespace recipe {

// Top-level keys that would make the tool run something a recipe supplies. Their presence
// makes a recipe unlaunchable; they are reported in this order.
inline constexpr std::array<std::string_view, 8> EXECUTABLE_CONTENT_KEYS = {
    "pre_exec", "post_exec", "post_commands", "stop_after_post", "mods", "builder", "builder_config", "executor_config",
};

// Where a recipe's text came from; it decides the recipe's qualified name.
struct RecipeSource {
  struct Builtin {
    std::string path;  // inside the built-in tree, e.g. "qwen3.6/qwen3.6-27b-fp8.yaml"
    bool operator==(const Builtin&) const = default;
  };
  struct Remote {
    std::string registry;
    std::string url;
    bool operator==(const Remote&) const = default;
  };
  struct Local {
    std::string path;  // as the user gave it
    bool operator==(const Local&) const = default;
  };
  std::variant<Builtin, Remote, Local> where;

  static RecipeSource builtin(std::string path) { return {Builtin{std::move(path)}}; }
  static RecipeSource remote(std::string registry, std::string url) {
    return {Remote{std::move(registry), std::move(url)}};
  }
  static RecipeSource local(std::string path) { return {Local{std::move(path)}}; }
  bool operator==(const RecipeSource&) const = default;
};

// Why a text is not a recipe. Every display text begins with the recipe's name.
struct RecipeError {
  // Refused: a recipe file that exists but was not read (not a regular file, outside its
  // registry, too large, unreadable).
  enum class Kind { Parse, MissingModel, MissingContainer, FlagShaped, Refused };
  Kind kind = Kind::Parse;
  std::string name;
  yaml::Error source;  // Parse: the reader's error
  std::string field;   // FlagShaped: `model` or `container`
  std::string value;   // FlagShaped: the whole value as written
  std::string file;    // Parse: the file the text was read from, when there was one
  std::string reason;  // Refused: why the file was not read, naming it
};
std::string to_string(const RecipeError& e);
// The display text, with the reader's error as its cause for Parse.
base::Error to_error(const RecipeError& e);

// Why a parsed recipe may not be launched. The texts carry no recipe name.
struct NotLaunchable {
  enum class Kind { ExecutableContent, ForeignRuntime, NoRuntimeDeclared };
  Kind kind = Kind::ExecutableContent;
  std::vector<std::string> keys;  // ExecutableContent
  std::string text;               // ForeignRuntime: the runtime; NoRuntimeDeclared: the schema version
};
std::string to_string(const NotLaunchable& e);
base::Error to_error(const NotLaunchable& e);

class Recipe {
 public:
  std::string name;
  RecipeSource source;
  std::string recipe_version;
  std::string model;
  std::optional<std::string> model_revision;
  std::string container;
  // Absent for the engine's own runtime; the declared runtime otherwise, empty when the
  // document declares none.
  std::optional<std::string> foreign_runtime;
  std::optional<std::string> description;
  std::uint32_t min_nodes = 1;
  std::optional<std::uint32_t> max_nodes;  // absent: unbounded
  std::map<std::string, scalar::ScalarValue> defaults;
  std::map<std::string, std::string> env;
  std::vector<std::string> executable_keys;  // in EXECUTABLE_CONTENT_KEYS order
  std::vector<std::string> unknown_keys;     // in key order

  // The only way to make a recipe: `name` is the file stem or requested name.
  static base::Result<Recipe, RecipeError> parse(std::string_view name, std::string_view text, RecipeSource source);

  base::Result<void, NotLaunchable> launchable() const;
  bool is_launchable() const { return launchable().ok(); }
  // "@corvane/{name}", "@{registry}/{name}", or a local file's path.
  std::string qualified_name() const;
  // The fingerprint of the launch-relevant content: 64 lower-case hexadecimal digits.
  std::string content_hash() const;

 private:
  Recipe() = default;
};

}  // namespace recipe
