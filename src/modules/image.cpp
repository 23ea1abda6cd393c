// Pictures of the image module: decoding, encoding and resizing through the stb libraries.
#include "modules/image.h"

#include <climits>

#include "interop/regular_file.h"

#define STB_IMAGE_IMPLEMENTATION
#include "stb_image.h"
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include "stb_image_write.h"
#define STB_IMAGE_RESIZE_IMPLEMENTATION
#include "stb_image_resize.h"

namespace lirn {

namespace {

// Turns encoded picture bytes into packed 8-bit pixels and back through stb, and resizes them.
// Loading runs from file to bytes to header check to decoding, so the pixel limit is tested before
// stb allocates the picture. Failures are reported as an empty string, false or an ImgData that is
// not ok(), and each step accepts the empty result of the one before it. Each pixel buffer carries
// its own deleter, because decoded and resized pictures come from different allocators.
constexpr int kJpegQuality = 90;
// JPEG stores each dimension in 16 bits.
constexpr int32_t kMaxJpegSide = 65535;
// Raw bytes handed to the PNG and BMP writers are kept well below INT_MAX: the writers
// size their buffers (and the PNG compressor grows its output) in int arithmetic.
constexpr int64_t kMaxEncodeBytes = int64_t{1} << 29;

// Pixels allocated by stb go back through stb's own release function; img_resize allocates with
// malloc and stores std::free instead.
void free_decoded(void* pixels) { stbi_image_free(pixels); }

ImgData from_decoder(unsigned char* pixels, int width, int height, int channels) {
    ImgData image;
    if (pixels == nullptr) return image;
    image.pixels = ImgData::PixelBuffer(pixels, &free_decoded);
    image.width = width;
    image.height = height;
    image.channels = channels;
    return image;
}

// The encoder and the resizer both start here, so their size arithmetic can rely on positive sides
// and 1 to 4 channels.
bool has_valid_shape(const ImgData& image) {
    return image.ok() && image.width > 0 && image.height > 0 && image.channels >= 1 && image.channels <= 4;
}

// Callback for the stb writers; context is the output string of img_encode. Chunks are appended in
// arrival order, and a negative size is dropped because the cast to size_t would make it huge.
void append_chunk(void* context, void* data, int size) {
    if (size <= 0) return;
    static_cast<std::string*>(context)->append(static_cast<const char*>(data), static_cast<size_t>(size));
}

// Widened before multiplying: a width of 1,000,000,000 with 4 channels is 4,000,000,000, beyond
// 32-bit int.
int64_t row_bytes(const ImgData& image) { return int64_t{image.width} * image.channels; }

}  // namespace

std::string img_read_file(const std::string& path) {
    // A NUL inside the text would silently name a different file.
    if (path.empty() || path.find('\0') != std::string::npos) return {};
    std::string bytes;
    if (read_regular_file(path, kMaxImageFileBytes, bytes) != FileFault::None) return {};
    return bytes;
}

bool img_probe(const std::string& bytes, ImgShape& shape) {
    // stb takes the length as int, so a longer input must be refused before the cast below.
    if (bytes.empty() || bytes.size() > static_cast<size_t>(INT_MAX)) return false;
    int width = 0, height = 0, channels = 0;
    if (stbi_info_from_memory(reinterpret_cast<const stbi_uc*>(bytes.data()), static_cast<int>(bytes.size()), &width,
                              &height, &channels) == 0) {
        return false;
    }
    // Written only on success; a failed probe leaves the caller's shape as it was.
    shape = {width, height, channels};
    return true;
}

ImgData img_load_file(const std::string& path) { return img_load_mem(img_read_file(path)); }

ImgData img_load_mem(const std::string& bytes) {
    ImgShape shape;
    // The product is taken in 64 bits: 65536 x 65536 would not fit in 32. Exactly 8192 x 8192
    // still passes.
    if (!img_probe(bytes, shape) || int64_t{shape.width} * shape.height > kMaxDecodePixels) return {};
    int width = 0, height = 0, channels = 0;
    unsigned char* pixels = stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(bytes.data()),
                                                  static_cast<int>(bytes.size()), &width, &height, &channels, 0);
    ImgData image = from_decoder(pixels, width, height, channels);
    // The decoder reads the header again; a picture that now claims more is not kept.
    if (image.ok() && int64_t{image.width} * image.height > kMaxDecodePixels) return {};
    return image;
}

std::string img_encode(const ImgData& image, const std::string& format) {
    std::string out;
    if (!has_valid_shape(image)) return out;
    const void* pixels = image.pixels.get();
    int written = 0;
    if (format == "png" || format == "bmp") {
        // PNG adds one filter byte per row.
        if ((row_bytes(image) + 1) * image.height > kMaxEncodeBytes) return out;
        if (format == "png") {
            // The row stride fits int because the check above bounds (row + 1) * height. For 1920
            // x 1080 RGB that is 5761 * 1080 = 6,221,880.
            written = stbi_write_png_to_func(append_chunk, &out, image.width, image.height, image.channels, pixels,
                                             static_cast<int>(row_bytes(image)));
        } else {
            written = stbi_write_bmp_to_func(append_chunk, &out, image.width, image.height, image.channels, pixels);
        }
    } else {
        if (image.width > kMaxJpegSide || image.height > kMaxJpegSide) return out;
        written = stbi_write_jpg_to_func(append_chunk, &out, image.width, image.height, image.channels, pixels,
                                         kJpegQuality);
    }
    // A writer that fails midway may already have appended chunks, so the partial file is
    // discarded.
    if (written == 0) out.clear();
    return out;
}

ImgData img_resize(const ImgData& image, int width, int height) {
    ImgData resized;
    if (!has_valid_shape(image) || width <= 0 || height <= 0) return resized;
    if (int64_t{width} * height > kMaxResizePixels) return resized;
    // At most 2^28 pixels of 4 channels, so 2^30 bytes.
    size_t size = static_cast<size_t>(width) * static_cast<size_t>(height) * static_cast<size_t>(image.channels);
    auto* output = static_cast<unsigned char*>(std::malloc(size));
    if (output == nullptr) return resized;
    // Ownership is taken before resizing, so the failure return below frees the buffer.
    resized.pixels = ImgData::PixelBuffer(output, &std::free);
    int ok = stbir_resize_uint8(image.pixels.get(), image.width, image.height, 0, output, width, height, 0,
                                image.channels);
    if (ok == 0) return {};
    resized.width = width;
    resized.height = height;
    resized.channels = image.channels;
    return resized;
}

}  // namespace lirn
