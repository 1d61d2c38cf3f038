/*
 * Parses YAML text into a tree of nodes in one pass. `load` pulls libyaml events from `Parser` one
 * at a time and hands them to `Builder`, which keeps a stack of the collections still open.
 * Scalars, closed collections and expanded aliases all pass through `Builder::add`, which attaches
 * them to the innermost open collection or makes them the root. Copies made for anchors and
 * aliases are charged to two budgets before they are made, and the first error ends the read.
 */
#include "core/yaml.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <yaml.h>

namespace yaml {

// Meant to be applied from the inside out as an error leaves nested mappings: an error with path
// `port` taken within `server` becomes `server.port`, and one with no path becomes just `server`.
// It moves from the error it is called on.
Error Error::within(std::string_view key) && {
  path = path.empty() ? std::string(key) : fmt::format("{}.{}", key, path);
  return std::move(*this);
}

std::string to_string(const Error& e) {
  std::string out;
  if (!e.path.empty()) out = e.path + ": ";
  out += e.message;
  if (e.mark.line != 0) out += fmt::format(" at line {} column {}", e.mark.line, e.mark.column);
  return out;
}

base::Error to_error(const Error& e) { return base::Error(to_string(e)); }

namespace {

Mark mark_of(const yaml_mark_t& m) { return Mark{m.line + 1, m.column + 1}; }

// libyaml leaves an absent anchor or tag as a null pointer, which becomes the empty string that
// the rest of the code tests for.
std::string cstr(const yaml_char_t* s) { return s ? std::string(reinterpret_cast<const char*>(s)) : std::string(); }

Style style_of(yaml_scalar_style_t s) {
  switch (s) {
    case YAML_SINGLE_QUOTED_SCALAR_STYLE: return Style::SingleQuoted;
    case YAML_DOUBLE_QUOTED_SCALAR_STYLE: return Style::DoubleQuoted;
    case YAML_LITERAL_SCALAR_STYLE: return Style::Literal;
    case YAML_FOLDED_SCALAR_STYLE: return Style::Folded;
    default: return Style::Plain;
  }
}

// What copying a node costs: its nodes, and the bytes of its texts and tags.
struct Size {
  std::size_t nodes = 0;
  std::size_t bytes = 0;
  Size& operator+=(const Size& o) {
    nodes += o.nodes;
    bytes += o.bytes;
    return *this;
  }
};

// Counts the node itself and everything below it, keys included: `[ab, c]` is 3 nodes and 3 bytes.
// The recursion goes no deeper than the nesting `Builder` admits.
Size size_of(const Node& n) {
  Size total{1, n.text.size() + n.tag.size()};
  for (const auto& item : n.items) total += size_of(item);
  for (const auto& e : n.entries) {
    total += size_of(e.key);
    total += size_of(e.value);
  }
  return total;
}

// Copies of anchored values and of what aliases repeat, counted against the budgets.
// `refusal` is a format text taking the limit and its unit.
struct Budget {
  Size used;
  const char* refusal;

  // The total only grows over a document, so many small copies are refused just as one large copy
  // is. Reaching a limit exactly is still allowed; on refusal the message comes back and the
  // caller must stop.
  std::optional<std::string> charge(const Size& s) {
    used += s;
    if (used.nodes > kAliasBudget) return fmt::format(fmt::runtime(refusal), kAliasBudget, "nodes");
    if (used.bytes > kAliasByteBudget) return fmt::format(fmt::runtime(refusal), kAliasByteBudget, "bytes");
    return std::nullopt;
  }
};

// Owns the libyaml parser and its current event so that every exit path frees both.
class Parser {
 public:
  // libyaml keeps a pointer to the text instead of copying it, so the text must outlive the
  // parser.
  explicit Parser(std::string_view text) {
    yaml_parser_initialize(&parser_);
    yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  }
  ~Parser() {
    release();
    yaml_parser_delete(&parser_);
  }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  // Advances to the next event; false with `error()` set when the text is malformed.
  bool next() {
    // The previous event's memory is freed here, so whatever was read through `event()` must be
    // copied out before the next call.
    release();
    // `held_` stays false when parsing fails, so the destructor has no event to delete.
    if (!yaml_parser_parse(&parser_, &event_)) return false;
    held_ = true;
    return true;
  }
  const yaml_event_t& event() const { return event_; }

