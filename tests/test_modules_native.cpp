// The codec->, hash-> and image-> families: published digest and Base64 vectors, codec
// edge cases, and image round trips on small generated pictures.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "stb_image.h"
#include "stb_image_write.h"

#include "modules/codec.h"
#include "modules/hash.h"
#include "modules/image.h"
#include "modules/native_modules.h"
#include "core/value.h"

namespace lirn {
namespace {

// Checks codecs, digests and image operations at two levels: through eval_modules, which picks a
// function by module and function name, and through the C++ functions called directly. Image tests
// make small pictures in memory with stb or zlib, store them in a per-test directory or pass them
// as Base64, and then decode the Base64 results to inspect signature, size or pixels. Bad input is
// mostly expected to come back as a null, empty or false result rather than an exception. Those
// expected results are part of the contract, so changing one affects callers.
LirnValue str(const std::string& s) { return LirnValue::make_string(s); }
LirnValue num(double n) { return LirnValue::make_number(n); }

LirnValue call(const std::string& module, const std::string& function, std::vector<LirnValue> args = {}) {
    // The callback turns an argument into its display text. This is how a number can be passed to
    // a function that works on text.
    return eval_modules(module, function, args, [](const LirnValue& v) { return to_string(v); });
}

std::string call_text(const std::string& module, const std::string& function, std::vector<LirnValue> args = {}) {
    LirnValue result = call(module, function, std::move(args));
    // This has to be an EXPECT, because the ASSERT macros return without a value and do not
    // compile in a function that returns a string. Execution therefore goes on to s() after a
    // mismatch.
    EXPECT_TRUE(result.is_string()) << module << "->" << function;
    return result.s();
}

// ---- Digests ----

TEST(Hash, PublishedAndBoundaryVectors) {
    struct Case {
        std::string message;
        const char* sha256_hex;
        const char* md5_hex;
    };
    // Padding adds one marker byte and an eight-byte length: 55 + 9 = 64 fills one block exactly,
    // while 56 + 9 = 65 spills into a second. At 64 the message fills a block itself and the
    // padding takes another.
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", "d41d8cd98f00b204e9800998ecf8427e"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", "900150983cd24fb0d6963f7d28e17f72"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1", "8215ef0796a20bcaaae116d3876c664a"},
        // Lengths around the padding boundary (55 fits one block, 56 needs two) and a long message.
        {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318",
         "ef1772b6dff9a122358552954ad0df65"},
        {std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a",
         "3b0c8ac703f828b04c6c197006d17218"},
        {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb",
         "014842d480b571495a4a0363793f7367"},
        {std::string(1000, 'a'), "41edece42d63e8d9bf515a9ba6932e1c20cbc9f5a5d134645adb5db1b9737ea3",
         "cabe45dcc9ae5b66ba86600cca6b8ba8"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sha256(c.message), c.sha256_hex) << "length " << c.message.size();
        EXPECT_EQ(md5(c.message), c.md5_hex) << "length " << c.message.size();
        EXPECT_EQ(call_text("hash", "sha256", {str(c.message)}), c.sha256_hex);
        EXPECT_EQ(call_text("hash", "md5", {str(c.message)}), c.md5_hex);
    }
}

TEST(Hash, ModuleCalls) {
    // A missing argument is hashed as empty text, not answered with null.
    EXPECT_EQ(call_text("hash", "sha256"), sha256(""));
    EXPECT_EQ(call_text("hash", "md5"), md5(""));
    // The argument's display text is what is hashed.
    EXPECT_EQ(call_text("hash", "sha256", {num(42)}), sha256("42"));
    // An unknown name gives null, while the names in the loop below are recognised and throw, so a
    // caller can tell a typing mistake from a digest that is not offered.
    EXPECT_TRUE(call("hash", "crc32", {str("abc")}).is_null());
    for (const char* name : {"sha1", "sha512"}) {
        try {
            call("hash", name, {str("abc")});
            // Reached just when the call returns normally. Without it the test would pass silently
            // if the exception disappeared.
            ADD_FAILURE() << name << " did not throw";
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(std::string(error.what()), std::string("hash->") + name +
                                                     "() is not implemented; use hash->sha256() or hash->md5()");
        }
    }
}

// ---- Codecs ----

TEST(Codec, Base64Rfc4648Vectors) {
    // The lengths 0 to 6 cover each remainder modulo three twice or more, and so both padding
    // forms and none.
    const std::pair<const char*, const char*> vectors[] = {
        {"", ""},         {"f", "Zg=="},        {"fo", "Zm8="},        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, encoded] : vectors) {
        EXPECT_EQ(modules_b64_encode(plain), encoded);
        EXPECT_EQ(modules_b64_decode(encoded), plain);
        EXPECT_EQ(call_text("codec", "b64_encode", {str(plain)}), encoded);
        EXPECT_EQ(call_text("codec", "b64_decode", {str(encoded)}), plain);
    }
}

