/*
 * Runs TOML texts through toml::Unmarshal and toml::Decoder and checks both the filled targets and
 * the exact error texts. The records describe themselves through a static TomlType, which builds
 * the type on first use and returns the same pointer afterwards. Target has a field for each kind
 * of conversion under test, and the local Decode helper fills it. Some tests preset fields or
 * decode twice into one Target, to show what a later pass keeps, replaces or appends. The
 * diagnostic logger is process-wide, so a test that installs one must remove it before its locals
 * go away.
 */
#include "toml/decode.h"
#include "toml/parse.h"

#include <gtest/gtest.h>

#include <sstream>

namespace toml {
namespace {

// Target holds this record by value, by pointer and in lists. Tests build it as Inner{"old", 0},
// so it must stay an aggregate with S before N.
struct Inner {
  std::string S;
  int64_t N = 0;
  static const Type* TomlType() {
    static const Type* t =
        RecordBuilder<Inner>("toml.Inner").Field<&Inner::S>("S", "s").Field<&Inner::N>("N", "n").Build();
    return t;
  }
};

// Target embeds this record, so its key `origin` stands at the top level of the document and not
// under a section of its own. The field has no tag and is found through the title form of the key.
struct Base {
  std::string Origin;
  static const Type* TomlType() {
    static const Type* t = RecordBuilder<Base>("toml.Base").Field<&Base::Origin>("Origin").Build();
    return t;
  }
};

// Decodes itself from its source text.
struct Raw {
  std::string text;
  // Input containing "bad" is refused before `text` is assigned, so a failed call leaves the
  // earlier text in place.
  base::Error UnmarshalTOML(std::string_view s) {
    if (s.find("bad") != std::string_view::npos) return base::Error::New("raw: bad input");
    text = std::string(s);
    return {};
  }
  static const Type* TomlType() {
    // No fields are registered, yet `[custom]` with a key `x` decodes, because the hook takes the
    // source text instead of field-by-field mapping.
    static const Type* t = RecordBuilder<Raw>("toml.Raw").Build();
    return t;
  }
};

// The decoder matches the names given to the builder, not the C++ member names: Embedded is
// registered as `Base`. Error texts use the registered names too, as in toml.Target.U8.
struct Target {
  Base Embedded;
  std::string Url;
  std::string Address;  // tagged "url": the tag wins over the declared name
  std::string FromEmail;
  std::string Name;
  std::string hidden;
  // The 8-bit fields let small numbers reach the range limits: 255 fits U8 and 300 does not, -128
  // fits I8 and 128 does not.
  uint8_t U8 = 0;
  int8_t I8 = 0;
  uint64_t U64 = 0;
  // The Int kind is stored as long long, while int64_t stands for Int64, so this field covers a
  // separate kind from Inner::N.
  long long I = 0;
  float F32 = 0;
  double F64 = 0;
  bool Flag = false;
  base::Timestamp When;
  Any Anything;
  std::vector<std::string> Strings;
  std::vector<std::vector<int64_t>> Matrix;
  std::vector<Any> Anys;
  std::map<std::string, int64_t> Counts;
  Inner Sub;
  // Starts null, so a `[subptr]` section has to create the record before filling it.
  std::unique_ptr<Inner> SubPtr;
  std::vector<Inner> Items;
  std::vector<std::unique_ptr<Inner>> PtrItems;
  // Present for the refusal case only: `[[mapptritems]]` must fail, since pointers to maps are not
  // accepted as elements of an array of tables.
  std::vector<std::unique_ptr<std::map<std::string, Any>>> MapPtrItems;
  Raw Custom;
  std::string Mode;

