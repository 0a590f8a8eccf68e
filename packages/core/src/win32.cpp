/*
 * Converts between UTF-8 and UTF-16 and words system error codes. Each conversion calls the API
 * twice, first without a buffer to learn the size, then to fill a string of that size. NOMINMAX
 * has to come before windows.h, whose min and max macros would otherwise replace those names.
 */
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <quolt/errors.hpp>
#include <quolt/win32.hpp>

namespace quolt::win32 {

std::wstring utf16(std::string_view text) {
    // The API reports a length of zero as an error, so empty text is answered here.
    if (text.empty()) return {};
    const int size = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                                         static_cast<int>(text.size()), nullptr, 0);
    if (size <= 0) throw ValidationError("The text is not valid UTF-8");
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                        wide.data(), size);
    return wide;
}

std::string utf8(std::wstring_view text) {
    if (text.empty()) return {};
    const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                         nullptr, 0, nullptr, nullptr);
    std::string narrow(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), narrow.data(), size,
                        nullptr, nullptr);
    return narrow;
}

std::string system_message(unsigned long code) {
    wchar_t* buffer = nullptr;
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    // With ALLOCATE_BUFFER the system allocates the text; it is freed only after utf8() has copied
    // it.
    std::wstring_view wide(buffer ? buffer : L"", length);
    while (!wide.empty() && (wide.back() == L'\n' || wide.back() == L'\r' || wide.back() == L' '))
        wide.remove_suffix(1);
    std::string text = utf8(wide);
    if (buffer) LocalFree(buffer);
    return text.empty() ? "Windows error " + std::to_string(code) : text;
}

}  // namespace quolt::win32