TEST(Codec, LenientBase64Decoding) {
    // The data URL prefix is itself made largely of Base64 letters, so it must be cut off before
    // decoding, not merely skipped character by character. A lone "S" carries six bits, too few
    // for a byte.
    const std::pair<const char*, const char*> cases[] = {
        {"SGk", "Hi"},                             // no padding
        {"SG\r\nk=", "Hi"},                        // line breaks
        {" S G k = ", "Hi"},                       // blanks
        {"data:text/plain;base64,SGk=", "Hi"},     // data URL
        {"TGlybiAxMjM=", "Lirn 123"},
        {"S", ""},                                 // a lone character makes no byte
        {"-_-_", ""},                              // URL-safe characters are skipped
        {"!!!", ""},
    };
    for (const auto& [text, plain] : cases) EXPECT_EQ(call_text("codec", "b64_decode", {str(text)}), plain) << text;

    std::string all_bytes;
    // The counter is an int because an unsigned char would wrap from 255 to 0 and the loop would
    // not end. 256 bytes leave a remainder of one modulo three, so the padded tail is exercised as
    // well.
    for (int i = 0; i < 256; ++i) all_bytes += static_cast<char>(i);
    EXPECT_EQ(modules_b64_decode(modules_b64_encode(all_bytes)), all_bytes);
}

TEST(Codec, HexAndUrl) {
    EXPECT_EQ(call_text("codec", "hex_encode", {str("Hi")}), "4869");
    // The length is given because the bytes include a NUL, at which a plain literal would end.
    EXPECT_EQ(hex_encode(std::string("\xff\x00\x10", 3)), "ff0010");
    EXPECT_EQ(call_text("codec", "hex_decode", {str("4869")}), "Hi");
    // An odd last digit has no partner and is dropped.
    EXPECT_EQ(call_text("codec", "hex_decode", {str("4869F")}), "Hi");
    EXPECT_EQ(call_text("codec", "hex_decode", {str("4A6b")}), "Jk");
    // Characters that are not hex digits count as zero, so "zz" gives a NUL byte instead of
    // stopping the decoding.
    EXPECT_EQ(hex_decode("zz41"), std::string("\0A", 2));

    EXPECT_EQ(call_text("codec", "url_encode", {str("a b&c")}), "a%20b%26c");
    // Letters, digits and "-._~" stay as they are. The slash is encoded too, so the result suits a
    // single path segment or query value, not a whole URL.
    EXPECT_EQ(call_text("codec", "url_encode", {str("-._~AZaz09/\xC3\xA9")}), "-._~AZaz09%2F%C3%A9");
    // A plus sign decodes to a space even though the encoder writes %20. An incomplete escape such
    // as "%4" is kept literally, and %e9 becomes one raw byte with no check for valid UTF-8.
    const std::pair<const char*, const char*> decodes[] = {
        {"a+b%26c", "a b&c"}, {"100%", "100%"}, {"%4", "%4"}, {"%41%42", "AB"}, {"%e9x", "\xE9x"},
    };
    for (const auto& [text, plain] : decodes) EXPECT_EQ(call_text("codec", "url_decode", {str(text)}), plain) << text;
}