  static const Type* TomlType() {
    static const Type* t = RecordBuilder<Target>("toml.Target")
                               .Embed<&Target::Embedded>("Base")
                               .Field<&Target::Url>("Url")
                               .Field<&Target::Address>("Address", "url")
                               .Field<&Target::FromEmail>("FromEmail")
                               .Field<&Target::Name>("Name")
                               .Field<&Target::hidden>("hidden")
                               .Field<&Target::U8>("U8", "u8")
                               .Field<&Target::I8>("I8", "i8")
                               .Field<&Target::U64>("U64", "u64")
                               .Field<&Target::I>("I", "i")
                               .Field<&Target::F32>("F32", "f32")
                               .Field<&Target::F64>("F64", "f64")
                               .Field<&Target::Flag>("Flag", "flag")
                               .Field<&Target::When>("When", "when")
                               .Field<&Target::Anything>("Anything", "any")
                               .Field<&Target::Strings>("Strings", "strings")
                               .Field<&Target::Matrix>("Matrix", "matrix")
                               .Field<&Target::Anys>("Anys", "anys")
                               .Field<&Target::Counts>("Counts", "counts")
                               .Field<&Target::Sub>("Sub", "sub")
                               .Field<&Target::SubPtr>("SubPtr", "subptr")
                               .Field<&Target::Items>("Items", "items")
                               .Field<&Target::PtrItems>("PtrItems", "ptritems")
                               .Field<&Target::MapPtrItems>("MapPtrItems", "mapptritems")
                               .Field<&Target::Custom>("Custom", "custom")
                               .Field<&Target::Mode>("Mode", " mode , omitempty ")
                               .Build();
    return t;
  }
};

base::Error Decode(std::string_view text, Target* t) { return Unmarshal(text, t); }

TEST(DecodeTest, ScalarsAndLookup) {
  Target t;
  // `_` and `colour` match no field and must not make the decode fail. The u64 value is the
  // largest a signed 64-bit integer can hold.
  base::Error err = Decode(
      "url = \"tagged\"\n"
      "from_email = \"a@b\"\n"
      "name = \"n\"\n"
      "origin = \"embedded\"\n"
      "hidden = \"x\"\n"
      "_ = 1\n"
      "colour = \"red\"\n"
      "u8 = 255\ni8 = -128\nu64 = 9223372036854775807\ni = -5\n"
      "f32 = 1.5\nf64 = -2e-3\nflag = true\n"
      "when = 1979-05-27T00:32:00.5-07:00\n"
      "mode = \"m\"\n",
      &t);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(t.Address, "tagged");
  // A key fills one field only, so Url stays empty although its name also matches `url`.
  EXPECT_EQ(t.Url, "");
  EXPECT_EQ(t.FromEmail, "a@b");  // camel form
  EXPECT_EQ(t.Name, "n");         // title form
  EXPECT_EQ(t.Embedded.Origin, "embedded");
  EXPECT_EQ(t.hidden, "");  // not exported
  EXPECT_EQ(t.U8, 255);
  EXPECT_EQ(t.I8, -128);
  EXPECT_EQ(t.U64, 9223372036854775807u);
  EXPECT_EQ(t.I, -5);
  // 1.5 has an exact binary form and can be compared exactly; -2e-3 has none, hence the tolerant
  // comparison on the next line.
  EXPECT_EQ(t.F32, 1.5f);
  EXPECT_DOUBLE_EQ(t.F64, -2e-3);
  EXPECT_TRUE(t.Flag);
  // The offset is given in seconds, so -07:00 is -7 * 3600 = -25200, and the fraction .5 is
  // 500000000 nanoseconds.
  EXPECT_EQ(t.When, base::Timestamp::FromCivil({1979, 5, 27, 0, 32, 0, 500000000}, -7 * 3600));
  EXPECT_EQ(t.Mode, "m");  // the tag name is trimmed before the comma
}

TEST(DecodeTest, ValueErrors) {
  struct {
    std::string text;
    std::string msg;
  } cases[] = {
      {"u8 = 300", "toml: unmarshal: line 1: toml.Target.U8: value 300 is out of range for `uint8` type"},
      {"u8 = -1", "toml: unmarshal: line 1: toml.Target.U8: value -1 is out of range for `uint8` type"},
      {"i8 = 128", "toml: unmarshal: line 1: toml.Target.I8: value 128 is out of range for `int8` type"},
      {"u64 = -1", "toml: unmarshal: line 1: toml.Target.U64: value -1 is out of range for `uint64` type"},
      {"f32 = 1e300", "toml: unmarshal: line 1: toml.Target.F32: value 1e+300 is out of range for `float32` type"},
      {"i = 9223372036854775808",
       "toml: unmarshal: line 1: toml.Target.I: strconv.ParseInt: parsing \"9223372036854775808\": value out of "
       "range"},
      {"f64 = 1e400",
       "toml: unmarshal: line 1: toml.Target.F64: strconv.ParseFloat: parsing \"1e400\": value out of range"},
      {"\n\nname = 3000", "toml: unmarshal: line 3: toml.Target.Name: `string' is not any types of int"},
      {"name = 1.5", "toml: unmarshal: line 1: toml.Target.Name: `string' is not float32 or float64"},
      {"u8 = \"x\"", "toml: unmarshal: line 1: toml.Target.U8: `string' type is not assignable to `uint8' type"},
      {"name = true", "toml: unmarshal: line 1: toml.Target.Name: `bool' type is not assignable to `string' type"},
      {"name = 1979-05-27T07:32:00Z",
       "toml: unmarshal: line 1: toml.Target.Name: `time.Time' type is not assignable to `string' type"},
      {"when = 1979-13-27T07:32:00Z",
       "toml: unmarshal: line 1: toml.Target.When: parsing time \"1979-13-27T07:32:00Z\": month out of range"},
      {"strings = [\"a\", 1]", "toml: unmarshal: line 1: toml.Target.Strings: array cannot contain multiple types"},
      {"strings = [1]", "toml: unmarshal: line 1: toml.Target.Strings: `string' is not any types of int"},
      {"name = [1]", "toml: unmarshal: line 1: toml.Target.Name: array is not assignable to `string' type"},
      {"counts = 1", "toml: unmarshal: line 1: toml.Target.Counts: `map[string]int64' is not any types of int"},
      {"[[sub]]", "toml: unmarshal: line 1: `toml.Target.Sub' must be slice type, but struct given"},
      {"[[subptr]]", "toml: unmarshal: line 1: `toml.Target.SubPtr' must be slice type, but ptr given"},
      {"[strings]", "toml: unmarshal: line 1: `toml.Target.Strings' must be struct or map, but slice given"},
      {"[any]", "toml: unmarshal: line 1: `toml.Target.Anything' must be struct or map, but interface given"},
      {"[when]", "toml: unmarshal: line 1: `toml.Target.When' must be struct or map, but struct given"},
      {"[sub]\nn = \"x\"", "toml: unmarshal: line 2: toml.Inner.N: `string' type is not assignable to `int64' type"},
      {"[[items]]\n[[items]]\nn = \"x\"",
       "toml: unmarshal: line 3: toml.Inner.N: `string' type is not assignable to `int64' type"},
      {"[[mapptritems]]", "toml: unmarshal: line 1: `toml.Target.MapPtrItems' cannot hold tables as "
                          "`*map[string]interface {}'"},
  };
  for (const auto& c : cases) {
    // A fresh target for each case keeps values left by a partly finished decode from reaching the
    // next one.
    Target t;
    base::Error err = Decode(c.text, &t);
    ASSERT_TRUE(err) << c.text;
    EXPECT_EQ(err.Text(), c.msg) << c.text;
  }
}

TEST(DecodeTest, HookErrorIsWrappedOnlyByUnmarshal) {
  Target t;
  // When the hook runs for a key, its error gains the line and field. When it runs for a whole
  // section, as on the next line, only the "toml: unmarshal: " prefix is added.
  EXPECT_EQ(Decode("custom = \"bad\"", &t).Text(), "toml: unmarshal: line 1: toml.Target.Custom: raw: bad input");
  EXPECT_EQ(Decode("[custom]\nx = \"bad\"", &t).Text(), "toml: unmarshal: raw: bad input");
}

TEST(DecodeTest, HooksReceiveSourceText) {
  Target t;
  ASSERT_FALSE(Decode("custom = [ 1,2 ]", &t));
  // The hook sees the array as written, with its inner spaces, not a normalised form.
  EXPECT_EQ(t.Custom.text, "[ 1,2 ]");
  ASSERT_FALSE(Decode("[custom]\nx = 1 # c\n", &t));
  // For a section the source runs from the header through the trailing comment and leaves out the
  // final newline.
  EXPECT_EQ(t.Custom.text, "[custom]\nx = 1 # c");
}

TEST(DecodeTest, ArraysAndAnyValues) {
  Target t;
  // Preset so that an array left alone can be told from one that was cleared.
  t.Strings = {"keep"};
  base::Error err = Decode("strings = []\nmatrix = [[1, 2], [3]]\nanys = [1, 2]\n"
                      "any = [[1.5], [true]]\ncounts = {a = 1, b = 2}\n",
                      &t);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(t.Strings, std::vector<std::string>{"keep"});  // an empty array changes nothing
  EXPECT_EQ(t.Matrix, (std::vector<std::vector<int64_t>>{{1, 2}, {3}}));
  ASSERT_EQ(t.Anys.size(), 2u);
  // An integer decoded into an Any is held as int64_t, so asking for another integer type would
  // not find it.
  EXPECT_EQ(*t.Anys[0].get<int64_t>(), 1);
  EXPECT_EQ(*t.Anys[1].get<int64_t>(), 2);
  // The elements of the outer array are both arrays, so this is not a mix of types even though one
  // holds a float and the other a bool.
  EXPECT_EQ(AnyText(t.Anything), "[[1.5] [true]]");
  // An inline table fills a map in the same way as a section would.
  EXPECT_EQ(t.Counts, (std::map<std::string, int64_t>{{"a", 1}, {"b", 2}}));

  ASSERT_FALSE(Decode("strings = [\"x\", \"y\"]", &t));
  EXPECT_EQ(t.Strings, (std::vector<std::string>{"x", "y"}));  // replaced, not appended
}

TEST(DecodeTest, TablesReplaceAndArraysOfTablesAppend) {
  Target t;
  // Both fields are preset while the document sets only `n`, so an empty S afterwards proves that
  // the old record was dropped and not merged.
  t.Sub.S = "before";
  t.Sub.N = 9;
  t.Items.push_back(Inner{"old", 0});
  ASSERT_FALSE(Decode("[sub]\nn = 1\n[subptr]\ns = \"p\"\n"
                      "[[items]]\ns = \"a\"\n[[items]]\ns = \"b\"\n"
                      "[[ptritems]]\nn = 7\n",
                      &t));
  EXPECT_EQ(t.Sub.S, "");  // the section replaces the whole record
  EXPECT_EQ(t.Sub.N, 1);
  ASSERT_NE(t.SubPtr, nullptr);
  EXPECT_EQ(t.SubPtr->S, "p");
  // One element was there before and two were appended, in document order.
  ASSERT_EQ(t.Items.size(), 3u);
  EXPECT_EQ(t.Items[0].S, "old");
  EXPECT_EQ(t.Items[1].S, "a");
  EXPECT_EQ(t.Items[2].S, "b");
  ASSERT_EQ(t.PtrItems.size(), 1u);
  EXPECT_EQ(t.PtrItems[0]->N, 7);
}

TEST(DecodeTest, MapTargets) {
  // A map target has no fields to match, so keys are stored as written.
  std::map<std::string, Any> m;
  ASSERT_FALSE(Unmarshal("a = 1\nb = \"x\"\nc = [1, 2]", &m));
  EXPECT_EQ(m.size(), 3u);
  EXPECT_EQ(*m["a"].get<int64_t>(), 1);
  EXPECT_EQ(AnyText(m["c"]), "[1 2]");
  // An Any element takes values and arrays but no section. The path in the message starts with the
  // map's type name because there is no record name to use.
  EXPECT_EQ(Unmarshal("[t]", &m).Text(), "toml: unmarshal: line 1: `map[string]interface {}.t' must be struct or map, "
                                         "but interface given");

  // With maps as elements, each section becomes an inner map under its own key.
  std::map<std::string, std::map<std::string, int64_t>> nested;
  ASSERT_FALSE(Unmarshal("[x]\na = 1\n[y]\nb = 2", &nested));
  EXPECT_EQ(nested["x"]["a"], 1);
  EXPECT_EQ(nested["y"]["b"], 2);

  // Repeated `[[x]]` headers append to one list under the same key and keep their order.
  std::map<std::string, std::vector<Inner>> lists;
  ASSERT_FALSE(Unmarshal("[[x]]\nn = 1\n[[x]]\nn = 2", &lists));
  ASSERT_EQ(lists["x"].size(), 2u);
  EXPECT_EQ(lists["x"][1].N, 2);
}

TEST(DecodeTest, ParseErrorsPassThrough) {
  Target t;
  // Errors from the parser keep their own prefix, without the "unmarshal" part that mapping errors
  // carry.
  EXPECT_EQ(Decode("a =", &t).Text(), "toml: line 1: parse error");
  EXPECT_EQ(Decode("a = 1\na = 2", &t).Text(), "toml: line 2: key `a' is in conflict with line 1");
  // The cast gives the template a type to deduce, which a bare nullptr would not. The null check
  // comes before parsing, so the valid text plays no part.
  EXPECT_EQ(Unmarshal("a = 1", static_cast<Target*>(nullptr)).Text(), "toml: unmarshal: v must not be nil");
}

TEST(DecodeTest, DiagnosticLoggerReportsUnknownKeys) {
  std::vector<std::string> lines;
  // The sink is handed a view, so it copies each line into `lines` to be checked after the decode.
  base::Logger lg([&](std::string_view l) { lines.emplace_back(l); }, "", false);
  SetLogger(&lg);
  Target t;
  base::Error err = Decode("colour = \"red\"\n[[shapes]]\n", &t);
  // Removed before the first ASSERT, because a failing ASSERT returns at once and would leave the
  // process-wide pointer aimed at a destroyed local.
  SetLogger(nullptr);
  ASSERT_FALSE(err);
  // Both the unknown key and the unknown array of tables are reported, although the decode itself
  // succeeds.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "line 1: field corresponding to `colour' is not defined in `*toml.Target'\n");
  EXPECT_EQ(lines[1], "line 2: field corresponding to `shapes' is not defined in `*toml.Target'\n");
}

TEST(DecodeTest, DecoderReadsStream) {
  std::istringstream in("name = \"streamed\"");
  Target t;
  ASSERT_FALSE(Decoder(in).Decode(&t));
  EXPECT_EQ(t.Name, "streamed");

  // An oversized stream is refused before it is parsed.
  std::istringstream big(std::string(kMaxDocumentSize + 1, '#'));
  // The limit is 8 * 1024 * 1024 = 8388608 bytes and the stream holds one more. Its text is a
  // single long comment, so only its size can be the reason for the refusal.
  EXPECT_EQ(Decoder(big).Decode(&t).Text(), "toml: document too large (more than 8388608 bytes)");
}

}  // namespace
}  // namespace toml
