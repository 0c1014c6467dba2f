/*
 * Encodes a text as a QR code, paints its dark modules into a white greyscale buffer and
 * compresses that to a PNG held in a string. libpng passes its output to a callback that appends
 * to the result, so no file is involved. An encoder or libpng failure gives an empty string.
 */
#include "testing/fake_service/qr_png.h"

#include <memory>
#include <vector>

#include <png.h>
#include <qrencode.h>

namespace pelora::testing::fake {

namespace {
void Append(png_structp png, png_bytep data, png_size_t length) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), length);
}
// Given no flush callback, libpng would use its own, which treats the io pointer as a FILE.
void NoFlush(png_structp) {}
}  // namespace

std::string QrPng(const std::string& text) {
  std::unique_ptr<QRcode, decltype(&QRcode_free)> code(QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1),
                                                       &QRcode_free);
  if (!code) return {};
  const int modules = code->width + 2 * kQrQuietModules;
  // A 21-module code is 29 modules wide with its quiet zone, so 116 pixels a side.
  const int side = modules * kQrModulePixels;
  std::vector<png_byte> pixels(static_cast<size_t>(side) * side, 0xFF);
  for (int y = 0; y < code->width; ++y)
    for (int x = 0; x < code->width; ++x) {
      if (!(code->data[y * code->width + x] & 1)) continue;  // bit 0: a dark module
      for (int dy = 0; dy < kQrModulePixels; ++dy)
        for (int dx = 0; dx < kQrModulePixels; ++dx)
          pixels[static_cast<size_t>((y + kQrQuietModules) * kQrModulePixels + dy) * side +
                 (x + kQrQuietModules) * kQrModulePixels + dx] = 0;
    }
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!png) return {};
  png_infop info = png_create_info_struct(png);
  std::string out;
  // libpng reports errors by jumping back here, so this cleanup also serves failures in the write
  // calls below.
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, info ? &info : nullptr);
    return {};
  }
  png_set_write_fn(png, &out, &Append, &NoFlush);
  png_set_IHDR(png, info, side, side, 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < side; ++y) png_write_row(png, &pixels[static_cast<size_t>(y) * side]);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

}  // namespace pelora::testing::fake