TEST(Codec, MissingArgumentsAndUnknownFunctions) {
    EXPECT_EQ(call_text("codec", "b64_encode"), "");
    EXPECT_EQ(call_text("codec", "hex_encode"), "");
    EXPECT_EQ(call_text("codec", "url_encode"), "");
    EXPECT_EQ(call_text("codec", "url_decode"), "");
    // With no argument these two decoders return null, whereas the encoders and url_decode above
    // return empty text.
    EXPECT_TRUE(call("codec", "b64_decode").is_null());
    EXPECT_TRUE(call("codec", "hex_decode").is_null());
    EXPECT_TRUE(call("codec", "rot13", {str("x")}).is_null());
    EXPECT_TRUE(call("nosuch", "b64_encode", {str("x")}).is_null());
}

// ---- Images ----

struct PictureShape {
    // The zeros matter: the result of the stb call that fills these fields is not checked, so a
    // header that cannot be read should show up as a size that matches no expected picture.
    int width = 0;
    int height = 0;
    int channels = 0;
};

PictureShape shape_of_encoded(const std::string& encoded) {
    PictureShape shape;
    stbi_info_from_memory(reinterpret_cast<const stbi_uc*>(encoded.data()), static_cast<int>(encoded.size()),
                          &shape.width, &shape.height, &shape.channels);
    return shape;
}

std::vector<unsigned char> pattern_pixels(int width, int height, int channels) {
    // The cast comes before the multiplication, so the product is computed in size_t rather than
    // int.
    std::vector<unsigned char> pixels(static_cast<size_t>(width) * height * channels);
    // Since 251 is prime, no value repeats within 251 bytes: 0, 37, 74 and so on up to 222, then
    // 259 % 251 = 8. Swapped pixels or channels therefore change the data.
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<unsigned char>((i * 37) % 251);
    return pixels;
}

void collect(void* context, void* data, int size) {
    // stb may hand over its output in several pieces, so each one is appended to the string behind
    // the context pointer.
    static_cast<std::string*>(context)->append(static_cast<const char*>(data), static_cast<size_t>(size));
}

std::string png_bytes(int width, int height, int channels, const std::vector<unsigned char>& pixels) {
    std::string out;
    // The last argument is the row stride in bytes. Rows are packed without gaps, so the vector
    // must hold at least width * height * channels bytes.
    stbi_write_png_to_func(collect, &out, width, height, channels, pixels.data(), width * channels);
    return out;
}

std::string jpeg_bytes(int width, int height, int channels) {
    std::string out;
    std::vector<unsigned char> pixels = pattern_pixels(width, height, channels);
    // Quality 90 is lossy, so pictures made here are fit for checks of size and format, not of
    // exact pixels.
    stbi_write_jpg_to_func(collect, &out, width, height, channels, pixels.data(), 90);
    return out;
}

// Searching backwards from position 0 can match at the start alone, so a long text is not scanned.
bool starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

const std::string kPngSignature = "\x89PNG\r\n\x1a\n";
const std::string kJpegSignature = "\xFF\xD8";
const std::string kBmpSignature = "BM";

class ImageModule : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test name keep parallel runs and neighbouring tests out of each
        // other's files.
        dir_ = std::filesystem::temp_directory_path() /
               ("lirn_image_test_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
    }
    // GoogleTest also runs this after a failed assertion in the test body, so the directory does
    // not stay behind.
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::string write_file(const std::string& name, const std::string& bytes) {
        std::string path = (dir_ / name).string();
        // The stream is a temporary, destroyed at the end of this statement. The bytes are
        // therefore flushed and the file is closed before the path is returned and read by a test.
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }

    static std::string read_file(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        // A file that cannot be opened reads as an empty string, so a wrong path shows up as a
        // content mismatch.
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    std::filesystem::path dir_;
};

