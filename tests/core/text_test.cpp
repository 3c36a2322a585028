#include "library/text.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

TEST(Text, NumberFormats) {
    struct {
        int value;
        const wchar_t* text;
    } cases[] = {
        {999, L"999"},           {512, L"512"},         {1000, L"0.98K"},       {1023999, L"1000.00K"},
        {1024000, L"0.98M"},     {5000000, L"4.77M"},   {1411, L"1.38K"},       {-5, L"-5"},
        {INT_MIN, L"-2147483648"}, {0, L"0"},
    };
    for (auto& c : cases) EXPECT_STREQ(SpaceToStr(c.value), c.text) << c.value;
    EXPECT_STREQ(IntToStr(-5), L"-5");
    EXPECT_STREQ(IntToStr(INT_MAX), L"2147483647");
}

TEST(Text, SizesPastTwoGibibytesStayPositive) {
    EXPECT_STREQ(SpaceToStr(3000000000LL), L"2861.02M");
}

TEST(Text, FormattersKeepSeparateBuffers) {
    const wchar_t* space = SpaceToStr(2048);
    const wchar_t* number = IntToStr(7);
    EXPECT_NE(space, number);
    EXPECT_STREQ(space, L"2.00K");
    EXPECT_STREQ(number, L"7");
}

TEST(Text, Conversions) {
    std::string title600(600, 'x');
    struct {
        const char* name;
        const char* utf8;
        std::wstring wide;
    } cases[] = {
        {"null", nullptr, L""},
        {"empty", "", L""},
        {"ascii", "Hello", L"Hello"},
        {"two- to four-byte", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xB5", L"caf\u00E9 \u20AC \U0001F3B5"},
        {"600 characters", title600.c_str(), std::wstring(512, L'x')},
        {"ends in a lead byte", "ab\xC3", L"ab\uFFFD"},
        {"ends inside a three-byte sequence", "ab\xE2\x82", L"ab\uFFFD"},
        {"stray byte in the middle", "a\xFF" "b", L"a\uFFFD" L"b"},
        {"lead byte eats what it announces", "a\xC3(bc", L"a\uFFFD" L"bc"},
        {"continuation byte alone", "a\x80z", L"a\uFFFDz"},
    };
    for (auto& c : cases) EXPECT_EQ(std::wstring(_locale_from_utf8(c.utf8)), c.wide) << c.name;
}

TEST(Text, NeverReadsPastTheTerminator) {
    // The string sits at the very end of a heap block, so AddressSanitizer
    // reports any read past its NUL.
    const char bytes[] = {'a', '\xF0', '\x9F', '\0'};
    char* s = new char[sizeof bytes];
    std::memcpy(s, bytes, sizeof bytes);
    EXPECT_EQ(std::wstring(_locale_from_utf8(s)), L"a\uFFFD");
    delete[] s;
}

TEST(Text, ConversionStopsAtCount) {
    wchar_t out[4] = {L'?', L'?', L'?', L'?'};
    EXPECT_EQ(g_utf8_to_unicode("\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", out, 3), 1);
    EXPECT_EQ(std::wstring(out), L"\u00E9\u00E9\u00E9");
    EXPECT_EQ(g_utf8_to_unicode(nullptr, out, 3), 1);
    EXPECT_EQ(out[0], L'\0');
}
