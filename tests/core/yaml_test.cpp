/*
 * Checks the YAML layer from text to typed values and back. load parses one document into a tree
 * of nodes with positions, expanding aliases under fixed budgets; schema::resolve then gives a
 * scalar its type from its tag, style and text. The read functions sit on top of that and turn
 * nodes into records, maps and optional fields, with errors that say where and what was expected.
 * emit goes the other way, and its test loads the written text again to prove that types survive.
 */
#include "core/yaml.hpp"
#include "core/yaml/emit.hpp"
#include "core/yaml/read.hpp"
#include "core/yaml/schema.hpp"

#include <string>

#include <gtest/gtest.h>

namespace {

using yaml::schema::Null;
using yaml::schema::Value;

// On failure this records the error and returns an empty node, so the calling test keeps running.
// Callers therefore check the shape or use at() before relying on the contents.
yaml::Node load_ok(std::string_view text) {
  auto r = yaml::load(text);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : yaml::to_string(r.error()));
  return r.ok() ? *r : yaml::Node{};
}

// If the text loads after all, the empty string returned also fails the caller's comparison or
// search.
std::string load_error(std::string_view text) {
  auto r = yaml::load(text);
  EXPECT_FALSE(r.ok());
  return r.ok() ? "" : yaml::to_string(r.error());
}

TEST(YamlSchema, PlainScalarsResolveByTheCoreSchema) {
  struct Case {
    const char* text;
    Value want;
  };
  // Integers widen in steps: up to 2^63 - 1 they are signed, 2^63 is unsigned, and 2^64 in decimal
  // becomes a double. A hexadecimal number too large for 64 bits stays text instead. Binary and
  // signed hexadecimal forms are accepted too, beyond what the YAML 1.2 core schema lists. Words
  // such as yes, on and no stay text, as do dates and odd capitals like nUll.
  const Case cases[] = {
      {"", Null{}},
      {"~", Null{}},
      {"null", Null{}},
      {"NULL", Null{}},
      {"nUll", std::string_view("nUll")},
      {"true", true},
      {"True", true},
      {"FALSE", false},
      {"yes", std::string_view("yes")},
      {"on", std::string_view("on")},
      {"no", std::string_view("no")},
      {"8888", std::int64_t{8888}},
      {"-5", std::int64_t{-5}},
      {"+7", std::int64_t{7}},
      {"0x1F", std::int64_t{31}},
      {"0o17", std::int64_t{15}},
      {"0b101", std::int64_t{5}},
      {"-0x10", std::int64_t{-16}},
      {"9223372036854775807", std::int64_t{9223372036854775807}},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"9223372036854775808", std::uint64_t{9223372036854775808ULL}},
      {"18446744073709551616", 18446744073709551616.0},
      {"0x10000000000000000", std::string_view("0x10000000000000000")},
      {"0.90", 0.9},
      {"1.", 1.0},
      {".5", 0.5},
      {"1e3", 1000.0},
      {"-2.5E-1", -0.25},
      {".inf", std::numeric_limits<double>::infinity()},
      {"-.Inf", -std::numeric_limits<double>::infinity()},
      {"0.0.0.0", std::string_view("0.0.0.0")},
      {"1e", std::string_view("1e")},
      {"f16-pool", std::string_view("f16-pool")},
      {"2026-01-05", std::string_view("2026-01-05")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(yaml::schema::resolve_plain(c.text), c.want) << c.text;
  }
  // Kept out of the table because NaN is not equal to itself and would fail the comparison there.
  EXPECT_TRUE(std::isnan(std::get<double>(yaml::schema::resolve_plain(".NaN"))));
}

TEST(YamlSchema, StyleAndTagsDecideBeforeText) {
  // Quotes, block style, !!str and a lone ! all keep the text as text. !!int overrides even the
  // quotes, while the unknown tag !local changes nothing, so its 5 resolves as a plain scalar
  // would.
  yaml::Node doc = load_ok(
      "a: \"2\"\nb: '2'\nc: !!str 2\nd: !!int \"3\"\ne: |\n  true\nf: !local 5\ng: !!bool true\nh: ! 4\n");
  // Entries are addressed by position, a being 0 and h being 7.
  auto value = [&](std::size_t i) { return yaml::schema::resolve(doc.entries.at(i).value); };
  EXPECT_EQ(value(0), Value(std::string_view("2")));
  EXPECT_EQ(value(1), Value(std::string_view("2")));
  EXPECT_EQ(value(2), Value(std::string_view("2")));
  EXPECT_EQ(value(3), Value(std::int64_t{3}));
  EXPECT_EQ(value(4), Value(std::string_view("true\n")));
  EXPECT_EQ(value(5), Value(std::int64_t{5}));
  EXPECT_EQ(value(6), Value(true));
  EXPECT_EQ(value(7), Value(std::string_view("4")));
}

