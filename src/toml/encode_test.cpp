/*
 * Compares the encoder's output with expected text character for character, including key order,
 * indentation and escapes, and feeds text through the decoder to check that values survive. The
 * sample records carry default member values, so a default-built object is ready to encode. Two
 * hook methods on Span show how a type takes over its own text in both directions.
 */
#include "toml/encode.h"

#include <gtest/gtest.h>

#include <sstream>

#include "base/duration.h"
#include "toml/decode.h"

namespace toml {
namespace {

struct SubRec {
  bool On = false;
  static const Type* TomlType() {
    static const Type* t = RecordBuilder<SubRec>("toml.Sub").Field<&SubRec::On>("On", "on").Build();
    return t;
  }
};

// The third argument of Field is the doc text, which ends up as the comment after `port`. Sub
// starts as true, unlike SubRec's own default, so the output shows that the member's value was
// read.
struct Simple {
  std::string Name = "a";
  int64_t Port = 8080;
  std::vector<std::string> Tags = {"x", "y"};
  SubRec Sub{true};
  static const Type* TomlType() {
    static const Type* t = RecordBuilder<Simple>("toml.Simple")
                               .Field<&Simple::Name>("Name", "name")
                               .Field<&Simple::Port>("Port", "port", "listen port")
                               .Field<&Simple::Tags>("Tags", "tags")
                               .Field<&Simple::Sub>("Sub", "sub")
                               .Build();
    return t;
  }
};

TEST(EncodeTest, PlainKeysThenSections) {
  auto text = Marshal(Simple{});
  ASSERT_TRUE(text.has_value()) << text.error().Text();
  EXPECT_EQ(*text,
            "name = \"a\"\n"
            "port = 8080 # listen port\n"
            "tags = [\"x\", \"y\"]\n"
            "[sub]\n"
            "    on = true\n");
}

struct Inner2 {
  int64_t N = 1;
  static const Type* TomlType() {
    static const Type* t = RecordBuilder<Inner2>("toml.Inner2").Field<&Inner2::N>("N", "n").Build();
    return t;
  }
};
// Adds a second level of nesting, so that the inner header must carry the full path
// `[outer.inner]`.
struct OuterRec {
  Inner2 Inner;
  static const Type* TomlType() {
    static const Type* t = RecordBuilder<OuterRec>("toml.Outer").Field<&OuterRec::Inner>("Inner", "inner").Build();
    return t;
  }
};
// Has no tag, so the key `host` comes from the snake-case form of the declared name.
struct Server {
  std::string Host;
  static const Type* TomlType() {
    static const Type* t = RecordBuilder<Server>("toml.Server").Field<&Server::Host>("Host").Build();
    return t;
  }
};

struct Kinds {
  OuterRec Outer;
  std::vector<Server> Servers = {{"a"}, {"b"}};
  // Listed with b first, but std::map orders its keys, so `a = 2` is written before `b = 1`.
  std::map<std::string, int64_t> M = {{"b", 1}, {"a", 2}};
  // Tagged omitempty and equal to zero, so it is left out of the text.
  int64_t Zero = 0;
  // The tag `-` leaves it out although its value is not zero.
  int64_t Skipped = 5;
  double Hundred = 100;
  float Pi = 3.14f;
  // 200 is above the signed 8-bit range, so reading it through the wrong type would show up as a
  // negative number.
  uint8_t Small = 200;
  // The 999999000 nanoseconds are printed as .999999, without the trailing zeros.
  base::Timestamp When = base::Timestamp::FromCivil({1979, 5, 27, 0, 32, 0, 999999000}, -7 * 3600);
  std::unique_ptr<Inner2> Nothing;
  Any Held{int32_t{7}};
  std::vector<std::vector<int64_t>> Nested = {{1, 2}, {3}};
  // The run of capitals counts as one word up to the H of Host, giving smtp_host and not
  // s_m_t_p_host.
  std::string SMTPHost = "mail";
  // Its registered name begins with a lower-case letter, so it counts as not exported and is
  // skipped.
  std::string hidden = "x";

