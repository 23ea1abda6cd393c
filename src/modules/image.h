// Pictures of the image module: decoding, encoding and resizing through the stb libraries.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

namespace lirn {

// A decoded picture: 8 bits per channel, rows packed, channels interleaved. The channel
// count is the picture's own (1 grey, 2 grey+alpha, 3 RGB, 4 RGBA). An empty pixel
// pointer means the picture could not be loaded or made.
struct ImgData {
    using PixelBuffer = std::unique_ptr<unsigned char, void (*)(void*)>;

    PixelBuffer pixels{nullptr, &std::free};
    int32_t width = 0;
    int32_t height = 0;
    int32_t channels = 0;

    bool ok() const { return pixels != nullptr; }
};

// Largest picture image->resize produces: 16384 x 16384 pixels.
constexpr int64_t kMaxResizePixels = int64_t{16384} * 16384;

// Largest picture the loaders decode: 8192 x 8192 pixels (256 MiB as RGBA). A file of a
// few KiB can claim far more; its header is read first and such a picture is refused.
constexpr int64_t kMaxDecodePixels = int64_t{8192} * 8192;

// Largest image file read; the decoder takes lengths as int.
constexpr size_t kMaxImageFileBytes = size_t{256} << 20;

// Size and channels from the header alone: nothing is decoded or allocated.
struct ImgShape {
    int32_t width = 0;
    int32_t height = 0;
    int32_t channels = 0;
};

// The whole file when it is a regular file within kMaxImageFileBytes, else empty.
std::string img_read_file(const std::string& path);

// The shape an encoded picture declares, or nothing when its header is not one stb reads.
bool img_probe(const std::string& bytes, ImgShape& shape);

// Empty (not ok) when the picture cannot be read or is larger than kMaxDecodePixels.
ImgData img_load_file(const std::string& path);
ImgData img_load_mem(const std::string& bytes);

// Encoded file: "png" as PNG, "bmp" as BMP, anything else as JPEG of quality 90.
// Empty when the picture is empty or too large for the format.
std::string img_encode(const ImgData& image, const std::string& format);

// Resized copy of exactly width x height pixels with the same channels (linear filter,
// clamped edges). Empty for a size of 0 or less or beyond kMaxResizePixels; nothing is
// allocated then.
ImgData img_resize(const ImgData& image, int width, int height);

}  // namespace lirn
