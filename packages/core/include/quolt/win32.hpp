#pragma once
// Text at the Windows boundary: the system speaks UTF-16 and its own language, QuoltVPN UTF-8.
// Built only for Windows.
#ifdef _WIN32
#include <string>
#include <string_view>

namespace quolt::win32 {

// UTF-8 to UTF-16; ValidationError when the text is not UTF-8.
std::wstring utf16(std::string_view text);

// UTF-16 to UTF-8; a lone surrogate becomes U+FFFD instead of failing the whole text.
std::string utf8(std::wstring_view text);

// The system's own message for an error code (FormatMessageW, so in the system's language and
// never garbled by a code page), as UTF-8 without its line end; "Windows error <code>" when the
// system has none.
std::string system_message(unsigned long code);

}  // namespace quolt::win32
#endif