TEST_F(ImageModule, InfoConvertResizeForEveryChannelCount) {
    for (int channels = 1; channels <= 4; ++channels) {
        SCOPED_TRACE("channels " + std::to_string(channels));
        std::string png = png_bytes(2, 3, channels, pattern_pixels(2, 3, channels));
        std::string path = write_file("pic" + std::to_string(channels) + ".png", png);

        LirnValue info = call("image", "info", {str(path)});
        ASSERT_TRUE(info.is_dict());
        EXPECT_EQ(info.find("width")->number(), 2);
        EXPECT_EQ(info.find("height")->number(), 3);
        EXPECT_EQ(info.find("channels")->number(), channels);

        // PNG keeps the channels and the pixels exactly.
        std::string converted = modules_b64_decode(call_text("image", "convert", {str(path), str("png")}));
        ASSERT_TRUE(starts_with(converted, kPngSignature));
        ImgData decoded = img_load_mem(converted);
        ASSERT_TRUE(decoded.ok());
        EXPECT_EQ(decoded.channels, channels);
        // Both sides are built with an explicit length because the pattern starts with a zero
        // byte. The temporary vector lives until the end of the full expression, long enough for
        // its bytes to be copied.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(decoded.pixels.get()), 2 * 3 * channels),
                  std::string(reinterpret_cast<const char*>(pattern_pixels(2, 3, channels).data()), 2 * 3 * channels));

        // With no format argument the resized picture is a JPEG.
        std::string resized = modules_b64_decode(call_text("image", "resize", {str(path), num(10), num(5)}));
        ASSERT_TRUE(starts_with(resized, kJpegSignature));
        PictureShape shape = shape_of_encoded(resized);
        EXPECT_EQ(shape.width, 10);
        EXPECT_EQ(shape.height, 5);

        std::string resized_png = modules_b64_decode(call_text("image", "resize", {str(path), num(7.9), num(1), str("png")}));
        shape = shape_of_encoded(resized_png);
        EXPECT_EQ(shape.width, 7);  // truncated
        EXPECT_EQ(shape.height, 1);
        EXPECT_EQ(shape.channels, channels);

        std::string bmp = modules_b64_decode(call_text("image", "convert", {str(path), str("bmp")}));
        EXPECT_TRUE(starts_with(bmp, kBmpSignature));
        EXPECT_EQ(shape_of_encoded(bmp).width, 2);
    }
}

TEST_F(ImageModule, SourcesAsBase64AndDataUrls) {
    std::string png = png_bytes(4, 2, 3, pattern_pixels(4, 2, 3));
    std::string b64 = modules_b64_encode(png);
    std::string data_url = "data:image/png;base64," + b64;
    // The same argument takes a file path, bare Base64 or a data URL, and each form must lead to
    // the same picture.
    for (const std::string& source : {b64, data_url}) {
        LirnValue info = call("image", "info", {str(source)});
        // The message is cut to 30 characters so that a failure does not print the whole encoded
        // picture.
        ASSERT_TRUE(info.is_dict()) << source.substr(0, 30);
        EXPECT_EQ(info.find("width")->number(), 4);
        std::string resized = modules_b64_decode(call_text("image", "resize", {str(source), num(2), num(2), str("png")}));
        EXPECT_EQ(shape_of_encoded(resized).width, 2);
        EXPECT_TRUE(call("image", "convert", {str(source), str("jpg")}).is_string());
    }
}

TEST_F(ImageModule, JpegConvertsToPng) {
    std::string path = write_file("photo.jpg", jpeg_bytes(8, 6, 3));
    std::string png = modules_b64_decode(call_text("image", "convert", {str(path), str("png")}));
    ASSERT_TRUE(starts_with(png, kPngSignature));
    PictureShape shape = shape_of_encoded(png);
    EXPECT_EQ(shape.width, 8);
    EXPECT_EQ(shape.height, 6);
    // Every format other than png and bmp is JPEG.
    std::string other = modules_b64_decode(call_text("image", "convert", {str(path), str("tiff")}));
    EXPECT_TRUE(starts_with(other, kJpegSignature));
}

TEST_F(ImageModule, ResizeOfAUniformPictureKeepsItsColour) {
    std::vector<unsigned char> grey(5 * 5, 200);
    std::string path = write_file("grey.png", png_bytes(5, 5, 1, grey));
    // Going from 5 x 5 to 13 x 3 enlarges one side and shrinks the other in a single call.
    std::string png = modules_b64_decode(call_text("image", "resize", {str(path), num(13), num(3), str("png")}));
    ImgData image = img_load_mem(png);
    ASSERT_TRUE(image.ok());
    // Blending equal values must give that value again, so weights that do not add up to one, or
    // careless rounding at an edge, would show here. Looking at 13 * 3 bytes relies on the picture
    // still having one channel.
    for (int i = 0; i < 13 * 3; ++i) EXPECT_EQ(image.pixels.get()[i], 200) << i;
}

