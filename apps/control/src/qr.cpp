/*
 * Turns a text into a PNG held in memory. The text becomes a QR symbol, the symbol is drawn with
 * its border into a packed one-bit bitmap, and libpng writes that bitmap into a string. The libpng
 * structs live for one call and are destroyed whether or not the writing succeeds.
 */
#include "qr.hpp"

#include <png.h>

#include <cstdint>
#include <new>
#include <qrcodegen/qrcodegen.hpp>
#include <stdexcept>
#include <vector>

namespace quolt::control {

namespace {

constexpr int pixels_per_module = 10;
constexpr int quiet_zone = 4;  // modules of light border on every side

struct Image {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rows;  // 1 bit per pixel, each row padded to whole bytes; 1 = white
    std::size_t stride = 0;
};

Image render(const qrcodegen::QrCode& code) {
    const int modules = code.getSize() + 2 * quiet_zone;
    Image image;
    // A 21-module symbol gives (21 + 8) * 10 = 290 pixels a side, a stride of (290 + 7) / 8 = 37
    // bytes and 37 * 290 = 10730 bytes in all.
    image.width = image.height = static_cast<std::uint32_t>(modules * pixels_per_module);
    image.stride = (image.width + 7) / 8;
    // Starting all white, border and row padding included, leaves the loops only the dark modules
    // to clear.
    image.rows.assign(image.stride * image.height, 0xff);
    for (int y = 0; y < code.getSize(); ++y) {
        for (int x = 0; x < code.getSize(); ++x) {
            if (!code.getModule(x, y)) continue;
            for (int dy = 0; dy < pixels_per_module; ++dy) {
                const std::size_t row =
                    static_cast<std::size_t>((y + quiet_zone) * pixels_per_module + dy);
                for (int dx = 0; dx < pixels_per_module; ++dx) {
                    const std::size_t column =
                        static_cast<std::size_t>((x + quiet_zone) * pixels_per_module + dx);
                    // The leftmost pixel is the highest bit, as PNG packs it: column 43 is byte 5,
                    // offset 3, so only bit 0x10 is cleared.
                    image.rows[row * image.stride + column / 8] &=
                        static_cast<std::uint8_t>(~(0x80u >> (column % 8)));
                }
            }
        }
    }
    return image;
}

// An exception must not unwind through libpng's C frames, so a failed allocation becomes a
// png_error, which jumps back to the setjmp in write_png.
void append(png_structp png, png_bytep data, png_size_t length) {
    auto* out = static_cast<std::string*>(png_get_io_ptr(png));
    try {
        out->append(reinterpret_cast<const char*>(data), length);
    } catch (const std::bad_alloc&) {
        png_error(png, "out of memory");  // leaves through libpng's own error path
    }
}

// Given a null flush function, libpng would install its own, which expects a FILE.
void flush(png_structp) {}

// libpng reports errors by longjmp: this function holds nothing that needs a destructor between
// its setjmp and the end, and says whether the image was written.
bool write_png(png_structp png, png_infop info, const Image& image, std::string* out) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_set_write_fn(png, out, append, flush);
    png_set_IHDR(png, info, image.width, image.height, 1, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (std::uint32_t y = 0; y < image.height; ++y)
        png_write_row(png, image.rows.data() + y * image.stride);
    png_write_end(png, nullptr);
    return true;
}

std::string png_of(const Image& image) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (png == nullptr) throw std::bad_alloc();
    png_infop info = png_create_info_struct(png);
    if (info == nullptr) {
        png_destroy_write_struct(&png, nullptr);
        throw std::bad_alloc();
    }
    // Kept in this frame, outside the reach of the longjmp, so it is destroyed normally and a
    // partial image goes with the throw below.
    std::string out;
    const bool written = write_png(png, info, image, &out);
    png_destroy_write_struct(&png, &info);
    if (!written) throw std::runtime_error("PNG encoding failed");
    return out;
}

}  // namespace

std::string qr_png(std::string_view text) {
    using qrcodegen::QrCode;
    using qrcodegen::QrSegment;
    constexpr auto ecc = QrCode::Ecc::MEDIUM;
    // encodeText reads a C string: a text holding NUL goes in as bytes, whole.
    const std::string owned(text);
    const QrCode code =
        owned.find('\0') == std::string::npos
            ? QrCode::encodeText(owned.c_str(), ecc)
            : QrCode::encodeSegments(
                  {QrSegment::makeBytes(std::vector<std::uint8_t>(owned.begin(), owned.end()))},
                  ecc);
    return png_of(render(code));
}

}  // namespace quolt::control
