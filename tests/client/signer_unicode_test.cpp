#include <gtest/gtest.h>

#include "client/signer_internal.h"

namespace tg::client {
namespace {

TEST(UnicodeToLower, MapsEveryScriptNotOnlyAscii) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"AZaz09-", "azaz09-"},
      {"\xC3\x80\xC3\x96\xC3\x98\xC3\x9E", "\xC3\xA0\xC3\xB6\xC3\xB8\xC3\xBE"},  // ÀÖØÞ
      {"\xC3\x97\xC3\x9F", "\xC3\x97\xC3\x9F"},  // × and ß have no lower-case mapping
      {"\xC4\x80\xC4\x81", "\xC4\x81\xC4\x81"},  // Ā ā: alternating block
      {"\xC4\xB0", "i"},                          // İ: simple mapping, one character
      {"\xC7\x85", "\xC7\x86"},                   // ǅ title case
      {"\xCE\xA3", "\xCF\x83"},                   // Σ
      {"\xE2\x84\xA6\xE2\x84\xAA", "\xCF\x89k"},  // Ohm sign, Kelvin sign
      {"\xE1\xB2\x90", "\xE1\x83\x90"},           // Georgian Mtavruli
      {"\xEF\xBC\xA1", "\xEF\xBD\x81"},           // fullwidth A
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},   // Deseret, outside the BMP
      {"A\xFF\xC3", "a\xFF\xC3"},                 // invalid bytes are kept
  };
  for (const Case& c : cases) {
    EXPECT_EQ(unicodeToLower(c.in), c.want) << c.in;
  }
}

TEST(TrimUnicodeSpace, StripsEveryWhiteSpaceCharacterAtTheEnds) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {" \t\n\x0B\x0C\r", ""},
      {"\xC2\x85\xC2\xA0x y\xE2\x80\xA8\xE2\x80\x80", "x y"},  // U+0085 U+00A0 / U+2028 U+2000
      {"\xE1\x9A\x80x\xE3\x80\x80", "x"},                      // U+1680 / U+3000
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},  // U+200B zero width space is not White_Space
      {"\xFF ", "\xFF"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(trimUnicodeSpace(c.in), c.want) << c.in;
  }
}

}  // namespace
}  // namespace tg::client
