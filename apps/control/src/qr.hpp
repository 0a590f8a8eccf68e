#pragma once
#include <string>
#include <string_view>

namespace quolt::control {

// The QR code of `text` as a PNG image: the encoder picks the smallest symbol and the best mode,
// with medium error correction (raised when that costs no larger symbol), 10 pixels per module and
// a quiet zone of 4 modules. A text that fits in no symbol throws qrcodegen::data_too_long.
std::string qr_png(std::string_view text);

}  // namespace quolt::control
