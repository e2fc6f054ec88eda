// Pictures made by the tests themselves: JPEG, PNG and WebP of any size, a PNG padded to an
// exact length, a PNG header announcing any size, and the raw pieces to damage them.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <jpeglib.h>
#include <png.h>
#include <webp/encode.h>
#include <zlib.h>

namespace trelm::testing {

// A deterministic texture: enough detail that a JPEG of it is not trivially small.
inline std::vector<unsigned char> texture(int width, int height, int components, std::uint32_t seed = 1,
                                          int noise_bits = 6) {
    // Pixels are row-major with the components of one pixel adjacent, so byte i belongs to pixel i
    // / components.
    std::vector<unsigned char> pixels(static_cast<std::size_t>(width) * height * components);
    // The seed is scrambled once, then the generator advances once per byte, so the same arguments
    // always give the same bytes.
    std::uint32_t state = seed * 2654435761u + 1;
    for (std::size_t i = 0; i < pixels.size(); ++i) {
        state = state * 1664525u + 1013904223u;
        std::size_t pixel = i / components;
        int x = static_cast<int>(pixel % width), y = static_cast<int>(pixel / width);
        // A gentle gradient, each channel offset by 60, plus the top noise_bits bits of the
        // generator as noise (0 to 63 for the default 6); the sum wraps modulo 256 on the cast.
        // For x 4, y 2, channel 1: (12 + 4 + 60) / 4 = 19, plus noise.
        pixels[i] = static_cast<unsigned char>((x * 3 + y * 2 + (i % components) * 60) / 4 + (state >> (32 - noise_bits)));
    }
    return pixels;
}

inline std::string encode_jpeg(int width, int height, int components = 3, int quality = 85,
                               bool progressive = false, std::uint32_t seed = 1, int noise_bits = 6) {
    jpeg_compress_struct info;
    jpeg_error_mgr errors;
    info.err = jpeg_std_error(&errors);
    jpeg_create_compress(&info);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    // libjpeg allocates the output buffer as it writes and leaves its address and length here; it
    // is freed with std::free once copied.
    jpeg_mem_dest(&info, &out, &size);
    info.image_width = static_cast<JDIMENSION>(width);
    info.image_height = static_cast<JDIMENSION>(height);
    info.input_components = components;
    info.in_color_space = components == 1 ? JCS_GRAYSCALE : JCS_RGB;
    // jpeg_set_defaults chooses its settings from in_color_space, so the colour space must be set
    // before it, and quality and progression after it.
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, quality, TRUE);
    if (progressive) jpeg_simple_progression(&info);
    jpeg_start_compress(&info, TRUE);
    auto pixels = texture(width, height, components, seed, noise_bits);
    // Rows go in one at a time from next_scanline, which jpeg_write_scanlines advances.
    while (info.next_scanline < info.image_height) {
        JSAMPROW row = pixels.data() + static_cast<std::size_t>(info.next_scanline) * width * components;
        jpeg_write_scanlines(&info, &row, 1);
    }
    jpeg_finish_compress(&info);
    std::string bytes(reinterpret_cast<char*>(out), size);
    jpeg_destroy_compress(&info);
    std::free(out);
    return bytes;
}

inline std::string encode_png(int width, int height) {
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(width);
    image.height = static_cast<png_uint_32>(height);
    image.format = PNG_FORMAT_GRAY;
    auto pixels = texture(width, height, 1);
    png_alloc_size_t size = 0;
    // The first call, given no buffer, only reports the size needed; the second writes into a
    // buffer of that size and the final size replaces the estimate. A row stride of 0 means rows
    // of exactly width bytes.
    png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr);
    std::string bytes(size, '\0');
    png_image_write_to_memory(&image, bytes.data(), &size, 0, pixels.data(), 0, nullptr);
    bytes.resize(size);
    return bytes;
}

inline std::string encode_webp(int width, int height) {
    auto pixels = texture(width, height, 3);
    std::uint8_t* out = nullptr;
    // Quality 80 with a stride of three bytes per pixel; a failed encode returns size 0 and so an
    // empty string.
    std::size_t size = WebPEncodeRGB(pixels.data(), width, height, width * 3, 80, &out);
    std::string bytes(reinterpret_cast<char*>(out), size);
    WebPFree(out);
    return bytes;
}

// Most significant byte first, as PNG stores lengths and CRCs: 13 becomes three zero bytes, then
// 13.
inline std::string be32(std::uint32_t value) {
    return {static_cast<char>(value >> 24), static_cast<char>(value >> 16), static_cast<char>(value >> 8),
            static_cast<char>(value)};
}

inline std::string png_chunk(const std::string& type, const std::string& data) {
    std::string body = type + data;
    // The CRC covers type and data but not the length.
    auto crc = crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()));
    // Length of the data alone, type, data, CRC: an empty chunk such as IEND is 12 bytes.
    return be32(static_cast<std::uint32_t>(data.size())) + body + be32(static_cast<std::uint32_t>(crc));
}

// A valid PNG of exactly `total` bytes: a private ancillary chunk fills the room before IEND.
inline std::string png_of_size(std::size_t total) {
    std::string png = encode_png(16, 16);
    // An encoded PNG ends with IEND, whose empty data makes it exactly the last 12 bytes.
    std::size_t iend = png.size() - 12;
    // The new chunk adds 12 bytes of its own around the filler: for a 200-byte PNG and a total of
    // 8,388,608 the filler is 8,388,396 bytes, and 200 + 8,388,396 + 12 = 8,388,608.
    std::size_t room = total - png.size() - 12;
    return png.substr(0, iend) + png_chunk("prVt", std::string(room, 'p')) + png.substr(iend);
}

// Signature and IHDR only: enough for a decoder to read the announced size.
inline std::string png_header(std::uint32_t width, std::uint32_t height) {
    // Thirteen bytes of IHDR data: width and height, then its five one-byte fields. No IDAT
    // follows, so there is no pixel data to decode.
    std::string ihdr = be32(width) + be32(height) + std::string("\x08\x00\x00\x00\x00", 5);
    return std::string("\x89PNG\r\n\x1A\n", 8) + png_chunk("IHDR", ihdr) + png_chunk("IEND", "");
}

// A WebP whose extended header says it is animated.
inline std::string animated_webp_header() {
    std::string vp8x("VP8X\x0A\x00\x00\x00\x02\x00\x00\x00\x0F\x00\x00\x0F\x00\x00", 18);
    std::string anim("ANIM\x06\x00\x00\x00\x00\x00\x00\x00\x00\x00", 14);
    std::string body = "WEBP" + vp8x + anim;
    std::uint32_t size = static_cast<std::uint32_t>(body.size());
    // The RIFF size counts everything from the WEBP tag on, little-endian; only its two low bytes
    // are written, enough for this 36-byte body.
    return std::string("RIFF") + std::string({static_cast<char>(size), static_cast<char>(size >> 8), 0, 0}) + body;
}

}  // namespace trelm::testing