  Error error() const {
    Error e;
    std::string problem = parser_.problem ? parser_.problem : "malformed YAML";
    if (parser_.error == YAML_READER_ERROR) {
      e.message = fmt::format("{} at byte {}", problem, parser_.problem_offset);
      return e;
    }
    e.message = problem;
    e.mark = mark_of(parser_.problem_mark);
    if (parser_.context) {
      Mark c = mark_of(parser_.context_mark);
      e.message = fmt::format("{} at line {} column {}, {} at line {} column {}", problem, e.mark.line,
                              e.mark.column, parser_.context, c.line, c.column);
      // Both positions are already in the message; clearing the mark keeps `to_string` from
      // appending one again.
      e.mark = {};
    }
    return e;
  }

 private:
  void release() {
    if (held_) yaml_event_delete(&event_);
    held_ = false;
  }
  yaml_parser_t parser_{};
  yaml_event_t event_{};
  bool held_ = false;
};

// A collection being read: its node with the items or entries read so far, its anchor and,
// for a mapping, the key read whose value comes next.
struct Frame {
  Node node;
  std::string anchor;
  // Empty while the next node will be a key, set while the next node will be that key's value.
  std::optional<Node> key;
};

class Builder {
 public:
  // Adds a finished node to the collection being read, or makes it the document. An
  // anchored node is kept aside as a copy; nested anchors copy their content again, so the
  // copies are counted.
  base::Result<void, Error> add(Node n, const std::string& anchor) {
    if (!anchor.empty()) {
      // Measured and charged before the copy is made. With an anchored list inside an anchored
      // map, the list is charged once on its own and again as part of the map.
      Size size = size_of(n);
      if (auto over = anchored_.charge(size)) return base::fail(Error{std::move(*over), "", n.mark});
      // An anchor name used again replaces the earlier value for later aliases. The size is stored
      // with the copy so that an alias need not walk the tree to learn its cost.
      anchors_[anchor] = {n, size};
    }
    if (stack_.empty()) {
      root_ = std::move(n);
      return {};
    }
    Frame& f = stack_.back();
    if (!f.node.is_mapping()) {
      f.node.items.push_back(std::move(n));
    } else if (!f.key) {
      f.key = std::move(n);
    } else {
      f.node.entries.push_back(Entry{std::move(*f.key), std::move(n)});
      f.key.reset();
    }
    return {};
  }

  base::Result<void, Error> open(Node n, std::string anchor) {
    // With 128 collections open the next one is refused, which bounds the recursion of the
    // functions that walk the finished tree.
    if (stack_.size() >= kMaxDepth) {
      return base::fail(Error{fmt::format("the document nests deeper than {} levels", kMaxDepth), "", n.mark});
    }
    stack_.push_back(Frame{std::move(n), std::move(anchor), std::nullopt});
    return {};
  }

  base::Result<void, Error> close() {
    // Taken off the stack first, so that `add` attaches the node to its parent and not to itself.
    // The anchor is registered only now, so an alias inside the collection cannot refer to the
    // collection being read, and no cycle can form. libyaml pairs start and end events, so the
    // stack is not empty here.
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    return add(std::move(f.node), f.anchor);
  }

  base::Result<void, Error> alias(const std::string& name, Mark at) {
    auto it = anchors_.find(name);
    if (it == anchors_.end()) {
      return base::fail(Error{fmt::format("unknown anchor `{}` (an alias must follow its anchor)", name), "", at});
    }
    // Charged before copying, and by the full size of the value, including what earlier aliases
    // expanded inside it. Chains of anchors that multiply each other therefore run out of budget
    // early.
    if (auto over = expanded_.charge(it->second.second)) return base::fail(Error{std::move(*over), "", at});
    // The copy brings its own levels: inside 127 open collections, a flat list fits (128) but a
    // list of lists does not (129).
    if (stack_.size() + depth_of(it->second.first) > kMaxDepth) {
      return base::fail(Error{fmt::format("the document nests deeper than {} levels", kMaxDepth), "", at});
    }
    return add(it->second.first, "");
  }

