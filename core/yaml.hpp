#pragma once
// One YAML document read into a tree of nodes, keeping what typed readers need to
// decide a value's kind: each scalar's text as written, its style (a quoted "2" is
// text) and its tag. Documents arrive from remote registries, so aliases are expanded
// within a fixed budget and nesting is bounded: a small hostile text can never grow
// into a huge tree or exhaust the stack.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/result.hpp"

namespace yaml {

enum class Kind { Scalar, Sequence, Mapping };
enum class Style { Plain, SingleQuoted, DoubleQuoted, Literal, Folded };

// 1-based position of a node in the text; line 0 when unknown (built, not read).
struct Mark {
  std::size_t line = 0;
  std::size_t column = 0;
};

struct Entry;

struct Node {
  Kind kind = Kind::Scalar;
  // A scalar's content, exactly as the document gives it after unescaping.
  std::string text;
  Style style = Style::Plain;
  // The explicit tag in full form ("tag:yaml.org,2002:int", "!local"); empty when none.
  std::string tag;
  std::vector<Node> items;     // a sequence's items
  std::vector<Entry> entries;  // a mapping's entries, in document order
  Mark mark;

  bool is_scalar() const { return kind == Kind::Scalar; }
  bool is_sequence() const { return kind == Kind::Sequence; }
  bool is_mapping() const { return kind == Kind::Mapping; }
};

struct Entry {
  Node key;
  Node value;
};

// A reading error: the message, the dotted path of keys leading to the value (empty at
// the top) and where in the text it happened.
struct Error {
  std::string message;
  std::string path;
  Mark mark;

  // The same error one mapping further out: `key` goes in front of the path.
  Error within(std::string_view key) &&;
};

// "{path}: {message} at line {} column {}", each part only when known.
std::string to_string(const Error& e);
base::Error to_error(const Error& e);

// The largest document file read: far above any real recipe or registry list, far below
// what would make reading one slow or large in memory.
inline constexpr std::size_t kMaxDocumentBytes = 256 * 1024;
// Nodes, and bytes of scalar text and tags, that alias expansion may add to one document;
// the same bounds hold for what anchored values copy. And the deepest nesting allowed.
inline constexpr std::size_t kAliasBudget = 10000;
inline constexpr std::size_t kAliasByteBudget = kMaxDocumentBytes;
inline constexpr std::size_t kMaxDepth = 128;

// Reads exactly one document. An empty text (or one of only comments) is an empty plain
// scalar, which reads as null. A second document, a syntax error, an undefined alias, an
// expansion or anchor copies beyond the budgets, or nesting beyond the limit is an error.
base::Result<Node, Error> load(std::string_view text);

}  // namespace yaml
