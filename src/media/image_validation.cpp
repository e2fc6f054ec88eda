// Image validation: only JPEG, PNG and WebP within fixed limits, and only after a full decode.
// The decoders are C libraries that report errors by longjmp, so each decode runs in a function
// whose locals are all plain C values: no C++ object with a destructor lives across a setjmp.
// Decisions beyond the plain rules: a libjpeg warning refuses (its corrupt-data warnings fill
// damaged data with grey and go on) unless it is about the header alone, a JPEG of more than 500 scans is refused (such files cost
// seconds of decoding), PNG reading ends with png_read_end so every chunk is checked, animated
// WebP is refused, and libpng and libjpeg allocations are capped at 128 MiB.
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <condition_variable>
#include <functional>
#include <mutex>

#include <jpeglib.h>
#include <jerror.h>
#include <png.h>
#include <webp/decode.h>

#include "media/media.h"

namespace trelm::media {
namespace {

constexpr std::size_t input_minimum = 3;
constexpr std::size_t input_maximum = 8'388'608;
constexpr std::uint32_t side_maximum = 8192;
constexpr std::uint64_t pixel_maximum = 12'000'000;
constexpr std::size_t decoder_memory_maximum = 134'217'728;
constexpr int jpeg_scan_maximum = 500;

enum class ImageType { Jpeg, Png, Webp };

struct Dimensions {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

bool dimensions_allowed(std::uint64_t width, std::uint64_t height) {
    return width >= 1 && width <= side_maximum && height >= 1 && height <= side_maximum &&
           width * height <= pixel_maximum;
}

// ---------------------------------------------------------------------------------------------
// The decode gate: at most two decodes at once in the process

struct DecodeGate {
    std::mutex mutex;
    std::condition_variable room;
    int decoding = 0;  // under `mutex`
    int waiting = 0;   // under `mutex`
    std::function<void()> hook;  // under `mutex`
};

DecodeGate& decode_gate() {
    static DecodeGate gate;
    return gate;
}

class GateTicket {
public:
    GateTicket() {
        DecodeGate& gate = decode_gate();
        std::unique_lock lock(gate.mutex);
        ++gate.waiting;
        gate.room.wait(lock, [&] { return gate.decoding < 2; });
        --gate.waiting;
        ++gate.decoding;
        hook_ = gate.hook;
    }
    void run_hook() const {
        if (hook_) hook_();
    }
    ~GateTicket() {
        DecodeGate& gate = decode_gate();
        {
            std::lock_guard lock(gate.mutex);
            --gate.decoding;
        }
        gate.room.notify_one();
    }
    GateTicket(const GateTicket&) = delete;
    GateTicket& operator=(const GateTicket&) = delete;

private:
    std::function<void()> hook_;
};

// ---------------------------------------------------------------------------------------------
// JPEG

struct JpegFailure {
    jpeg_error_mgr manager;  // first, so libjpeg's pointer is ours
    jmp_buf jump;
};

[[noreturn]] void jpeg_fail(j_common_ptr info) {
    longjmp(reinterpret_cast<JpegFailure*>(info->err)->jump, 1);
}

// Warnings about the header alone leave the picture data whole: an unknown JFIF revision, or
// an Adobe colour transform code read as YCbCr. Every other warning (corrupt data, an end
// before the data did) means libjpeg goes on with grey blocks or stray bytes in the picture,
// and so does one this list does not know.
bool header_only_warning(int code) { return code == JWRN_JFIF_MAJOR || code == JWRN_ADOBE_XFORM; }

// Level -1 is a warning; levels from 0 up are traces (segments the decoder skips among them).
void jpeg_message(j_common_ptr info, int level) {
    if (level < 0 && !header_only_warning(info->err->msg_code)) jpeg_fail(info);
}

void jpeg_silent(j_common_ptr) {}

void jpeg_count_scans(j_common_ptr info) {
    if (info->is_decompressor &&
        reinterpret_cast<j_decompress_ptr>(info)->input_scan_number > jpeg_scan_maximum)
        jpeg_fail(info);
}

// Plain C values only from here to the end of the function (setjmp).
bool decode_jpeg(const unsigned char* data, std::size_t size, Dimensions* out) {
    jpeg_decompress_struct info;
    JpegFailure failure;
    jpeg_progress_mgr progress;
    std::memset(&info, 0, sizeof info);  // so that a failure inside creation destroys nothing
    std::memset(&progress, 0, sizeof progress);
    info.err = jpeg_std_error(&failure.manager);
    failure.manager.error_exit = jpeg_fail;
    failure.manager.emit_message = jpeg_message;
    failure.manager.output_message = jpeg_silent;
    if (setjmp(failure.jump)) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    jpeg_create_decompress(&info);
    info.mem->max_memory_to_use = static_cast<long>(decoder_memory_maximum);
    progress.progress_monitor = jpeg_count_scans;
    info.progress = &progress;
    jpeg_mem_src(&info, data, static_cast<unsigned long>(size));
    if (jpeg_read_header(&info, TRUE) != JPEG_HEADER_OK || !dimensions_allowed(info.image_width, info.image_height)) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    out->width = info.image_width;
    out->height = info.image_height;
    // The pixels are discarded, so every block is decoded and transformed but left as raw
    // component samples: no upsampling and no colour conversion, which cannot fail anyway.
    info.dct_method = JDCT_IFAST;
    info.raw_data_out = TRUE;
    jpeg_start_decompress(&info);
    JSAMPIMAGE planes = static_cast<JSAMPIMAGE>((*info.mem->alloc_small)(
        reinterpret_cast<j_common_ptr>(&info), JPOOL_IMAGE, sizeof(JSAMPARRAY) * static_cast<std::size_t>(info.num_components)));
    for (int c = 0; c < info.num_components; ++c) {
        const jpeg_component_info& component = info.comp_info[c];
        planes[c] = (*info.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&info), JPOOL_IMAGE,
                                              component.width_in_blocks * DCTSIZE,
                                              static_cast<JDIMENSION>(component.v_samp_factor * DCTSIZE));
    }
    JDIMENSION rows = static_cast<JDIMENSION>(info.max_v_samp_factor * DCTSIZE);
    while (info.output_scanline < info.output_height) {
        if (jpeg_read_raw_data(&info, planes, rows) == 0) {
            jpeg_destroy_decompress(&info);
            return false;
        }
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    return true;
}

// ---------------------------------------------------------------------------------------------
// PNG

struct PngSource {
    const unsigned char* data;
    std::size_t size;
    std::size_t position;
    std::size_t allocated;
    png_bytep row;  // here, not in a local: it changes after setjmp
};

void png_read_bytes(png_structp png, png_bytep into, png_size_t length) {
    auto* source = static_cast<PngSource*>(png_get_io_ptr(png));
    if (length > source->size - source->position) png_error(png, "données tronquées");
    std::memcpy(into, source->data + source->position, length);
    source->position += length;
}

// Each block carries its size in front, so the total stays counted.
constexpr std::size_t png_block_header = alignof(std::max_align_t);

png_voidp png_counted_malloc(png_structp png, png_alloc_size_t size) {
    auto* source = static_cast<PngSource*>(png_get_mem_ptr(png));
    if (size > decoder_memory_maximum - source->allocated) return nullptr;
    auto* block = static_cast<unsigned char*>(std::malloc(size + png_block_header));
    if (block == nullptr) return nullptr;
    std::memcpy(block, &size, sizeof size);
    source->allocated += size;
    return block + png_block_header;
}

void png_counted_free(png_structp png, png_voidp pointer) {
    if (pointer == nullptr) return;
    auto* source = static_cast<PngSource*>(png_get_mem_ptr(png));
    auto* block = static_cast<unsigned char*>(pointer) - png_block_header;
    png_alloc_size_t size;
    std::memcpy(&size, block, sizeof size);
    source->allocated -= size;
    std::free(block);
}

void png_fail(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void png_quiet(png_structp, png_const_charp) {}

// Plain C values only (setjmp). With `full` false, reads the header; else decodes every row and
// the chunks after the image data.
bool decode_png(const unsigned char* data, std::size_t size, bool full, Dimensions* out) {
    PngSource source{data, size, 0, 0, nullptr};
    png_structp png = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, nullptr, png_fail, png_quiet, &source,
                                               png_counted_malloc, png_counted_free);
    if (png == nullptr) return false;
    png_infop info = png_create_info_struct(png);
    if (info == nullptr || setjmp(png_jmpbuf(png))) {
        if (source.row != nullptr) png_free(png, source.row);
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    png_set_user_limits(png, side_maximum, side_maximum);
    png_set_chunk_malloc_max(png, decoder_memory_maximum);
    png_set_read_fn(png, &source, png_read_bytes);
    png_read_info(png, info);
    out->width = png_get_image_width(png, info);
    out->height = png_get_image_height(png, info);
    if (full) {
        int passes = png_set_interlace_handling(png);
        png_read_update_info(png, info);
        source.row = static_cast<png_bytep>(png_malloc(png, png_get_rowbytes(png, info)));
        for (int pass = 0; pass < passes; ++pass)
            for (png_uint_32 y = 0; y < out->height; ++y) png_read_row(png, source.row, nullptr);
        png_read_end(png, info);
        png_free(png, source.row);
        source.row = nullptr;
    }
    png_destroy_read_struct(&png, &info, nullptr);
    return true;
}

// ---------------------------------------------------------------------------------------------
// WebP

bool webp_header(const unsigned char* data, std::size_t size, Dimensions* out) {
    WebPBitstreamFeatures features;
    if (WebPGetFeatures(data, size, &features) != VP8_STATUS_OK) return false;
    if (features.has_animation) return false;
    if (features.width < 1 || features.height < 1) return false;
    out->width = static_cast<std::uint32_t>(features.width);
    out->height = static_cast<std::uint32_t>(features.height);
    return true;
}

bool decode_webp(const unsigned char* data, std::size_t size) {
    WebPDecoderConfig config;
    if (!WebPInitDecoderConfig(&config)) return false;
    if (WebPGetFeatures(data, size, &config.input) != VP8_STATUS_OK || config.input.has_animation) return false;
    config.output.colorspace = MODE_RGBA;
    // Dimensions were checked, so the picture's own buffer stays within 48 MB.
    bool decoded = WebPDecode(data, size, &config) == VP8_STATUS_OK;
    WebPFreeDecBuffer(&config.output);
    return decoded;
}

// ---------------------------------------------------------------------------------------------

std::optional<Dimensions> decode_check(ImageType type, const std::string& bytes) {
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    Dimensions dimensions;
    switch (type) {
    case ImageType::Jpeg:
        if (static_cast<unsigned char>(bytes[bytes.size() - 2]) != 0xFF ||
            static_cast<unsigned char>(bytes[bytes.size() - 1]) != 0xD9)
            return std::nullopt;
        if (!decode_jpeg(data, bytes.size(), &dimensions)) return std::nullopt;
        return dimensions;
    case ImageType::Png:
        if (!decode_png(data, bytes.size(), false, &dimensions)) return std::nullopt;
        if (!dimensions_allowed(dimensions.width, dimensions.height)) return std::nullopt;
        if (!decode_png(data, bytes.size(), true, &dimensions)) return std::nullopt;
        return dimensions;
    case ImageType::Webp:
        if (!webp_header(data, bytes.size(), &dimensions)) return std::nullopt;
        if (!dimensions_allowed(dimensions.width, dimensions.height)) return std::nullopt;
        if (!decode_webp(data, bytes.size())) return std::nullopt;
        return dimensions;
    }
    return std::nullopt;
}

std::optional<std::pair<ImageType, std::string_view>> sniff(const std::string& bytes) {
    auto at = [&](std::size_t offset, std::string_view expected) {
        return bytes.size() >= offset + expected.size() && std::string_view(bytes).substr(offset, expected.size()) == expected;
    };
    if (at(0, "\xFF\xD8\xFF")) return std::pair{ImageType::Jpeg, std::string_view("image/jpeg")};
    if (at(0, "\x89PNG\r\n\x1A\n")) return std::pair{ImageType::Png, std::string_view("image/png")};
    if (bytes.size() == 3) return std::nullopt;
    if (bytes.size() >= 12 && at(0, "RIFF") && at(8, "WEBP"))
        return std::pair{ImageType::Webp, std::string_view("image/webp")};
    return std::nullopt;
}

}  // namespace

std::optional<ValidatedImage> validate_image(std::string bytes, std::optional<std::string_view> expected_type) {
    if (bytes.size() < input_minimum || bytes.size() > input_maximum) return std::nullopt;
    auto sniffed = sniff(bytes);
    if (!sniffed) return std::nullopt;
    if (expected_type && *expected_type != sniffed->second) return std::nullopt;
    std::optional<Dimensions> dimensions;
    {
        GateTicket ticket;
        ticket.run_hook();
        dimensions = decode_check(sniffed->first, bytes);
    }
    if (!dimensions) return std::nullopt;
    return ValidatedImage{std::move(bytes), std::string(sniffed->second), dimensions->width, dimensions->height};
}

DecodeGateCounts decode_gate_counts() {
    DecodeGate& gate = decode_gate();
    std::lock_guard lock(gate.mutex);
    return {gate.decoding, gate.waiting};
}

void set_decode_hook(std::function<void()> hook) {
    DecodeGate& gate = decode_gate();
    std::lock_guard lock(gate.mutex);
    gate.hook = std::move(hook);
}

}  // namespace trelm::media