  std::optional<Node>& root() { return root_; }

 private:
  // Levels of collections in a value: 0 for a scalar, 1 for an empty or flat list.
  static std::size_t depth_of(const Node& n) {
    std::size_t deepest = 0;
    for (const auto& item : n.items) deepest = std::max(deepest, depth_of(item));
    for (const auto& e : n.entries) deepest = std::max({deepest, depth_of(e.key), depth_of(e.value)});
    return n.is_scalar() ? 0 : deepest + 1;
  }

  std::vector<Frame> stack_;
  std::map<std::string, std::pair<Node, Size>> anchors_;
  Budget expanded_{{}, "aliases expand the document by more than {} {}; refusing it"};
  Budget anchored_{{}, "anchors copy more than {} {} of the document; refusing it"};
  std::optional<Node> root_;
};

}  // namespace

base::Result<Node, Error> load(std::string_view text) {
  Parser p(text);
  Builder b;
  bool seen_document = false;
  for (;;) {
    if (!p.next()) return base::fail(p.error());
    const yaml_event_t& ev = p.event();
    Mark at = mark_of(ev.start_mark);
    switch (ev.type) {
      case YAML_STREAM_START_EVENT:
      case YAML_NO_EVENT:
        break;
      case YAML_DOCUMENT_START_EVENT:
        if (seen_document) {
          return base::fail(
              Error{"the text holds more than one YAML document; only one is allowed", "", at});
        }
        seen_document = true;
        break;
      case YAML_DOCUMENT_END_EVENT:
        break;
      case YAML_STREAM_END_EVENT: {
        // The root is set only once its outermost collection has closed, or by a lone scalar. A
        // text without a document leaves it unset.
        if (auto& root = b.root()) return std::move(*root);
        Node empty;
        empty.mark = {1, 1};
        return empty;
      }
      case YAML_ALIAS_EVENT: {
        auto r = b.alias(cstr(ev.data.alias.anchor), at);
        if (!r) return base::fail(std::move(r).error());
        break;
      }
      case YAML_SCALAR_EVENT: {
        Node n;
        // Copied by length, so a NUL character escaped inside a quoted scalar does not cut the
        // text short.
        n.text.assign(reinterpret_cast<const char*>(ev.data.scalar.value), ev.data.scalar.length);
        n.style = style_of(ev.data.scalar.style);
        n.tag = cstr(ev.data.scalar.tag);
        // libyaml reports the non-specific tag "!" for `! text`; it only means "not plain".
        if (n.tag == "!") {
          n.tag.clear();
          // Marking `! 12` as quoted keeps it text once the tag is gone; left plain, it would read
          // as a number.
          if (n.style == Style::Plain) n.style = Style::SingleQuoted;
        }
        n.mark = at;
        auto r = b.add(std::move(n), cstr(ev.data.scalar.anchor));
        if (!r) return base::fail(std::move(r).error());
        break;
      }
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT: {
        bool seq = ev.type == YAML_SEQUENCE_START_EVENT;
        Node n;
        n.kind = seq ? Kind::Sequence : Kind::Mapping;
        n.tag = cstr(seq ? ev.data.sequence_start.tag : ev.data.mapping_start.tag);
        if (n.tag == "!") n.tag.clear();
        n.mark = at;
        auto r = b.open(std::move(n), cstr(seq ? ev.data.sequence_start.anchor : ev.data.mapping_start.anchor));
        if (!r) return base::fail(std::move(r).error());
        break;
      }
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT: {
        auto r = b.close();
        if (!r) return base::fail(std::move(r).error());
        break;
      }
    }
  }
}

}  // namespace yaml