TEST_F(ImageModule, FailuresAreResults) {
    std::string path = write_file("pic.png", png_bytes(2, 2, 4, pattern_pixels(2, 2, 4)));
    EXPECT_TRUE(call("image", "info").is_null());
    EXPECT_TRUE(call("image", "info", {str("missing.png")}).is_null());
    EXPECT_TRUE(call("image", "info", {str(modules_b64_encode("not a picture"))}).is_null());
    EXPECT_TRUE(call("image", "info", {str(write_file("junk.png", "junk"))}).is_null());
    // The format is required for convert, whereas resize may omit it. Resize does need both sizes,
    // as the call with just a width shows.
    EXPECT_TRUE(call("image", "convert", {str(path)}).is_null());
    EXPECT_TRUE(call("image", "convert", {str((dir_ / "none.png").string()), str("png")}).is_null());
    EXPECT_TRUE(call("image", "resize", {str(path), num(10)}).is_null());
    EXPECT_TRUE(call("image", "crop", {str(path)}).is_null());

    const double inf = std::numeric_limits<double>::infinity();
    // NaN fails every ordered comparison, so a check such as "w <= 0" alone would let it through,
    // and converting NaN or infinity to int is undefined. 16385 x 16384 is 268,451,840 pixels, one
    // row or column more than 2^28.
    const std::pair<double, double> bad_sizes[] = {
        {0, 5}, {5, 0}, {-1, 5}, {5, -3}, {std::nan(""), 5}, {100000, 100000}, {16385, 16384}, {inf, inf}, {-inf, 1},
    };
    for (const auto& [w, h] : bad_sizes) {
        EXPECT_TRUE(call("image", "resize", {str(path), num(w), num(h)}).is_null()) << w << " x " << h;
    }
    ImgData image = img_load_file(path);
    ASSERT_TRUE(image.ok());
    // Called directly because the module's own argument checks could otherwise hide a missing
    // check in img_resize.
    EXPECT_FALSE(img_resize(image, 0, 1).ok());
    EXPECT_FALSE(img_resize(image, 16384, 16385).ok());
    EXPECT_FALSE(img_resize(ImgData{}, 1, 1).ok());
}

// A greyscale PNG of width x height black pixels, or only its header when `header_only`.
// Checksums are left zero: the decoder does not check them.
std::string black_png(uint32_t width, uint32_t height, bool header_only) {
    // Lays out one PNG chunk: a four-byte length with the high byte first, the type, the data and
    // four checksum bytes. The length counts the data alone, so the 13-byte header is announced as
    // 0, 0, 0, 13.
    auto chunk = [](std::string type, const std::string& data) {
        std::string out;
        for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((data.size() >> shift) & 0xFF);
        return out + type + data + std::string(4, '\0');
    };
    std::string header;
    for (uint32_t value : {width, height}) {
        for (int shift = 24; shift >= 0; shift -= 8) header += static_cast<char>((value >> shift) & 0xFF);
    }
    header += std::string("\x08\x00\x00\x00\x00", 5);  // 8-bit grey, no interlace
    std::string png = kPngSignature + chunk("IHDR", header);
    if (!header_only) {
        // Each PNG row starts with a filter byte, hence width + 1.
        std::string rows(static_cast<size_t>(width + 1) * height, '\0');  // filter byte 0 and the pixels
        // The size goes in as the room available, the worst case for this input, and comes out as
        // the length really used. The string must then be shortened to it, or the chunk would
        // carry stray zero bytes.
        uLongf size = compressBound(static_cast<uLong>(rows.size()));
        std::string packed(size, '\0');
        compress2(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(rows.data()),
                  static_cast<uLong>(rows.size()), 1);
        packed.resize(size);
        png += chunk("IDAT", packed);
    }
    return png + chunk("IEND", "");
}