TEST(YamlLoad, ReadsOneDocumentWithMarks) {
  yaml::Node doc = load_ok("# comment\nname: x\nlist:\n  - 1\n  - two\n");
  ASSERT_TRUE(doc.is_mapping());
  ASSERT_EQ(doc.entries.size(), 2u);
  EXPECT_EQ(doc.entries[0].key.text, "name");
  // Lines count from 1 and include the comment line.
  EXPECT_EQ(doc.entries[0].key.mark.line, 2u);
  const yaml::Node& list = doc.entries[1].value;
  ASSERT_TRUE(list.is_sequence());
  EXPECT_EQ(list.items.at(1).text, "two");
  EXPECT_EQ(list.items.at(1).mark.line, 5u);
  // Columns count from 1 as well: two spaces, a dash and a space put the word at column 5.
  EXPECT_EQ(list.items.at(1).mark.column, 5u);

  // Nothing at all, or an explicit empty document, reads as one null.
  for (const char* empty : {"", "# only a comment\n", "---\n"}) {
    yaml::Node n = load_ok(empty);
    EXPECT_TRUE(yaml::read::is_null(n)) << empty;
  }
}

TEST(YamlLoad, RefusesMalformedAndSecondDocuments) {
  // The position is that of the second document's marker, not of its first key.
  EXPECT_EQ(load_error("a: 1\n---\nb: 2\n"),
            "the text holds more than one YAML document; only one is allowed at line 2 column 1");
  EXPECT_NE(load_error("a: [1, 2\n").find("did not find expected"), std::string::npos);
  EXPECT_NE(load_error("a: b: c\n").find("mapping values are not allowed"), std::string::npos);
  EXPECT_NE(load_error("\"unterminated\n").find("line"), std::string::npos);
  // These two bytes can never occur in UTF-8.
  EXPECT_NE(load_error(std::string("a: \xff\xfe\n")).find("invalid"), std::string::npos);
  EXPECT_EQ(load_error("a: *nowhere\n"), "unknown anchor `nowhere` (an alias must follow its anchor) at line 1 column 4");
  // An alias inside its own anchor would be a cycle; it is not defined yet there.
  EXPECT_NE(load_error("a: &x [*x]\n").find("unknown anchor `x`"), std::string::npos);
}

TEST(YamlLoad, ExpandsAliasesWithinABudget) {
  yaml::Node doc = load_ok("base: &b {port: 1, host: h}\nother: *b\n");
  ASSERT_TRUE(doc.entries.at(1).value.is_mapping());
  EXPECT_EQ(doc.entries.at(1).value.entries.at(1).value.text, "h");

  // Nine levels of ten aliases each would expand to a billion nodes.
  std::string laughs = "a: &a [\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\"]\n";
  char prev = 'a';
  // Level a holds nine strings and each later level lists the one before it nine times, so level i
  // would expand to 9^9 = 387420489 strings. The node budget has to stop this during expansion,
  // before the memory is used.
  for (char c = 'b'; c <= 'i'; ++c) {
    laughs += std::string(1, c) + ": &" + c + " [";
    for (int i = 0; i < 9; ++i) laughs += std::string(i ? "," : "") + "*" + prev;
    laughs += "]\n";
    prev = c;
  }
  EXPECT_NE(load_error(laughs).find("aliases expand the document by more than 10000 nodes"), std::string::npos);

  // Few nodes can still be many bytes: one long scalar repeated, or copied by nested anchors.
  const std::string long_text(100 * 1024, 'x');
  // Each alias adds 102400 bytes. Two make 204800 and fit; the third brings 307200, over the limit
  // of 262144, which is why the error points at column 13, where the third alias stands.
  std::string repeated = "a: &a " + long_text + "\nb: [*a, *a, *a]\n";
  std::string nested;
  // No alias is used here. Each anchor keeps a copy of what it encloses, so ten anchors around
  // 61440 bytes pass the byte limit at the fifth copy.
  for (int i = 0; i < 10; ++i) nested += "&n" + std::to_string(i) + " [";
  nested += std::string(60 * 1024, 'y') + std::string(10, ']') + "\n";
  std::string wide;
  // The same idea with nodes: a hundred nested anchors around 201 short scalars copy over 20000
  // nodes but few bytes, so the node limit is the one that trips.
  for (int i = 0; i < 100; ++i) wide += "&w" + std::to_string(i) + " [";
  for (int i = 0; i < 200; ++i) wide += "z,";
  wide += "z" + std::string(100, ']') + "\n";
  const std::pair<std::string, std::string> bombs[] = {
      {repeated, "aliases expand the document by more than 262144 bytes; refusing it at line 2 column 13"},
      {nested, "anchors copy more than 262144 bytes of the document; refusing it"},
      {wide, "anchors copy more than 10000 nodes of the document; refusing it"},
  };
  // rfind from position 0 tests for a prefix, because the last two expected texts leave out the
  // position that may follow.
  for (const auto& [text, error] : bombs) EXPECT_EQ(load_error(text).rfind(error, 0), 0u) << load_error(text);
  // Within the budgets both are followed.
  yaml::Node twice = load_ok("a: &a " + long_text + "\nb: *a\n");
  EXPECT_EQ(twice.entries.at(1).value.text.size(), long_text.size());
}

