#include "protocol/json/reader.hpp"

#include "protocol/json/cursor.hpp"

namespace json {

base::Result<Value, Error> parse(std::string_view text) {
  Cursor c(text);
  Value v;
  Error e;
  if (!c.parse_value(v, e) || !c.end(e)) return base::fail(c.finish(std::move(e)));
  return v;
}

base::Result<Value, Error> parse_bytes(std::span<const std::byte> bytes) {
  // The string reader checks UTF-8 wherever it is allowed to stand; everywhere else a
  // byte outside ASCII is already a syntax error.
  return parse(as_text(bytes));
}

}  // namespace json