TEST_F(ImageModule, InfoReadsTheHeaderAndDecodingIsCapped) {
    // 16000 x 16000 would decode to 244 MiB of grey, 1 GiB as RGBA; info needs none of it.
    std::string claimed = write_file("claimed.png", black_png(16000, 16000, true));
    LirnValue info = call("image", "info", {str(claimed)});
    ASSERT_TRUE(info.is_dict());
    EXPECT_EQ(info.find("width")->number(), 16000);
    EXPECT_EQ(info.find("height")->number(), 16000);
    EXPECT_EQ(info.find("channels")->number(), 1);

    // A real picture one row beyond the decoding cap is refused before decoding; one within it decodes.
    std::string beyond = write_file("beyond.png", black_png(8192, 8193, false));
    // Black rows compress to less than 1 MiB, yet 8192 x 8193 is 67,117,056 pixels, one row over
    // 2^26. The refusal must therefore rest on the claimed size, since the file's length gives no
    // hint of it.
    EXPECT_LT(read_file(beyond).size(), size_t{1} << 20);
    EXPECT_TRUE(call("image", "convert", {str(beyond), str("png")}).is_null());
    EXPECT_TRUE(call("image", "resize", {str(beyond), num(2), num(2)}).is_null());
    EXPECT_FALSE(img_load_file(beyond).ok());
    // The decoding cap does not apply to info, which still reports the size of a picture that
    // convert and resize refuse.
    EXPECT_EQ(call("image", "info", {str(beyond)}).find("height")->number(), 8193);
    ImgData within = img_load_file(write_file("within.png", black_png(1024, 1024, false)));
    ASSERT_TRUE(within.ok());
    EXPECT_EQ(within.width, 1024);

    // A FIFO named as a picture is not waited on.
    std::string fifo = (dir_ / "pipe.png").string();
    // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here.
    // A loader that simply opened it would hang the test instead of failing it.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_TRUE(call("image", "info", {str(fifo)}).is_null());
    EXPECT_FALSE(img_load_file(fifo).ok());
}

TEST_F(ImageModule, EncoderLimitsAreCheckedBeforeTouchingPixels) {
    // The pixel buffer is tiny; the claimed size is what must be refused.
    ImgData huge;
    // The buffer comes from malloc, so free is passed as its deleter, and PixelBuffer releases it
    // at the end of the test.
    huge.pixels = ImgData::PixelBuffer(static_cast<unsigned char*>(std::malloc(4)), &std::free);
    huge.channels = 1;
    // 2^20 x 2^10 claims 2^30 pixels over a buffer of four bytes, so an encoder that started work
    // would read far outside it.
    huge.width = 1 << 20;
    huge.height = 1 << 10;
    EXPECT_EQ(img_encode(huge, "png"), "");
    EXPECT_EQ(img_encode(huge, "bmp"), "");
    // JPEG stores each side in 16 bits, at most 65535. This picture is small in area, so a limit
    // on the pixel count alone would not catch it.
    huge.width = 70000;
    huge.height = 1;
    EXPECT_EQ(img_encode(huge, "jpeg"), "");
    EXPECT_EQ(img_encode(ImgData{}, "png"), "");
}

TEST_F(ImageModule, SaveWritesDecodedBytes) {
    std::string bytes = png_bytes(3, 3, 3, pattern_pixels(3, 3, 3));
    std::string out = (dir_ / "out.png").string();
    EXPECT_EQ(call("image", "save", {str(out), str(modules_b64_encode(bytes))}).b(), true);
    // The file must hold the decoded bytes exactly: save does not decode the picture and encode it
    // anew.
    EXPECT_EQ(read_file(out), bytes);

    std::string again = (dir_ / "again.png").string();
    EXPECT_TRUE(call("image", "save", {str(again), str("data:image/png;base64," + modules_b64_encode(bytes))}).b());
    EXPECT_EQ(read_file(again), bytes);

    // The first two calls name the file that was already written, with empty and with missing
    // data. Save has to reject them before opening the path for writing, because opening would
    // truncate the file. The last call has good data but a directory that does not exist.
    for (const std::vector<LirnValue>& args : std::vector<std::vector<LirnValue>>{
             {str(out), str("")},
             {str(out)},
             {},
             {str((dir_ / "no_such_dir" / "x.png").string()), str(modules_b64_encode(bytes))},
         }) {
        LirnValue result = call("image", "save", args);
        // Save reports failure as false, not null, so the type is checked before b() is called.
        ASSERT_TRUE(result.is_bool());
        EXPECT_FALSE(result.b());
    }
    EXPECT_EQ(read_file(out), bytes);  // a failed save leaves the earlier file alone
}

}  // namespace
}  // namespace lirn