// One depth on either side of the limit of 128: 200 levels are refused and 100 load.
TEST(YamlLoad, BoundsNesting) {
  std::string deep(200, '[');
  deep += std::string(200, ']');
  EXPECT_NE(load_error(deep).find("nests deeper than 128 levels"), std::string::npos);
  std::string fine(100, '[');
  fine += std::string(100, ']');
  load_ok(fine);
}

TEST(YamlRead, RecordsSplitFieldsAndRefuseRepeats) {
  // The order of this list fixes the slots of known, so known[0] is the model and known[1] is
  // max_nodes wherever they stand in the text. Other keys go to extra in document order.
  const std::string_view fields[] = {"model", "max_nodes"};
  yaml::Node doc = load_ok("model: m\nextra: 1\nmax_nodes: 2\nzeta: [1]\n");
  auto r = yaml::read::record(doc, "Thing", fields);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->known[0]->text, "m");
  EXPECT_EQ(r->known[1]->text, "2");
  ASSERT_EQ(r->extra.size(), 2u);
  EXPECT_EQ(r->extra[0].first, "extra");
  EXPECT_EQ(r->extra[1].first, "zeta");

  auto twice = yaml::read::record(load_ok("model: a\nmodel: b\n"), "Thing", fields);
  ASSERT_FALSE(twice.ok());
  EXPECT_EQ(yaml::to_string(twice.error()), "duplicate field `model` at line 2 column 1");

  auto seq = yaml::read::record(load_ok("- 1\n"), "Thing", fields);
  ASSERT_FALSE(seq.ok());
  EXPECT_EQ(yaml::to_string(seq.error()), "invalid type: sequence, expected struct Thing at line 1 column 1");
  auto scalar = yaml::read::record(load_ok("hello"), "Thing", fields);
  ASSERT_FALSE(scalar.ok());
  // message holds the bare text; to_string is what adds the position.
  EXPECT_EQ(scalar.error().message, "invalid type: string \"hello\", expected struct Thing");
  // An empty document loads as null, which counts as a record with no fields set and not as a type
  // error.
  EXPECT_TRUE(yaml::read::record(load_ok(""), "Thing", fields).ok());

  yaml::Node repeated = load_ok("a: 1\nb: 2\na: 3\n");
  auto map = yaml::read::text_map(&repeated);
  ASSERT_FALSE(map.ok());
  EXPECT_EQ(map.error().message, "duplicate entry with key `a`");
}

