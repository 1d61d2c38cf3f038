// One pin record in JSON: the forms it is read from, the values it refuses, and the one
// form it is written in.

#include "protocol/fleet/pin.hpp"

#include <string>

#include <gtest/gtest.h>

namespace {

// A valid id in the lower-case form that pins are written in.
const std::string kId(64, 'c');
// The same id in upper case; it is accepted, and must be written back as kId.
const std::string kUpperId(64, 'C');

// What reading gives: the record written back in its one form, or the reading error.
std::string read_back(const std::string& text) {
  // Reading and writing are tested as one step: several input forms must all end in the same text,
  // which shows that they gave the same record.
  auto r = fleet::pin::read(text);
  // The prefix keeps a refusal from ever being equal to written JSON.
  return r ? fleet::pin::write(*r) : "error: " + json::to_string(r.error());
}

TEST(PinRecord, IsReadFromEitherFormAndWrittenInOne) {
  // The four required fields without braces, so that cases can put other keys before or after
  // them.
  const std::string four = "\"id\":\"" + kId + "\",\"public_key\":\"pk\",\"name\":\"box\",\"paired_at\":42";
  // What a record with only the required fields is written as: the three optional ones appear with
  // their defaults.
  const std::string minimal =
      "{" + four + ",\"last_address\":null,\"controller\":false,\"bench\":false}";
  // Has every field set away from its default and is already in the written form, so it must come
  // back unchanged.
  const std::string seven = "{" + four + ",\"last_address\":\"10.0.0.2\",\"controller\":true,\"bench\":true}";
  // Longer than a name may be: only the first 63 of the 70 characters are kept.
  const std::string seventy(70, 'n');
  struct Case {
    std::string text;
    std::string expected;
  };
  // A blank name becomes unnamed, and a long one is cut, not refused. The largest u64,
  // 18446744073709551615, is kept exactly, while one more is read as a floating point number and
  // refused. Null is accepted for last_address but not for controller. An array may stop after the
  // four required elements: three are too few, and an eighth counts as trailing characters. Each
  // refusal carries a position, even when the fault is in a field, so changing the length of an
  // input moves the expected column.
  const Case cases[] = {
      {seven, seven},
      {"{\"bench\":true,\"controller\":true,\"last_address\":\"10.0.0.2\",\"paired_at\":42,\"name\":\"box\","
       "\"public_key\":\"pk\",\"id\":\"" + kId + "\"}",
       seven},
      {"{" + four + "}", minimal},
      {"{" + four + ",\"last_address\":null}", minimal},
      {"{\"note\":{\"a\":[1,2,{\"b\":null}]}," + four + ",\"later\":7}", minimal},
      {"[\"" + kId + "\",\"pk\",\"box\",42]", minimal},
      {"[\"" + kId + "\",\"pk\",\"box\",42,\"10.0.0.2\",true,true]", seven},
      {"{\"id\":\"" + kUpperId + "\",\"public_key\":\"pk\",\"name\":\"box\",\"paired_at\":42}",
       "{\"id\":\"" + kId + "\",\"public_key\":\"pk\",\"name\":\"box\",\"paired_at\":42,\"last_address\":null,"
       "\"controller\":false,\"bench\":false}"},
      {"{\"id\":\"" + kId + "\",\"public_key\":\"pk\",\"name\":\"   \",\"paired_at\":0}",
       "{\"id\":\"" + kId + "\",\"public_key\":\"pk\",\"name\":\"unnamed\",\"paired_at\":0,\"last_address\":null,"
       "\"controller\":false,\"bench\":false}"},
      {"{\"id\":\"" + kId + "\",\"public_key\":\"pk\",\"name\":\"" + seventy + "\",\"paired_at\":18446744073709551615}",
       "{\"id\":\"" + kId + "\",\"public_key\":\"pk\",\"name\":\"" + seventy.substr(0, 63) +
           "\",\"paired_at\":18446744073709551615,\"last_address\":null,\"controller\":false,\"bench\":false}"},
      // Refusals.
      {"[\"" + kId + "\",\"pk\",\"box\"]", "error: invalid length 3, expected struct Pin with 7 elements at line 1 column 79"},
      {"[\"" + kId + "\",\"pk\",\"box\",42,null,false,false,1]", "error: trailing characters at line 1 column 100"},
      {"5", "error: invalid type: integer `5`, expected struct Pin at line 1 column 1"},
      {"\"" + kId + "\"", "error: invalid type: string \"" + kId + "\", expected struct Pin at line 1 column 66"},
      {"{\"id\":\"" + kId.substr(1) + "\",\"public_key\":\"pk\",\"name\":\"box\",\"paired_at\":42}",
       "error: a node id is 64 hex characters, got 63 at line 1 column 71"},
      {"{" + four + ",\"controller\":null}", "error: invalid type: null, expected a boolean at line 1 column 136"},
      {"{" + four + ",\"bench\":1}", "error: invalid type: integer `1`, expected a boolean at line 1 column 128"},
      {"{" + four + ",\"paired_at\":1}", "error: duplicate field `paired_at` at line 1 column 130"},
      {"{\"id\":\"" + kId + "\",\"name\":\"box\",\"paired_at\":42}", "error: missing field `public_key` at line 1 column 101"},
      {"{\"id\":\"" + kId + "\",\"public_key\":\"pk\",\"name\":\"box\",\"paired_at\":1.5}",
       "error: invalid type: floating point `1.5`, expected u64 at line 1 column 119"},
      {"{\"id\":\"" + kId + "\",\"public_key\":\"pk\",\"name\":\"box\",\"paired_at\":18446744073709551616}",
       "error: invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 136"},
  };
  // The input is attached to each failure because the rows have no names.
  for (const Case& c : cases) EXPECT_EQ(read_back(c.text), c.expected) << c.text;
}

}  // namespace