  static const Type* TomlType() {
    static const Type* t = RecordBuilder<Kinds>("toml.Kinds")
                               .Field<&Kinds::Outer>("Outer", "outer")
                               .Field<&Kinds::Servers>("Servers", "servers")
                               .Field<&Kinds::M>("M", "m")
                               .Field<&Kinds::Zero>("Zero", "n,omitempty")
                               .Field<&Kinds::Skipped>("Skipped", "-")
                               .Field<&Kinds::Hundred>("Hundred", "hundred")
                               .Field<&Kinds::Pi>("Pi", "pi")
                               .Field<&Kinds::Small>("Small", "small")
                               .Field<&Kinds::When>("When", "when")
                               .Field<&Kinds::Nothing>("Nothing", "nothing")
                               .Field<&Kinds::Held>("Held", "held", "ignored for any-values")
                               .Field<&Kinds::Nested>("Nested", "nested")
                               .Field<&Kinds::SMTPHost>("SMTPHost")
                               .Field<&Kinds::hidden>("hidden")
                               .Build();
    return t;
  }
};

TEST(EncodeTest, EveryKind) {
  auto text = Marshal(Kinds{});
  ASSERT_TRUE(text.has_value()) << text.error().Text();
  EXPECT_EQ(*text,
            "hundred = 1e+02\n"
            "pi = 3.140000104904175e+00\n"
            "small = 200\n"
            "when = 1979-05-27T00:32:00.999999-07:00\n"
            "[nothing]\n"
            "    n = 1\n"
            "held = 7\n"
            "smtp_host = \"mail\"\n"
            "[outer]\n"
            "    [outer.inner]\n"
            "        n = 1\n"
            "[[servers]]\n"
            "    host = \"a\"\n"
            "[[servers]]\n"
            "    host = \"b\"\n"
            "[m]\n"
            "    a = 2\n"
            "    b = 1\n"
            "nested = [[1, 2], [3]]\n");
}

TEST(EncodeTest, Failures) {
  struct WithComplex {
    std::complex<double> C;
    static const Type* TomlType() {
      static const Type* t =
          RecordBuilder<WithComplex>("toml.WithComplex").Field<&WithComplex::C>("C", "c").Build();
      return t;
    }
  };
  // The message names the kind that has no TOML form, not the record or the field.
  EXPECT_EQ(Marshal(WithComplex{}).error().Text(), "toml: marshal: unsupported type complex128");

  struct WithAny {
    Any A;
    static const Type* TomlType() {
      static const Type* t = RecordBuilder<WithAny>("toml.WithAny").Field<&WithAny::A>("A", "a").Build();
      return t;
    }
  };
  WithAny w;
  // A list is accepted as a typed field but not inside an Any, where only single values can be
  // written.
  w.A.value = std::vector<Any>{Any(int64_t{1}), Any(int64_t{2})};
  EXPECT_EQ(Marshal(w).error().Text(), "toml: marshal: unable to detect a type of value `[1 2]'");
  // A default-built Any holds nothing, which is refused and not written as an empty value.
  EXPECT_EQ(Marshal(WithAny{}).error().Text(), "toml: marshal: unable to detect a type of value `<nil>'");
  // The root must be a record or a pointer to one; a bare number has no key to stand under.
  EXPECT_EQ(Marshal(int64_t{1}).error().Text(), "toml: marshal: unsupported type int64");
}

TEST(EncodeTest, StringQuoting) {
  EXPECT_EQ(EncodeString("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(EncodeString("\a\b\f\n\r\t\v"), "\"\\a\\b\\f\\n\\r\\t\\v\"");
  EXPECT_EQ(EncodeString(std::string("\x01\x7f", 2)), "\"\\x01\\x7f\"");
  // The two bytes are the UTF-8 form of U+0085, a control character, so it is escaped as one code
  // point and not byte by byte.
  EXPECT_EQ(EncodeString("\xC2\x85"), "\"\\u0085\"");
  // A lone 0xFF is not valid UTF-8 and is kept as a byte escape.
  EXPECT_EQ(EncodeString("\xFF"), "\"\\xff\"");
  // Printable characters of two and four bytes pass through unescaped.
  EXPECT_EQ(EncodeString("caf\xC3\xA9 \xF0\x9F\x98\x80"), "\"caf\xC3\xA9 \xF0\x9F\x98\x80\"");
}

TEST(EncodeTest, RoundTripThroughDecoder) {
  Simple s;
  // The quote and the newline force escapes into the text, so the decoder has to undo them.
  s.Name = "na\"me\nx";
  s.Port = 1;
  s.Tags = {"t"};
  s.Sub.On = false;
  auto text = Marshal(s);
  ASSERT_TRUE(text.has_value());
  // Its defaults differ from `s` in the name, port and flag, and the tags are cleared below, so
  // matching values can only come from the decoded text.
  Simple back;
  back.Tags.clear();
  ASSERT_FALSE(Unmarshal(*text, &back)) << *text;
  EXPECT_EQ(back.Name, s.Name);
  EXPECT_EQ(back.Port, 1);
  EXPECT_EQ(back.Tags, s.Tags);
  EXPECT_FALSE(back.Sub.On);
}

// A duration written and read as text ("1m30s").
struct Span {
  base::Duration ns = 0;
  base::Error UnmarshalTOML(std::string_view src) {
    // The hook receives the source with its quotes. The length test stops a single quote character
    // from passing as both the opening and the closing one.
    if (src.size() < 2 || src.front() != '"' || src.back() != '"') return base::Error::New("span: not a string");
    auto d = base::ParseDuration(src.substr(1, src.size() - 2));
    if (!d) return d.error();
    // Assigned only after parsing succeeds, so a failed call keeps the old duration.
    ns = *d;
    return {};
  }
  // The encoder inserts this text unchanged, so the quotes have to be added here to make it a TOML
  // string.
  base::Result<std::string> MarshalTOML() const { return "\"" + base::FormatDuration(ns) + "\""; }
  friend bool operator==(const Span&, const Span&) = default;
  static const Type* TomlType() {
    // Registered as Int64, yet no number is written, because the encoder tries the hook before it
    // looks at the kind.
    static const Type* t = NewHookType<Span>("toml.Span", Kind::Int64);
    return t;
  }
};

struct WithSpans {
  Inner2 Section;
  Span Timeout;
  std::vector<Span> Backoff;
  static const Type* TomlType() {
    static const Type* t = RecordBuilder<WithSpans>("toml.WithSpans")
                               .Field<&WithSpans::Section>("Section", "section")
                               .Field<&WithSpans::Timeout>("Timeout", "timeout")
                               .Field<&WithSpans::Backoff>("Backoff", "backoff")
                               .Build();
    return t;
  }
};

TEST(EncodeTest, HookTypesRoundTrip) {
  WithSpans w;
  w.Timeout.ns = 90 * base::Duration{1000000000};
  w.Backoff = {Span{1000000}, Span{2000000000}};
  auto text = Marshal(w);
  ASSERT_TRUE(text.has_value()) << text.error().Text();
  EXPECT_EQ(*text, "timeout = \"1m30s\"\n[section]\n    n = 1\nbackoff = [\"1ms\", \"2s\"]\n");

  WithSpans back;
  ASSERT_FALSE(Unmarshal("timeout = \"1m30s\"\nbackoff = [\"1ms\", \"2s\"]\n", &back));
  EXPECT_EQ(back.Timeout, w.Timeout);
  EXPECT_EQ(back.Backoff, w.Backoff);
  // A bare 5 reaches the hook without quotes. Its error comes back with the line and field in
  // front, as for a built-in type.
  EXPECT_EQ(Unmarshal("timeout = 5", &back).Text(), "toml: unmarshal: line 1: toml.WithSpans.Timeout: span: not a string");
}

TEST(EncodeTest, EncoderWritesStream) {
  std::ostringstream out;
  ASSERT_FALSE(Encoder(out).Encode(SubRec{true}));
  EXPECT_EQ(out.str(), "on = true\n");
  std::ostringstream bad;
  // The record encodes without trouble, so the error can only come from the write to the failed
  // stream.
  bad.setstate(std::ios::badbit);
  EXPECT_TRUE(Encoder(bad).Encode(SubRec{true}));
}

}  // namespace
}  // namespace toml
