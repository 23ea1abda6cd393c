// The codec->, hash-> and image-> module families, dispatched outside the interpreter.
#include "modules/native_modules.h"

#include <fstream>
#include <stdexcept>

#include "modules/codec.h"
#include "modules/hash.h"
#include "modules/image.h"

namespace lirn {

namespace {

// Routes a script's module call first by module name, then by function name, and turns the
// arguments into text through the caller's converter before working on them. Codec and hash calls
// transform the first argument's text directly. Image calls gather encoded bytes from a path or
// Base64 text, probe or decode them, and hand pictures back as Base64, so binary data never
// reaches a script raw. Nothing here keeps state between calls, and a name that matches no branch
// ends in null.
LirnValue codec_call(const std::string& function, const std::vector<LirnValue>& args, const ValueToText& to_text) {
    const bool has_arg = !args.empty();
    std::string text = has_arg ? to_text(args[0]) : std::string();
    if (function == "b64_encode") return LirnValue::make_string(modules_b64_encode(text));
    if (function == "b64_decode") {
        // A missing argument gives null here and in hex_decode, while the encoders and url_decode
        // treat it as empty text.
        if (!has_arg) return LirnValue();
        return LirnValue::make_string(modules_b64_decode(strip_data_url_prefix(text)));
    }
    if (function == "hex_encode") return LirnValue::make_string(hex_encode(text));
    if (function == "hex_decode") {
        if (!has_arg) return LirnValue();
        return LirnValue::make_string(hex_decode(text));
    }
    if (function == "url_encode") return LirnValue::make_string(url_encode(text));
    if (function == "url_decode") return LirnValue::make_string(url_decode(text));
    return LirnValue();
}

// With no argument the empty text is hashed, so null comes back only for an unknown function name.
LirnValue hash_call(const std::string& function, const std::vector<LirnValue>& args, const ValueToText& to_text) {
    std::string text = args.empty() ? std::string() : to_text(args[0]);
    if (function == "sha256") return LirnValue::make_string(sha256(text));
    if (function == "md5") return LirnValue::make_string(md5(text));
    if (function == "sha1" || function == "sha512") {
        throw std::runtime_error("hash->" + function + "() is not implemented; use hash->sha256() or hash->md5()");
    }
    return LirnValue();
}

// The encoded bytes of a picture given as a path, as Base64, or as a data URL.
// `dot_means_path` is info's wider guess at what a path looks like.
std::string image_source_bytes(const std::string& text, bool dot_means_path) {
    // A slash is also a Base64 digit, so a match is only a hint. For info, "photo.png" counts as a
    // path; convert and resize need a separator, as in "./photo.png".
    bool looks_like_path = text.find_first_of(dot_means_path ? "/\\." : "/\\") != std::string::npos;
    if (looks_like_path) {
        std::string bytes = img_read_file(text);
        ImgShape shape;
        // Bytes that do not probe as a picture are dropped and the text is decoded as Base64
        // instead, which rescues Base64 that happens to contain a slash.
        if (img_probe(bytes, shape)) return bytes;
    }
    return modules_b64_decode(strip_data_url_prefix(text));
}

ImgData load_image_source(const std::string& text) { return img_load_mem(image_source_bytes(text, false)); }

// Turns empty bytes into null, so a script never receives an empty string as a picture.
LirnValue encoded_result(const std::string& encoded) {
    if (encoded.empty()) return LirnValue();
    return LirnValue::make_string(modules_b64_encode(encoded));
}

LirnValue image_info(const std::vector<LirnValue>& args, const ValueToText& to_text) {
    if (args.empty()) return LirnValue();
    // Two numbers need no pixels: the header alone answers, however large the picture.
    ImgShape shape;
    if (!img_probe(image_source_bytes(to_text(args[0]), true), shape)) return LirnValue();
    LirnValue info = LirnValue::make_dict();
    info.mut_entries()["width"] = LirnValue::make_number(shape.width);
    info.mut_entries()["height"] = LirnValue::make_number(shape.height);
    info.mut_entries()["channels"] = LirnValue::make_number(shape.channels);
    return info;
}

LirnValue image_convert(const std::vector<LirnValue>& args, const ValueToText& to_text) {
    if (args.size() < 2) return LirnValue();
    ImgData image = load_image_source(to_text(args[0]));
    if (!image.ok()) return LirnValue();
    return encoded_result(img_encode(image, to_text(args[1])));
}

LirnValue image_resize(const std::vector<LirnValue>& args, const ValueToText& to_text) {
    if (args.size() < 3) return LirnValue();
    // The sizes are multiplied in 64 bits below, because 100000 by 100000 is 10000000000, more
    // than a 32-bit int holds.
    int width = saturating_cast<int>(args[1].number());
    int height = saturating_cast<int>(args[2].number());
    // Checked before loading, so a bad size costs nothing.
    if (width <= 0 || height <= 0 || int64_t{width} * height > kMaxResizePixels) return LirnValue();
    ImgData image = load_image_source(to_text(args[0]));
    if (!image.ok()) return LirnValue();
    ImgData resized = img_resize(image, width, height);
    if (!resized.ok()) return LirnValue();
    std::string format = args.size() > 3 ? to_text(args[3]) : "jpeg";
    return encoded_result(img_encode(resized, format));
}

LirnValue image_save(const std::vector<LirnValue>& args, const ValueToText& to_text) {
    if (args.size() < 2) return LirnValue::make_bool(false);
    // Decoded before the file is opened: opening truncates, so empty data must be refused first to
    // leave an existing file intact.
    std::string bytes = modules_b64_decode(strip_data_url_prefix(to_text(args[1])));
    if (bytes.empty()) return LirnValue::make_bool(false);
    std::string path = to_text(args[0]);
    // The system call would stop at an embedded zero byte and open a shorter name than the script
    // gave.
    if (path.find('\0') != std::string::npos) return LirnValue::make_bool(false);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) return LirnValue::make_bool(false);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closing flushes buffered bytes and records a failure in the stream, so the result is read
    // only afterwards; a full disk may show up only here.
    out.close();
    return LirnValue::make_bool(static_cast<bool>(out));
}

LirnValue image_call(const std::string& function, const std::vector<LirnValue>& args, const ValueToText& to_text) {
    if (function == "info") return image_info(args, to_text);
    if (function == "convert") return image_convert(args, to_text);
    if (function == "resize") return image_resize(args, to_text);
    if (function == "save") return image_save(args, to_text);
    return LirnValue();
}

}  // namespace

// Names match exactly, case included. Nothing here catches exceptions, so those from the converter
// or a module function reach the caller.
LirnValue eval_modules(const std::string& module, const std::string& function, const std::vector<LirnValue>& args,
                       const ValueToText& to_text) {
    if (module == "codec") return codec_call(function, args, to_text);
    if (module == "hash") return hash_call(function, args, to_text);
    if (module == "image") return image_call(function, args, to_text);
    return LirnValue();
}

}  // namespace lirn
