/*
 * Builds nodes for output and writes a tree through libyaml's emitter into a string. The small
 * builders set kind and style so that a value reads back as what it was; `document` then has
 * `Emitter` wrap the tree in stream and document events and walk it depth first. Each step stops
 * at the first refusal, whose reason is kept in `problem_` and becomes the returned error.
 */
#include "core/yaml/emit.hpp"

#include <variant>

#include <yaml.h>

#include "core/yaml/schema.hpp"

namespace yaml::emit {

Node text(std::string_view s) {
  Node n;
  n.text = std::string(s);
  // Asks the schema what the bare text would read as. `hello` resolves to text and stays plain;
  // `true` resolves to a boolean and is quoted.
  bool plain_reads_back = std::holds_alternative<std::string_view>(schema::resolve_plain(s));
  n.style = plain_reads_back ? Style::Plain : Style::DoubleQuoted;
  return n;
}

// Left in the default plain style, since quotes would make it read back as text.
Node integer(std::int64_t v) {
  Node n;
  n.text = std::to_string(v);
  return n;
}

Node boolean(bool v) {
  Node n;
  n.text = v ? "true" : "false";
  return n;
}

Node sequence() {
  Node n;
  n.kind = Kind::Sequence;
  return n;
}

Node mapping() {
  Node n;
  n.kind = Kind::Mapping;
  return n;
}

void put(Node& map, std::string_view key, Node value) { map.entries.push_back(Entry{text(key), std::move(value)}); }

namespace {

// libyaml calls this with each chunk of output; `data` is the string given to the constructor, and
// returning 1 reports success.
int write_out(void* data, unsigned char* buffer, size_t size) {
  static_cast<std::string*>(data)->append(reinterpret_cast<const char*>(buffer), size);
  return 1;
}

// libyaml takes non-const pointers but copies the characters into the event, so the string is not
// changed.
yaml_char_t* chars(const std::string& s) {
  return reinterpret_cast<yaml_char_t*>(const_cast<char*>(s.c_str()));
}

// Plain maps to "any", which lets libyaml choose quotes where a bare scalar would not be valid
// YAML at that spot.
yaml_scalar_style_t scalar_style(Style s) {
  switch (s) {
    case Style::SingleQuoted: return YAML_SINGLE_QUOTED_SCALAR_STYLE;
    case Style::DoubleQuoted: return YAML_DOUBLE_QUOTED_SCALAR_STYLE;
    case Style::Literal: return YAML_LITERAL_SCALAR_STYLE;
    case Style::Folded: return YAML_FOLDED_SCALAR_STYLE;
    default: return YAML_ANY_SCALAR_STYLE;
  }
}

class Emitter {
 public:
  explicit Emitter(std::string* out) {
    yaml_emitter_initialize(&e_);
    yaml_emitter_set_output(&e_, write_out, out);
    // Non-ASCII characters are written as they are, not as escapes.
    yaml_emitter_set_unicode(&e_, 1);
    // No width limit, so long scalars are not folded over several lines.
    yaml_emitter_set_width(&e_, -1);
    yaml_emitter_set_break(&e_, YAML_LN_BREAK);
  }
  ~Emitter() { yaml_emitter_delete(&e_); }
  Emitter(const Emitter&) = delete;
  Emitter& operator=(const Emitter&) = delete;

  // Emits one prepared event; false with the emitter's problem kept when it refuses.
  bool emit(yaml_event_t* ev, bool made) {
    if (!made) {
      problem_ = "a value to be written is not valid UTF-8";
      return false;
    }
    if (!yaml_emitter_emit(&e_, ev)) {
      problem_ = e_.problem ? e_.problem : "the YAML writer failed";
      return false;
    }
    return true;
  }

  bool node(const Node& n) {
    yaml_event_t ev;
    const std::string& tag = n.tag;
    yaml_char_t* t = tag.empty() ? nullptr : chars(tag);
    switch (n.kind) {
      case Kind::Scalar: {
        // These flags say whether the tag may be left out. An untagged plain scalar gets 1 and 1,
        // an untagged quoted one 0 and 1, and a tagged one 0 and 0, so its tag is written.
        int implicit = tag.empty() ? 1 : 0;
        int plain_implicit = n.style == Style::Plain ? implicit : 0;
        return emit(&ev, yaml_scalar_event_initialize(&ev, nullptr, t, chars(n.text), static_cast<int>(n.text.size()),
                                                      plain_implicit, implicit, scalar_style(n.style)));
      }
      case Kind::Sequence:
        if (!emit(&ev, yaml_sequence_start_event_initialize(&ev, nullptr, t, tag.empty(), YAML_BLOCK_SEQUENCE_STYLE)))
          return false;
        for (const auto& item : n.items) {
          if (!node(item)) return false;
        }
        return emit(&ev, yaml_sequence_end_event_initialize(&ev));
      case Kind::Mapping:
        if (!emit(&ev, yaml_mapping_start_event_initialize(&ev, nullptr, t, tag.empty(), YAML_BLOCK_MAPPING_STYLE)))
          return false;
        for (const auto& e : n.entries) {
          if (!node(e.key) || !node(e.value)) return false;
        }
        return emit(&ev, yaml_mapping_end_event_initialize(&ev));
    }
    return false;
  }

  // libyaml requires this order of events. The document start and end are marked implicit, which
  // asks for no `---` or `...` lines.
  bool frame(const Node& root) {
    yaml_event_t ev;
    return emit(&ev, yaml_stream_start_event_initialize(&ev, YAML_UTF8_ENCODING)) &&
           emit(&ev, yaml_document_start_event_initialize(&ev, nullptr, nullptr, nullptr, 1)) && node(root) &&
           emit(&ev, yaml_document_end_event_initialize(&ev, 1)) && emit(&ev, yaml_stream_end_event_initialize(&ev));
  }

  const std::string& problem() const { return problem_; }

 private:
  yaml_emitter_t e_{};
  std::string problem_;
};

}  // namespace

base::Result<std::string, Error> document(const Node& root) {
  std::string out;
  {
    // The emitter writes through a pointer to `out`, so the inner scope ends it before `out` is
    // returned. On failure the partial text is dropped.
    Emitter em(&out);
    if (!em.frame(root)) return base::fail(Error{em.problem(), "", {}});
  }
  return out;
}

}  // namespace yaml::emit
