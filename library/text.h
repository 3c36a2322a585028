// Text routines for database strings and numbers shown in the window.
// Each returns a pointer into its own static buffer, valid until the next
// call of the same routine: copy the result before calling it again.
#pragma once

// UTF-8 from the database to a wide string of at most 512 characters.
// A null argument gives an empty string; never returns null.
wchar_t* _locale_from_utf8(const char* text);

// Converts UTF-8 to wide characters: writes at most `count` characters and a
// terminator into `out` (which holds count + 1). A malformed sequence becomes
// one U+FFFD and the scan goes on after the length its first byte announces;
// a sequence cut short by the end of the string ends the conversion, so the
// terminating NUL is never passed. Always returns 1.
int g_utf8_to_unicode(const char* text, wchar_t* out, int count);

// A byte count: "512", "0.98K", "4.77M" (binary units, two decimals);
// values below 1000, negative ones included, in plain decimal.
wchar_t* SpaceToStr(int value);
// The same for counts past 2 GiB (track sizes are unsigned 32-bit).
wchar_t* SpaceToStr(long long value);

// The value in decimal.
wchar_t* IntToStr(int value);
