/*
 * Walks JSON objects and arrays and fills a type's slots through the function pointers of its
 * `FieldTable`, so the same code serves different types. Text arrives through a `Cursor` and
 * parsed input as `Value`s; on either path `finish_fields` settles the absent members of an object
 * and `absent_element` those of an array. A tagged enumeration is first split into a variant index
 * and the remaining members or elements, from which read.hpp reads the variant's fields. Success
 * means that each slot holds a value, which `build` relies on when it dereferences them all.
 */
#include "protocol/json/read.hpp"

namespace json::detail {

namespace {

// The field a member's name claims: flattened fields claim none by name.
std::size_t claimed_field(const FieldTable& t, std::string_view key) {
  for (std::size_t i = 0; i < t.ops.size(); ++i) {
    if (!t.ops[i].flat && t.ops[i].name == key) return i;
  }
  // A member that bears a flattened field's own name also ends here and is treated like any
  // unclaimed member.
  return kNone;
}

// These two overloads let one template walk both a span of members and a span of pointers to
// members.
const Member& member_of(const Member& m) { return m; }
const Member& member_of(const Member* m) { return *m; }

// After an object's members: absent fields take none or their default, or the first
// absent required one in declaration order is refused; a flattened field is read from
// the members no other field claimed.
bool finish_fields(const FieldTable& t, SlotRefs s, const Held& held, Error& e) {
  for (std::size_t i = 0; i < t.ops.size(); ++i) {
    if (s.filled[i]) continue;
    const FieldOps& f = t.ops[i];
    // The same three conditions decide in `field_ops` whether `absent` is set. For other fields
    // the pointer is null, so the two places must change together.
    if (f.flat || f.has_default || f.optional) {
      if (!f.absent(f.field, held, s.at[i], e)) return false;
    } else {
      e = missing_field(f.name);
      return false;
    }
  }
  return true;
}

// An element missing from the array form: its default, or the invalid-length error.
bool absent_element(const FieldTable& t, SlotRefs s, std::size_t i, const std::string& label, Error& e) {
  const FieldOps& f = t.ops[i];
  // Only a declared default fills a gap here. An optional field without one is refused, unlike in
  // the object form.
  if (f.has_default) return f.absent(f.field, Held{}, s.at[i], e);
  // `i` is the index of the refused field: for three fields, label "struct NodeAlert" and `i` = 1,
  // the text is "invalid length 1, expected struct NodeAlert with 3 elements".
  e = invalid_length(i, with_elements(label, t.ops.size()));
  return false;
}

template <class Item>
bool map_value_of(const FieldTable& t, SlotRefs s, std::span<const Item> members, Error& e) {
  Held held;
  for (const Item& item : members) {
    const Member& m = member_of(item);
    std::size_t i = claimed_field(t, m.key);
    if (i == kNone) {
      // Without a flattened field, unclaimed members are dropped. The held pointers refer into
      // `members`, which must outlive their use in `finish_fields`.
      if (t.has_flat) held.push_back(&m);
      continue;
    }
    if (s.filled[i]) {
      e = duplicate_field(t.ops[i].name);
      return false;
    }
    if (!t.ops[i].value(m.value, s.at[i], e)) return false;
    s.filled[i] = true;
  }
  return finish_fields(t, s, held, e);
}

// The tag's value read from the text: a string naming a variant.
bool tag_text(Cursor& c, std::span<const std::string_view> names, std::size_t& variant, Error& e) {
  int ch = c.peek_ws();
  if (ch == -1) {
    e = c.peek_error(Syntax::EofValue);
    return false;
  }
  if (ch != '"') {
    e = c.invalid_type_here("variant identifier");
    return false;
  }
  c.eat();
  std::string s;
  if (!c.parse_string(s, e)) return false;
  auto r = variant_by_name(names, s);
  // The lookup's error has no offset, and the cursor still stands just behind the name at this
  // point.
  if (!r) {
    e = std::move(r).error();
    c.fix(e);
    return false;
  }
  variant = *r;
  return true;
}

// The tag's value from a parsed value: a name, or the variant's index.
base::Result<std::size_t, Error> tag_value(std::span<const std::string_view> names, const Value& v) {
  if (v.kind() == Kind::String) return variant_by_name(names, v.as_string());
  // With two names, 1 selects the second variant and 2 is refused with "expected variant index 0
  // <= i < 2". The text reader, `tag_text`, takes only a string.
  if (v.kind() == Kind::Unsigned) {
    if (v.as_unsigned() < names.size()) return static_cast<std::size_t>(v.as_unsigned());
    return base::fail(invalid_value(unexpected(v), "variant index 0 <= i < " + std::to_string(names.size())));
  }
  return base::fail(invalid_type(unexpected(v), "variant identifier"));
}

// The tag may stand anywhere among the members, and the walk runs to the end, so a second tag is
// refused as well. `held` receives pointers in member order; the caller keeps the members alive
// while it uses them.
template <class Item>
bool tagged_members_of(std::span<const Item> members, std::string_view tag, std::span<const std::string_view> names,
                       std::size_t& variant, Held& held, Error& e) {
  std::optional<std::size_t> found;
  for (const Item& item : members) {
    const Member& m = member_of(item);
    if (m.key != tag) {
      held.push_back(&m);
      continue;
    }
    if (found) {
      e = duplicate_field(tag);
      return false;
    }
    auto r = tag_value(names, m.value);
    if (!r) {
      e = std::move(r).error();
      return false;
    }
    found = *r;
  }
  if (!found) {
    e = missing_field(tag);
    return false;
  }
  variant = *found;
  return true;
}

}  // namespace

// Stops at the closing brace without eating it; `read_record_text` does that.
bool read_map_text(const FieldTable& t, SlotRefs s, Cursor& c, Error& e) {
  bool first = true;
  std::string key;
  Object held;
  for (;;) {
    int k = c.next_key(first, key, e);
    if (k < 0) return false;
    if (k == 0) break;
    std::size_t i = claimed_field(t, key);
    // Checked before the colon, so a repeated field is refused without reading its second value.
    if (i != kNone && s.filled[i]) {
      e = duplicate_field(t.ops[i].name);
      return false;
    }
    if (!c.colon(e)) return false;
    if (i == kNone) {
      if (t.has_flat) {
        // The key can be moved away because `next_key` supplies the next one.
        held.push_back(Member{std::move(key), Value()});
        if (!c.parse_value(held.back().value, e)) return false;
      } else if (!c.skip_value(e)) {
        return false;
      }
      continue;
    }
    if (!t.ops[i].text(c, s.at[i], e)) return false;
    s.filled[i] = true;
  }
  // Pointers into `held` are taken only now that it has stopped growing, since an earlier
  // `push_back` could have moved its members.
  return finish_fields(t, s, held_of(held), e);
}

bool read_seq_text(const FieldTable& t, SlotRefs s, Cursor& c, const std::string& label, Error& e) {
  bool first = true;
  // Once the end of the array is seen, the cursor is not asked for another element, and the
  // remaining fields go through `absent_element`.
  bool ended = false;
  for (std::size_t i = 0; i < t.ops.size(); ++i) {
    if (!ended) {
      int k = c.next_element(first, e);
      if (k < 0) return false;
      if (k == 1) {
        if (!t.ops[i].text(c, s.at[i], e)) return false;
        continue;
      }
      ended = true;
    }
    if (!absent_element(t, s, i, label, e)) return false;
  }
  return true;
}

bool read_map_value(const FieldTable& t, SlotRefs s, std::span<const Member> members, Error& e) {
  return map_value_of(t, s, members, e);
}

bool read_map_value(const FieldTable& t, SlotRefs s, std::span<const Member* const> members, Error& e) {
  return map_value_of(t, s, members, e);
}

// Fields are matched to items purely by position, so `filled` is not used.
bool read_seq_value(const FieldTable& t, SlotRefs s, std::span<const Value> items, const std::string& label,
                    Error& e) {
  std::size_t pos = 0;
  for (std::size_t i = 0; i < t.ops.size(); ++i) {
    if (pos < items.size()) {
      if (!t.ops[i].value(items[pos++], s.at[i], e)) return false;
      continue;
    }
    if (!absent_element(t, s, i, label, e)) return false;
  }
  // Here `pos` equals the number of fields: five items for three fields give "invalid length 5,
  // expected 3 elements in sequence".
  if (pos < items.size()) {
    e = invalid_length(items.size(), elements_in_sequence(pos));
    return false;
  }
  return true;
}

bool read_record_text(const FieldTable& t, SlotRefs s, Cursor& c, std::string_view name, Error& e) {
  int ch = c.peek_ws();
  if (ch == -1) {
    e = c.peek_error(Syntax::EofValue);
    return false;
  }
  // A flattened field is read from named members, which an array cannot offer, so such a record
  // accepts only the object form.
  if (ch != '{' && (ch != '[' || t.has_flat)) {
    e = c.invalid_type_here(record_label(name));
    return false;
  }
  if (!c.enter(e)) return false;
  c.eat();
  bool ok = ch == '{' ? read_map_text(t, s, c, e) : read_seq_text(t, s, c, record_label(name), e);
  c.leave();
  if (ch == '{') {
    if (ok) {
      c.eat();  // the closing brace the members stopped at
    } else {
      c.end_map_after_error();
    }
  } else if (ok) {
    // `read_seq_text` stops after the last field, so it is here that the array has to end.
    if (!c.end_seq(e)) return false;
  } else {
    c.end_seq_after_error();
  }
  if (!ok) {
    c.fix(e);
    return false;
  }
  return true;
}

bool read_record_value(const FieldTable& t, SlotRefs s, const Value& v, std::string_view name, Error& e) {
  switch (v.kind()) {
    case Kind::Object: return read_map_value(t, s, std::span<const Member>(v.as_object()), e);
    case Kind::Array:
      if (!t.has_flat) return read_seq_value(t, s, v.as_array(), record_label(name), e);
      // An array for a record with a flattened field is a type error, as in the text reader.
      [[fallthrough]];
    default: e = invalid_type(unexpected(v), record_label(name)); return false;
  }
}

// The index returned also selects the variant's declaration in `variant_fields`, so `names` must
// be in declaration order.
base::Result<std::size_t, Error> variant_by_name(std::span<const std::string_view> names, std::string_view name) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return i;
  }
  return base::fail(unknown_variant(name, names));
}

