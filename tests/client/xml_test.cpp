/*
 * Tests XmlToMap, which turns one XML document into a Map holding its root element, or nothing
 * when the document is refused. An element becomes a string when it holds only text and a map
 * otherwise, with attributes under a "-" key, text under "#text", repeated children gathered into
 * a List and namespace prefixes dropped. The last test checks what is refused, including DTD
 * entity declarations and nesting beyond kMaxXmlDepth.
 */
#include "client/xml.h"

#include <gtest/gtest.h>

#include <string>

namespace tg::client {
namespace {

struct XmlCase {
  const char* name;
  std::string xml;
  Map want;
};

TEST(XmlToMap, ConvertsElements) {
  // In the attribute case one map holds -x, -y, b and #text together, and p:y loses its prefix
  // like an element name; the repeated b children gather into one list in their order while c
  // keeps its own key.
  const XmlCase cases[] = {
      {"prolog, comment and white space before the root are skipped",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- note -->\n"
       "<Error><Code>Forbidden</Code><RequestId>R1</RequestId></Error>",
       Map{{"Error", Map{{"Code", "Forbidden"}, {"RequestId", "R1"}}}}},
      {"empty element is the empty string", "<Error><Code/><Message></Message></Error>",
       Map{{"Error", Map{{"Code", ""}, {"Message", ""}}}}},
      {"attributes, children and text share one map", "<a x=\"1\" p:y=\"2\">hi<b>2</b></a>",
       Map{{"a", Map{{"-x", "1"}, {"-y", "2"}, {"b", "2"}, {"#text", "hi"}}}}},
      {"attribute alone gives a map without text", "<a x=\"1\"/>", Map{{"a", Map{{"-x", "1"}}}}},
      {"repeated children become a list in order", "<a><b>1</b><c/><b>2</b><b>3</b></a>",
       Map{{"a", Map{{"b", List{"1", "2", "3"}}, {"c", ""}}}}},
      {"namespace prefixes are dropped", "<s:Error><s:Code>X</s:Code></s:Error>",
       Map{{"Error", Map{{"Code", "X"}}}}},
      {"text is trimmed; white space only counts as none",
       "<a><b> \t\r\n x  y \n</b><c>  \n </c> <d>1</d> </a>",
       Map{{"a", Map{{"b", "x  y"}, {"c", ""}, {"d", "1"}}}}},
      {"leaves stay strings", "<a><n>12</n><t>true</t></a>",
       Map{{"a", Map{{"n", "12"}, {"t", "true"}}}}},
      {"predefined entities and CDATA are text", "<a>&lt;b&gt;<![CDATA[ & ]]></a>",
       Map{{"a", "<b> &"}}},
      {"nothing after the root is examined", "<a>1</a><b>oops</c>&&<<", Map{{"a", "1"}}},
  };
  for (const auto& c : cases) {
    auto got = XmlToMap(c.xml);
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(Value(*got), Value(c.want)) << c.name;
  }
}

TEST(XmlToMap, DeclaredNamespaceStillGivesLocalNames) {
  // Declaring the prefix with xmlns changes nothing: keys are still the local names.
  auto got = XmlToMap("<e:Error xmlns:e=\"urn:x\"><e:Code>X</e:Code></e:Error>");
  ASSERT_TRUE(got.has_value());
  const auto* error = got->at("Error").As<Map>();
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->at("Code"), Value("X"));
}

// depth elements in a chain, the innermost one written <a/>.
std::string nested(int depth) {
  // nested(1) is just <a/>, and nested(3) is <a><a><a/></a></a>, so depth counts every element in
  // the chain.
  std::string s;
  for (int i = 1; i < depth; ++i) s += "<a>";
  s += "<a/>";
  for (int i = 1; i < depth; ++i) s += "</a>";
  return s;
}

TEST(XmlToMap, RejectsMalformedAndHostileDocuments) {
  const struct {
    const char* name;
    std::string xml;
  } cases[] = {
      {"empty", ""},
      {"not xml", "{\"Code\":\"x\"}"},
      {"prolog without a root", "<?xml version=\"1.0\"?><!-- only -->"},
      {"mismatched tags", "<a><b></a></b>"},
      {"unclosed root", "<a><b>1</b>"},
      {"invalid UTF-8", "<a>\xff</a>"},
      {"other encoding declared", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a>x</a>"},
      {"undefined entity", "<a>&nope;</a>"},
      {"undefined entity beside an external subset",
       "<!DOCTYPE a SYSTEM \"http://127.0.0.1/x.dtd\"><a>&nope;</a>"},
      {"entity expansion", "<!DOCTYPE a [<!ENTITY x \"xxxxxxxxxx\"><!ENTITY y \"&x;&x;&x;&x;\">]>"
                           "<a>&y;</a>"},
      {"external entity", "<!DOCTYPE a [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><a>&x;</a>"},
      {"too deep", nested(kMaxXmlDepth + 1)},
  };
  for (const auto& c : cases) EXPECT_FALSE(XmlToMap(c.xml).has_value()) << c.name;
  // The limit itself is allowed: a chain of exactly kMaxXmlDepth elements converts and one more is
  // refused.
  EXPECT_TRUE(XmlToMap(nested(kMaxXmlDepth)).has_value());
}

}  // namespace
}  // namespace tg::client
