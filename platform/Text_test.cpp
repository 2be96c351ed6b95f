#include "platform/Text.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/AnsiProcess.h"

namespace {

TEST(Text, RoundTripsAndRepairsMalformedInput) {
  const std::string polish = "Za\xC5\xBC\xC3\xB3\xC5\x82\xC4\x87 \xF0\x9F\x98\x80";  // "Zażółć 😀"
  std::u16string u16 = plat::Utf8ToUtf16(polish);
  EXPECT_EQ(u16.size(), 9u);  // the emoji takes a surrogate pair
  EXPECT_EQ(plat::Utf16ToUtf8(u16), polish);
  EXPECT_EQ(plat::WideToUtf8(plat::Utf8ToWide(polish)), polish);
  EXPECT_EQ(plat::Utf8ToUtf16("a\xC3"), (std::u16string{u'a', 0xFFFD})) << "truncated sequence";
  EXPECT_EQ(plat::Utf8ToUtf16("\xC0\xAF"), std::u16string(1, 0xFFFD)) << "overlong form";
  EXPECT_EQ(plat::Utf16ToUtf8(std::u16string{0xD800}), "\xEF\xBF\xBD") << "lone surrogate";
  EXPECT_TRUE(plat::SameTextAscii("Install", "iNSTALL"));
  EXPECT_FALSE(plat::SameTextAscii("Install", "Instal"));
}

// Without a byte-order mark a text file is the machine's own text: what was
// written in its ANSI code page (Notepad's default) reads back unchanged. The
// run on a Polish machine (KARVO_ANSI_SAMPLE=polish) takes a text that
// Windows-1252 cannot hold.
TEST(Text, UnmarkedTextIsReadInTheMachinesCodePage) {
  const char* sample = std::getenv("KARVO_ANSI_SAMPLE");
  const std::string french = sample && std::string(sample) == "polish"
                                 ? "Za\xC5\xBC\xC3\xB3\xC5\x82\xC4\x87 g\xC4\x99\xC5\x9Bl\xC4\x85"  // "Zażółć gęślą"
                                 : "Donn\xC3\xA9"
                                   "es \xE2\x82\xAC";  // "Données €"
  const std::string ansi = plat::Utf8ToAnsi(french);
  ASSERT_EQ(plat::AnsiToUtf8(ansi), french) << "this machine's code page cannot hold the test text";
  EXPECT_EQ(plat::DecodeTextFile(ansi), plat::Utf8ToUtf16(french));
  EXPECT_EQ(plat::DecodeTextFile("\xEF\xBB\xBF" + french), plat::Utf8ToUtf16(french)) << "a mark still rules";
  if (!plat::AnsiProcessesAvailable()) {
    // POSIX, whose text is UTF-8: bytes that are not UTF-8 came from Windows.
    EXPECT_EQ(plat::AnsiToUtf8(french), french);
    EXPECT_EQ(plat::AnsiToUtf8("Host\xB3\x80"), "Host\xC2\xB3\xE2\x82\xAC");
  }
}

TEST(Text, Utf8Validity) {
  EXPECT_TRUE(plat::IsValidUtf8(""));
  EXPECT_TRUE(plat::IsValidUtf8("Za\xC5\xBC\xC3\xB3\xC5\x82\xC4\x87 \xF0\x9F\x98\x80"));
  EXPECT_TRUE(plat::IsValidUtf8("\xEF\xBF\xBD")) << "U+FFFD written out";
  for (const char* bad : {"a\xC3", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "Host\xB3\x80", "\xFF"})
    EXPECT_FALSE(plat::IsValidUtf8(bad)) << bad;
  EXPECT_EQ(plat::Windows1252ToUtf8("Z\xB3ote \x80\x81\x9F"), "Z\xC2\xB3ote \xE2\x82\xAC\xC2\x81\xC5\xB8");
}

}  // namespace
