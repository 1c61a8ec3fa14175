#include "common/json.h"

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>

namespace tg {

// Lets failures show values in their JSON form.
void PrintTo(const Value& v, std::ostream* os) {
  Result<std::string> text = WriteJson(v);
  *os << (text.ok() ? *text : PrintForm(v));
}

namespace {

NumberText N(const char* text) { return NumberText{text}; }

// Texts of the reader's errors follow the decoder whose bodies this client reads; the
// expected texts below were taken from that decoder's behaviour on the same inputs.
TEST(ParseJson, ReadsValues) {
  const std::string k3Fffd = "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD";
  struct Case {
    std::string input;
    Value want;
  } cases[] = {
      // Number literals are kept exactly, however long and whatever their form.
      {R"({"a":1.50,"b":123456789012345678901,"c":1e3,"d":-0,"e":2E-7})",
       Map{{"a", N("1.50")}, {"b", N("123456789012345678901")}, {"c", N("1e3")}, {"d", N("-0")},
           {"e", N("2E-7")}}},
      {R"( [true, false, null, "x", [], {}] )", List{true, false, Value(), "x", List{}, Map{}}},
      // A repeated key keeps its last value, whatever the kinds involved.
      {R"({"a":1,"b":2,"a":{"x":[3]},"a":"last"})", Map{{"a", "last"}, {"b", N("2")}}},
      {R"({"a":{"x":1},"a":{"y":2}})", Map{{"a", Map{{"y", N("2")}}}}},
      // Escapes, including \u0000 and \/.
      {R"("\"\\\/\b\f\n\r\t\u00e9\u20AC\u0000")", std::string("\"\\/\b\f\n\r\té€\0", 14)},
      // Surrogate pairs combine; any surrogate that cannot pair becomes U+FFFD on its own.
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\ud83d")", "\xEF\xBF\xBD"},
      {R"("\ude00x")", "\xEF\xBF\xBDx"},
      {R"("\ud83d\u0041")", "\xEF\xBF\xBD" "A"},
      {R"("\ud83d\ud83d\ude00")", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
      {R"("\ude00\ud83d")", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      // Raw bytes: valid UTF-8 passes, and each byte outside a valid sequence is one U+FFFD.
      {"\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\x7F\"", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\x7F"},
      {"\"a\xFF" "b\"", "a\xEF\xBF\xBD" "b"},
      {"\"\xE2\x82\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},    // truncated sequence
      {"\"\xED\xA0\x80\"", k3Fffd},                    // an encoded surrogate
      {"\"\xC0\xAF\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},    // overlong
      {"\"\xF4\x90\x80\x80\"", k3Fffd + "\xEF\xBF\xBD"},  // above U+10FFFF
      {"{\"k\xFF\":1}", Map{{"k\xEF\xBF\xBD", N("1")}}},  // keys too
      // Only the first value is read; what follows is never examined.
      {R"({"a":1} trailing <html>)", Map{{"a", N("1")}}},
      {"{}\xFF", Map{}},
      {"01", N("0")},
      {"-01", N("-0")},
      {"1x", N("1")},
      {"truex", true},
      {"[1]]", List{N("1")}},
      {R"("a"b)", "a"},
      {" \t\r\n null \n", Value()},
      {"7", N("7")},
  };
  for (const auto& c : cases) {
    Result<Value> got = ParseJson(c.input);
    ASSERT_TRUE(got.ok()) << c.input << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.input << " read as " << PrintForm(*got);
  }
}

TEST(ParseJson, ReportsErrorsWithPlace) {
  struct Case {
    std::string input;
    std::string want;
  } cases[] = {
      {"", "EOF"},
      {" \t\r\n", "EOF"},
      // Ends inside a value, at every kind of place.
      {"{", "unexpected EOF"},
      {"[1", "unexpected EOF"},
      {"[1,", "unexpected EOF"},
      {R"({"a")", "unexpected EOF"},
      {R"({"a":)", "unexpected EOF"},
      {R"({"a":1,)", "unexpected EOF"},
      {R"("abc)", "unexpected EOF"},
      {R"("\)", "unexpected EOF"},
      {R"("\u12)", "unexpected EOF"},
      {"tru", "unexpected EOF"},
      {"-", "unexpected EOF"},
      {"1.", "unexpected EOF"},
      {"1e", "unexpected EOF"},
      {"1e+", "unexpected EOF"},
      {R"({"a":1 , )", "unexpected EOF"},
      {R"({"a" 1})", "invalid character '1' after object key"},
      {R"({"a":1 "b":2})", "invalid character '\"' after object key:value pair"},
      {"<xml/>", "invalid character '<' looking for beginning of value"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"{,}", "invalid character ',' looking for beginning of object key string"},
      {R"({"a":1,})", "invalid character '}' looking for beginning of object key string"},
      {"[01]", "invalid character '1' after array element"},
      {"[1}", "invalid character '}' after array element"},
      {"\"a\nb\"", "invalid character '\\n' in string literal"},
      {R"("\x")", "invalid character 'x' in string escape code"},
      {R"("\u12g4")", "invalid character 'g' in \\u hexadecimal character escape"},
      {"-a", "invalid character 'a' in numeric literal"},
      {"1.x", "invalid character 'x' after decimal point in numeric literal"},
      {"1ex", "invalid character 'x' in exponent of numeric literal"},
      {"1e+x", "invalid character 'x' in exponent of numeric literal"},
      {"tx", "invalid character 'x' in literal true (expecting 'r')"},
      {"trx", "invalid character 'x' in literal true (expecting 'u')"},
      {"trux", "invalid character 'x' in literal true (expecting 'e')"},
      {"fx", "invalid character 'x' in literal false (expecting 'a')"},
      {"fax", "invalid character 'x' in literal false (expecting 'l')"},
      {"falx", "invalid character 'x' in literal false (expecting 's')"},
      {"falsx", "invalid character 'x' in literal false (expecting 'e')"},
      {"nx", "invalid character 'x' in literal null (expecting 'u')"},
      {"nux", "invalid character 'x' in literal null (expecting 'l')"},
      {"nulx", "invalid character 'x' in literal null (expecting 'l')"},
      // How the offending byte is shown.
      {"'a'", R"(invalid character '\'' looking for beginning of value)"},
      {"\\", R"(invalid character '\\' looking for beginning of value)"},
      {"\x01", R"(invalid character '\x01' looking for beginning of value)"},
      {"\v", R"(invalid character '\v' looking for beginning of value)"},
      {"\x7F", R"(invalid character '\x7f' looking for beginning of value)"},
      {"[\"\t\"]", R"(invalid character '\t' in string literal)"},
      // A non-ASCII byte shows as the code point of its value, as that decoder shows it:
      // a byte order mark's first byte is the familiar 'ï'.
      {"\xEF\xBB\xBF{}", "invalid character '\xC3\xAF' looking for beginning of value"},
      {"\xC3\xA9", "invalid character '\xC3\x83' looking for beginning of value"},
      {"\x80", R"(invalid character '\u0080' looking for beginning of value)"},
      {"\xA0", R"(invalid character '\u00a0' looking for beginning of value)"},
  };
  for (const auto& c : cases) {
    Result<Value> got = ParseJson(c.input);
    ASSERT_FALSE(got.ok()) << c.input << " read as " << PrintForm(*got);
    EXPECT_EQ(got.error().Text(), c.want) << c.input;
  }
}

TEST(ParseJson, CapsNestingDepth) {
  const size_t kLimit = 1000;
  std::string ok = std::string(kLimit, '[') + std::string(kLimit, ']');
  EXPECT_TRUE(ParseJson(ok).ok());
  std::string objects;
  for (size_t i = 0; i < kLimit; ++i) objects += R"({"a":)";
  objects += "1" + std::string(kLimit, '}');
  EXPECT_TRUE(ParseJson(objects).ok());

  Result<Value> deep = ParseJson(std::string(kLimit + 1, '[') + std::string(kLimit + 1, ']'));
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error().Text(), "invalid character '[' exceeded max depth");
  // Far deeper hostile input fails the same way instead of exhausting the stack.
  Result<Value> hostile = ParseJson(std::string(10'000'000, '['));
  ASSERT_FALSE(hostile.ok());
  EXPECT_EQ(hostile.error().Text(), "invalid character '[' exceeded max depth");
}

TEST(ParseJsonLenient, ReadsWhatTheWriterWrote) {
  Value v = Map{{"body", Map{{"n", N("1.50")}, {"s", "a\"<\xE2\x80\xA8"}, {"l", List{Value(), true}}}},
                {"statusCode", N("200")}};
  Result<std::string> text = WriteJson(v);
  ASSERT_TRUE(text.ok());
  Result<Value> back = ParseJsonLenient(*text);
  ASSERT_TRUE(back.ok()) << back.error().Text();
  EXPECT_EQ(*back, v);
}

TEST(WriteJson, SortsKeysAndWritesEveryKind) {
  struct Case {
    Value in;
    std::string want;
  } cases[] = {
      {Map{{"b", "<x>&"}, {"a", 1}, {"B", Value()}, {"\xC3\xA9", true}, {"", false}},
       "{\"\":false,\"B\":null,\"a\":1,\"b\":\"<x>&\",\"\xC3\xA9\":true}"},
      {List{N("1.50"), N("123456789012345678901"), int64_t{-42}, List{}, Map{}},
       "[1.50,123456789012345678901,-42,[],{}]"},
      {Bytes{""}, R"("")"},
      {Bytes{"h"}, R"("aA==")"},
      {Bytes{"hi"}, R"("aGk=")"},
      {Bytes{std::string("hi\xFF\0", 4)}, R"("aGn/AA==")"},
      {Value(), "null"},
  };
  for (const auto& c : cases) {
    Result<std::string> got = WriteJson(c.in);
    ASSERT_TRUE(got.ok()) << PrintForm(c.in);
    EXPECT_EQ(*got, c.want);
  }
}

TEST(WriteJson, EscapesStrings) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"a\"b\\c/", R"("a\"b\\c/")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\0\x01\b\f\x1F\x7F", 6), "\"\\u0000\\u0001\\u0008\\u000c\\u001f\x7F\""},
      {"<script>&amp;", R"("<script>&amp;")"},
      {"\xE2\x80\xA8|\xE2\x80\xA9|\xE2\x80\xAA", "\"\\u2028|\\u2029|\xE2\x80\xAA\""},
      {"\xC3\xA9\xF0\x9F\x98\x80", "\"\xC3\xA9\xF0\x9F\x98\x80\""},
      // Each byte outside a valid sequence is one \ufffd.
      {"a\xFF" "b\xE2\x82", R"("a\ufffdb\ufffd\ufffd")"},
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    Result<std::string> got = WriteJson(Value(c.in));
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, c.want);
  }
  // Keys are escaped the same way.
  EXPECT_EQ(*WriteJson(Map{{"k\n\xFF", 1}}), R"({"k\n\ufffd":1})");
}

TEST(WriteJson, RefusesStreams) {
  Value v = Map{{"body", StreamPtr(std::make_shared<StringStream>("x"))}};
  Result<std::string> got = WriteJson(v);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Text(), "json: unsupported value: a byte stream");
}

}  // namespace
}  // namespace tg