// Reads no field of the variant: the tag may come after the members it governs, so these are
// parsed into `out` and left for `variant_fields`.
bool read_tagged_text(Cursor& c, std::string_view name, std::string_view tag,
                      std::span<const std::string_view> names, TaggedParts& out, Error& e) {
  int ch = c.peek_ws();
  if (ch == -1) {
    e = c.peek_error(Syntax::EofValue);
    return false;
  }
  if (ch != '{' && ch != '[') {
    e = c.invalid_type_here("internally tagged enum " + std::string(name));
    return false;
  }
  if (!c.enter(e)) return false;
  c.eat();
  out.object = ch == '{';
  bool found = false;
  // Cursor errors outside the tag's value return at once. A duplicate, missing or unusable tag
  // clears `ok` instead and passes through the common ending, where the container is closed and
  // the error goes to `fix`.
  bool ok = true;
  bool first = true;
  if (ch == '{') {
    std::string key;
    for (;;) {
      int k = c.next_key(first, key, e);
      if (k < 0) return false;
      if (k == 0) break;
      if (key == tag) {
        if (found) {
          e = duplicate_field(tag);
          ok = false;
          break;
        }
        if (!c.colon(e)) return false;
        if (!tag_text(c, names, out.variant, e)) {
          ok = false;
          break;
        }
        found = true;
        continue;
      }
      if (!c.colon(e)) return false;
      out.held.push_back(Member{std::move(key), Value()});
      if (!c.parse_value(out.held.back().value, e)) return false;
    }
    c.leave();
    if (ok && !found) {
      e = missing_field(tag);
      ok = false;
    }
    if (ok) {
      c.eat();
    } else {
      c.end_map_after_error();
    }
  } else {
    // In the array form the first element must be the tag; the others are kept in order in
    // `out.rest`.
    int k = c.next_element(first, e);
    if (k < 0) return false;
    if (k == 0) {
      e = missing_field(tag);
      ok = false;
    } else if (!tag_text(c, names, out.variant, e)) {
      ok = false;
    } else {
      for (;;) {
        k = c.next_element(first, e);
        if (k < 0) return false;
        if (k == 0) break;
        out.rest.emplace_back();
        if (!c.parse_value(out.rest.back(), e)) return false;
      }
    }
    c.leave();
    if (ok) {
      // The loop stopped at the closing bracket without eating it.
      c.eat();
    } else {
      c.end_seq_after_error();
    }
  }
  if (!ok) {
    c.fix(e);
    return false;
  }
  return true;
}

bool read_tagged_members(std::span<const Member> members, std::string_view tag,
                         std::span<const std::string_view> names, std::size_t& variant, Held& held, Error& e) {
  return tagged_members_of(members, tag, names, variant, held, e);
}

bool read_tagged_members(std::span<const Member* const> members, std::string_view tag,
                         std::span<const std::string_view> names, std::size_t& variant, Held& held, Error& e) {
  return tagged_members_of(members, tag, names, variant, held, e);
}

// Looks only at the first element; the caller skips it when it passes the rest on as the variant's
// fields.
bool read_tagged_array(const Array& a, std::string_view tag, std::span<const std::string_view> names,
                       std::size_t& variant, Error& e) {
  if (a.empty()) {
    e = missing_field(tag);
    return false;
  }
  auto r = tag_value(names, a[0]);
  if (!r) {
    e = std::move(r).error();
    return false;
  }
  variant = *r;
  return true;
}

Error tagged_type_error(const Value& v, std::string_view name) {
  return invalid_type(unexpected(v), "internally tagged enum " + std::string(name));
}

}  // namespace json::detail