TEST(YamlRead, TypedScalars) {
  yaml::Node doc = load_ok(
      "n: 4294967295\nbig: 4294967296\nneg: -1\nq: \"3\"\nf: 1.5\nb: true\nyes: yes\nt: 12\nl: [1]\nnil: ~\n");
  // Returns null for an absent key, a form the optional readers accept and treat like an explicit
  // null.
  auto at = [&](std::string_view key) -> const yaml::Node* {
    for (const auto& e : doc.entries)
      if (e.key.text == key) return &e.value;
    return nullptr;
  };
  // The largest 32-bit value passes, and one more is refused as a wrong value. Text and fractions
  // are refused as a wrong type, so the quoted "3" is not converted.
  EXPECT_EQ(yaml::read::optional_u32(at("n")).value(), 4294967295u);
  EXPECT_EQ(yaml::read::optional_u32(at("big")).error().message,
            "invalid value: integer `4294967296`, expected u32");
  EXPECT_EQ(yaml::read::optional_u32(at("neg")).error().message, "invalid value: integer `-1`, expected u32");
  EXPECT_EQ(yaml::read::optional_u32(at("q")).error().message, "invalid type: string \"3\", expected u32");
  EXPECT_EQ(yaml::read::optional_u32(at("f")).error().message, "invalid type: floating point `1.5`, expected u32");
  EXPECT_FALSE(yaml::read::optional_u32(at("nil")).value().has_value());
  EXPECT_FALSE(yaml::read::optional_u32(nullptr).value().has_value());
  EXPECT_EQ(yaml::read::optional_bool(at("b")).value(), true);
  EXPECT_EQ(yaml::read::optional_bool(at("yes")).error().message,
            "invalid type: string \"yes\", expected a boolean");
  // A plain number is accepted as text and comes back as it was written.
  EXPECT_EQ(yaml::read::optional_text(at("t")).value(), "12");
  EXPECT_EQ(yaml::read::optional_text(at("l")).error().message, "invalid type: sequence, expected a string");
  yaml::Error e = yaml::read::optional_text(at("l")).error();
  // Each call to within puts its name in front, so the innermost field is added first and the path
  // reads outer.l. The position remains that of the offending node.
  EXPECT_EQ(yaml::to_string(std::move(e).within("l").within("outer")),
            "outer.l: invalid type: sequence, expected a string at line 9 column 4");
}

TEST(YamlEmit, WritesWhatReadsBack) {
  yaml::Node root = yaml::emit::mapping();
  yaml::Node list = yaml::emit::sequence();
  yaml::Node item = yaml::emit::mapping();
  yaml::emit::put(item, "name", yaml::emit::text("lab"));
  yaml::emit::put(item, "url", yaml::emit::text("https://example.org/r.git"));
  // This word and the digits below would load as a boolean and an integer if written bare, so the
  // emitter has to mark them as text. The empty string and the one containing a colon and a hash
  // carry the same risk.
  yaml::emit::put(item, "word", yaml::emit::text("true"));
  yaml::emit::put(item, "num", yaml::emit::text("8888"));
  yaml::emit::put(item, "empty", yaml::emit::text(""));
  yaml::emit::put(item, "colon", yaml::emit::text("a: b # c"));
  yaml::emit::put(item, "port", yaml::emit::integer(34334));
  yaml::emit::put(item, "on", yaml::emit::boolean(false));
  // Stores a copy, so the entries have to be put into item before this line.
  list.items.push_back(item);
  yaml::emit::put(root, "registries", list);
  auto text = yaml::emit::document(root);
  ASSERT_TRUE(text.ok()) << yaml::to_string(text.error());

  yaml::Node back = load_ok(*text);
  const yaml::Node& got = back.entries.at(0).value.items.at(0);
  auto value = [&](std::size_t i) { return yaml::schema::resolve(got.entries.at(i).value); };
  EXPECT_EQ(value(0), Value(std::string_view("lab")));
  EXPECT_EQ(value(1), Value(std::string_view("https://example.org/r.git")));
  EXPECT_EQ(value(2), Value(std::string_view("true")));
  EXPECT_EQ(value(3), Value(std::string_view("8888")));
  EXPECT_EQ(value(4), Value(std::string_view("")));
  EXPECT_EQ(value(5), Value(std::string_view("a: b # c")));
  EXPECT_EQ(value(6), Value(std::int64_t{34334}));
  EXPECT_EQ(value(7), Value(false));
  // Text that is unambiguous is written without quotes, which keeps the output readable.
  EXPECT_NE(text->find("name: lab\n"), std::string::npos) << *text;

  // Emitting can fail: a byte that is not valid UTF-8 gives an error instead of broken output.
  EXPECT_FALSE(yaml::emit::document(yaml::emit::text("\xff")).ok());
}

}  // namespace
