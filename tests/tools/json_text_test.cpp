/*
 * Checks the helpers that let a file name of arbitrary bytes stand in a JSON line. One tells
 * whether text is well-formed UTF-8, one writes bytes as Base64, and file_members gives the
 * finished members: the name as text and, only when it is not UTF-8, its exact bytes as well.
 */
#include "rules/json_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace korvane_detect {
namespace {

TEST(ValidUtf8, WellFormedOnly) {
  struct Case {
    std::string text;
    bool valid;
  };
  // One literal is split before its "e" because a hex escape takes every hex digit that follows
  // it.
  for (const Case& c : {
           Case{"", true}, Case{"plain.wav", true}, Case{"Gr\xC3\xBC\xC3\x9F" "e", true},
           Case{"\xE9\x9F\xB3", true}, Case{"\xF0\x9F\x98\x80", true},
           Case{"\xED\x9F\xBF", true},              // U+D7FF, just below the surrogates
           Case{"\xF4\x8F\xBF\xBF", true},          // U+10FFFF
           Case{"\xFF", false}, Case{"caf\xE9", false},
           Case{"\x80", false},                     // a continuation byte first
           Case{"\xC0\xAF", false}, Case{"\xC1\xBF", false},  // overlong two-byte forms
           Case{"\xE0\x9F\xBF", false},             // overlong three-byte form
           Case{"\xF0\x8F\xBF\xBF", false},         // overlong four-byte form
           Case{"\xED\xA0\x80", false},             // a surrogate
           Case{"\xF4\x90\x80\x80", false},         // above U+10FFFF
           Case{"\xF5\x80\x80\x80", false},
           Case{"\xE2\x82", false}, Case{"a\xF0\x9F\x98", false},  // cut short
           Case{"\xE2\x28\xA1", false},             // a bad continuation
       }) {
    EXPECT_EQ(valid_utf8(c.text), c.valid) << testing::PrintToString(c.text);
  }
}

TEST(Base64, Rfc4648Vectors) {
  for (const auto& [bytes, text] : {std::pair{"", ""}, std::pair{"f", "Zg=="},
                                    std::pair{"fo", "Zm8="}, std::pair{"foo", "Zm9v"},
                                    std::pair{"foob", "Zm9vYg=="}, std::pair{"fooba", "Zm9vYmE="},
                                    std::pair{"foobar", "Zm9vYmFy"}}) {
    EXPECT_EQ(base64(bytes), text) << bytes;
  }
  // The length is given because the bytes include a zero, where a plain C string would end. Four
  // bytes make one full group of three and one left over, hence the "==".
  EXPECT_EQ(base64(std::string("\xFF\xFE\x00\x80", 4)), "//4AgA==");
}

TEST(FileMembers, BytesOnlyForNamesThatAreNotUtf8) {
  EXPECT_EQ(file_members("a \"b\".wav"), "\"file\":\"a \\\"b\\\".wav\"");
  EXPECT_EQ(file_members("\xE9\x9F\xB3.wav"), "\"file\":\"\xE9\x9F\xB3.wav\"");
  // The bad byte turns into U+FFFD in the text, which alone could not be turned back into the
  // name; the Base64 keeps all 12 bytes.
  EXPECT_EQ(file_members("bad\xFFname.wav"),
            "\"file\":\"bad\xEF\xBF\xBDname.wav\",\"file_bytes\":\"YmFk/25hbWUud2F2\"");
}

}  // namespace
}  // namespace korvane_detect
