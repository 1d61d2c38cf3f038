/*
 * Turns typed error values into one-line debug texts. Each debug overload picks the fields that
 * belong to the error's kind and builds the text with Form, or with wrapped when a variant holds a
 * single value. An error nested in another is rendered first by its own overload, so translation
 * errors draw on the recipe and flag forms, registry errors on the recipe form, and recipe parse
 * errors on the YAML form.
 */
#include "core/debug.hpp"

#include <variant>

#include "protocol/json/debug.hpp"

namespace {

// `Name { a: 1, b: "x" }`, built field by field; a value already in its debug form is
// passed as `shown`.
class Form {
 public:
  explicit Form(std::string_view name) : out_(name) {}
  // Returns the same object so calls can be chained; the temporary Form in such a chain lives
  // until the end of the full expression, which includes done().
  template <class T>
  Form& field(std::string_view name, const T& value) {
    return shown(name, json::debug_string(value));
  }
  Form& shown(std::string_view name, std::string_view form) {
    // The first field opens the brace and later ones add a comma: fields a and b on `P` grow from
    // `P { a: 1` to `P { a: 1, b: 2`.
    out_ += fields_ ? ", " : " { ";
    ++fields_;
    out_ += name;
    out_ += ": ";
    out_ += form;
    return *this;
  }
  // Without fields the bare name is returned, with no empty braces. The buffer is moved out, so
  // this must be the last call on the object.
  std::string done() { return fields_ ? std::move(out_) + " }" : std::move(out_); }

 private:
  std::string out_;
  // Doubles as the sign that a brace is open and done() has to close it.
  int fields_ = 0;
};

// `Name(value)`.
std::string wrapped(std::string_view name, std::string_view form) {
  return std::string(name) + "(" + std::string(form) + ")";
}

}  // namespace

std::string yaml::debug(const Error& e) {
  return Form("Error")
      .field("message", e.message)
      .field("path", e.path)
      .field("line", e.mark.line)
      .field("column", e.mark.column)
      .done();
}

std::string recipe::debug(const RecipeError& e) {
  switch (e.kind) {
    // The nested text goes through shown, because field would format the finished form again as a
    // string value.
    case RecipeError::Kind::Parse: return Form("Parse").field("name", e.name).shown("source", yaml::debug(e.source)).done();
    case RecipeError::Kind::MissingModel: return Form("MissingModel").field("name", e.name).done();
    case RecipeError::Kind::MissingContainer: return Form("MissingContainer").field("name", e.name).done();
    case RecipeError::Kind::FlagShaped:
      return Form("FlagShaped").field("name", e.name).field("field", e.field).field("value", e.value).done();
    case RecipeError::Kind::Refused: return Form("Refused").field("name", e.name).field("reason", e.reason).done();
  }
  // Reached only when kind matches none of the cases; the result is then an empty text.
  return {};
}

std::string recipe::debug(const NotLaunchable& e) {
  switch (e.kind) {
    case NotLaunchable::Kind::ExecutableContent: return wrapped("ExecutableContent", json::debug_string(e.keys));
    // This kind and the next both read the `text` member, so only the variant name tells them
    // apart.
    case NotLaunchable::Kind::ForeignRuntime: return wrapped("ForeignRuntime", json::debug_string(e.text));
    case NotLaunchable::Kind::NoRuntimeDeclared: return wrapped("NoRuntimeDeclared", json::debug_string(e.text));
  }
  return {};
}

std::string flags::debug(const AliasConflict& e) {
  return Form("AliasConflict").field("first", e.first).field("second", e.second).field("flag", e.flag).done();
}

std::string registry::debug(const ResolveError& e) {
  using K = ResolveError::Kind;
  switch (e.kind) {
    case K::NoSuchRegistry: return Form("NoSuchRegistry").field("registry", e.registry).field("close", e.close).done();
    case K::NotFound:
      return Form("NotFound").field("name", e.name).field("registry", e.registry).field("close", e.close).done();
    case K::NotFoundAnywhere: return Form("NotFoundAnywhere").field("name", e.name).field("close", e.close).done();
    case K::Ambiguous: return Form("Ambiguous").field("name", e.name).field("registries", e.registries).done();
    // The inner error keeps its own variant name, as in `Recipe(MissingModel { name: "x" })`.
    case K::Recipe: return wrapped("Recipe", recipe::debug(e.recipe));
  }
  return {};
}

std::string docker::translate::debug(const TranslateError& e) {
  using E = TranslateError;
  return std::visit(
      [](const auto& d) -> std::string {
        using D = std::decay_t<decltype(d)>;
        // This is the alternative nested in TranslateError; its source is the separate
        // recipe::NotLaunchable, rendered by that overload.
        if constexpr (std::is_same_v<D, E::NotLaunchable>) {
          return Form("NotLaunchable").field("name", d.name).shown("source", recipe::debug(d.source)).done();
        } else if constexpr (std::is_same_v<D, E::EgressOverride>) {
          return Form("EgressOverride").field("name", d.name).field("key", d.key).done();
        } else if constexpr (std::is_same_v<D, E::AliasConflict>) {
          return Form("AliasConflict").field("name", d.name).shown("source", flags::debug(d.source)).done();
        } else if constexpr (std::is_same_v<D, E::NodeCountMismatch>) {
          return Form("NodeCountMismatch")
              .field("name", d.name)
              .field("required", d.required)
              .field("supplied", d.supplied)
              .done();
        } else {
          // Takes whichever alternative the branches above did not name, so a type added to the
          // variant lands here and compiles only if it has `name` and `addr`.
          return Form("BadRendezvousAddress").field("name", d.name).field("addr", d.addr).done();
        }
      },
      e.detail);
}

