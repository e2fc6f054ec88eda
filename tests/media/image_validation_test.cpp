/*
 * Checks validate_image against pictures generated in the test and damaged on purpose: which bytes
 * it accepts, and for accepted ones the content type, width, height and bytes it reports. A table
 * covers size limits, truncation, trailing or stray bytes, foreign formats and exact matching of
 * an expected type. A second table shows that JPEG warnings about header fields pass while damage
 * between segments or in the scan is refused. The last two tests bound the number of progressive
 * scans and show that the decode gate lets two decodes run while a third waits, using a hook that
 * holds each decode open.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "image_fixtures.h"
#include "media/media.h"

namespace {

using namespace trelm::media;
using namespace trelm::testing;

// One row of the table: expected_type is passed to validate_image only when set, and width and
// height are compared only when the image is accepted.
struct Case {
    const char* why;
    std::string bytes;
    std::optional<std::string> expected_type;
    const char* content_type;  // null: refused
    std::uint32_t width = 0, height = 0;
};

// libjpeg reads a few bytes ahead of the entropy decoder and drops them unseen, so the stray
// run is longer than that read-ahead.
std::string with_stray_bytes_before_end(std::string jpeg) {
    // The run goes just before the final two bytes, the end marker; 0x5a is not 0xFF, so none of
    // it can be read as a marker.
    jpeg.insert(jpeg.size() - 2, std::string(64, '\x5a'));
    return jpeg;
}

// Keeps the first keep bytes and appends tail, so a cut JPEG can be given its end marker back.
std::string cut(std::string bytes, std::size_t keep, const std::string& tail = "") {
    bytes.resize(keep);
    return bytes + tail;
}

TEST(ImageValidation, EdgeTable) {
    const std::string jpeg = encode_jpeg(60, 40);
    const std::string png = encode_png(30, 20);
    const std::string webp = encode_webp(24, 12);
    // Exactly 8 MiB (8 × 1,048,576 bytes) is accepted below and one byte more is refused, which
    // fixes the byte limit at this size.
    const std::string eight_mib_png = png_of_size(8'388'608);
    // Boundaries fixed here: 4000 × 3000 = 12,000,000 pixels pass while 4000 × 3001 = 12,004,000
    // fail, and a width of 8192 passes while 8193 fails. An expected type must equal the detected
    // type exactly, so another spelling, capitals or the empty string are refused, while no
    // expected type imposes no check.
    const std::vector<Case> cases = {
        {"jpeg", jpeg, {}, "image/jpeg", 60, 40},
        {"progressive jpeg", encode_jpeg(64, 48, 3, 80, true), {}, "image/jpeg", 64, 48},
        {"png", png, {}, "image/png", 30, 20},
        {"webp", webp, {}, "image/webp", 24, 12},
        {"two bytes", "\xFF\xD8", {}, nullptr},
        {"three bytes of jpeg", "\xFF\xD8\xFF", {}, nullptr},
        {"eight mebibytes", eight_mib_png, {}, "image/png", 16, 16},
        {"one byte more", eight_mib_png + "x", {}, nullptr},
        {"4000 x 3000", encode_jpeg(4000, 3000, 1, 50), {}, "image/jpeg", 4000, 3000},
        {"4000 x 3001", encode_jpeg(4000, 3001, 1, 50), {}, nullptr},
        {"8193 x 1", encode_png(8193, 1), {}, nullptr},
        {"8192 x 1", encode_png(8192, 1), {}, "image/png", 8192, 1},
        {"8192 x 8192 announced", png_header(8192, 8192), {}, nullptr},
        {"zero width announced", png_header(0, 10), {}, nullptr},
        {"bytes after the end marker", jpeg + "x", {}, nullptr},
        {"stray bytes before the end marker", with_stray_bytes_before_end(jpeg), {}, nullptr},
        {"cut jpeg closed again", cut(jpeg, jpeg.size() / 2, "\xFF\xD9"), {}, nullptr},
        {"cut png", cut(png, png.size() - 20), {}, nullptr},
        {"png without its end", cut(png, png.size() - 12), {}, nullptr},
        {"cut webp", cut(webp, webp.size() - 10), {}, nullptr},
        {"animated webp", animated_webp_header(), {}, nullptr},
        {"gif", "GIF89a\x01\x00\x01\x00\x00\x00\x00;", {}, nullptr},
        {"short riff", std::string("RIFF\x04\x00\x00\x00WEB", 11), {}, nullptr},
        {"riff of another kind", std::string("RIFF\x04\x00\x00\x00WAVEfmt ", 16), {}, nullptr},
        {"png expected as jpeg", png, "image/jpeg", nullptr},
        {"jpeg expected spelled otherwise", jpeg, "image/jpg", nullptr},
        {"jpeg expected in capitals", jpeg, "IMAGE/JPEG", nullptr},
        {"empty expected type", jpeg, "", nullptr},
        {"jpeg expected as jpeg", jpeg, "image/jpeg", "image/jpeg", 60, 40},
        {"webp expected as webp", webp, "image/webp", "image/webp", 24, 12},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        // The view points into the case's own string, which outlives the call.
        auto expected = c.expected_type ? std::optional<std::string_view>(*c.expected_type) : std::nullopt;
        auto image = validate_image(c.bytes, expected);
        // ASSERT ends the whole test at the first case whose acceptance differs; the trace names
        // that case.
        ASSERT_EQ(image.has_value(), c.content_type != nullptr);
        if (!image) continue;
        EXPECT_EQ(image->content_type, c.content_type);
        EXPECT_EQ(image->width, c.width);
        EXPECT_EQ(image->height, c.height);
        // An accepted image carries the input bytes unchanged.
        EXPECT_EQ(image->bytes, c.bytes);
    }
    // Every validation above has returned, so no decode slot may still be held.
    EXPECT_EQ(decode_gate_counts().decoding, 0);
}

// The JFIF segment libjpeg writes first: FF E0, length 16, "JFIF\0", version, units, density,
// thumbnail width and height.
constexpr std::size_t jfif_end = 20;

std::string with_byte(std::string jpeg, std::size_t at, char value) {
    jpeg.at(at) = value;
    return jpeg;
}

std::string inserted(std::string jpeg, std::size_t at, const std::string& bytes) {
    return jpeg.insert(at, bytes);
}

// The JFIF segment replaced: without it, libjpeg takes the colour transform from this one.
std::string with_adobe_transform(std::string jpeg, char transform) {
    // Fifteen fixed bytes plus the transform byte give a 16-byte segment, which takes the place of
    // the 18 bytes of the JFIF segment that follow the two-byte start marker.
    const std::string adobe = std::string("\xFF\xEE\x00\x0E" "Adobe\x00\x64\x00\x00\x00\x00", 15) + transform;
    return jpeg.replace(2, jfif_end - 2, adobe);
}

// The first restart marker of the scan renumbered.
std::string with_wrong_restart(std::string jpeg) {
    // The search starts at the scan header so that only markers in the scan data are found; if
    // either search fails, at is npos.
    std::size_t at = jpeg.find("\xFF\xD0", jpeg.find("\xFF\xDA"));
    if (at == std::string::npos) {
        // ADD_FAILURE marks the test failed but lets it go on, here with the bytes unchanged.
        ADD_FAILURE() << "no restart marker";
        return jpeg;
    }
    // Restart markers count up from D0; giving the first one D3 breaks the sequence the decoder
    // checks.
    jpeg.at(at + 1) = '\xD3';
    return jpeg;
}

TEST(ImageValidation, JpegWarningsAboutTheHeaderAloneAccept) {
    const std::string jpeg = encode_jpeg(32, 32);
    // The byte offsets used below rely on the JFIF segment starting right after the start marker.
    ASSERT_EQ(jpeg.substr(2, 4), std::string("\xFF\xE0\x00\x10", 4));
    // The callback sets a restart interval of one, so the scan carries restart markers for the
    // in-order and out-of-order cases.
    const std::string restarts = compress_jpeg(32, 32, 3, 1, 6, [](jpeg_compress_struct& info) { info.restart_interval = 1; });
    // Offset 11 is the first JFIF version byte; offsets 18 and 19 announce a 2 by 2 thumbnail
    // while the segment length stays 16, leaving no room for it. Accepted cases touch only header
    // fields; refused ones damage the bytes between segments or inside the scan.
    struct {
        const char* why;
        std::string bytes;
        bool accepted;
    } const cases[] = {
        {"whole", jpeg, true},
        {"unknown JFIF revision", with_byte(jpeg, 11, '\x03'), true},
        {"unknown Adobe colour transform", with_adobe_transform(jpeg, '\x07'), true},
        {"JFIF thumbnail announced, none there", with_byte(with_byte(jpeg, 18, '\x02'), 19, '\x02'), true},
        {"an APPn segment the decoder skips", inserted(jpeg, jfif_end, std::string("\xFF\xE5\x00\x06" "abcd", 8)), true},
        {"restart markers in order", restarts, true},
        {"stray bytes between segments", inserted(jpeg, jfif_end, std::string("\x00\x00", 2)), false},
        {"a restart marker out of order", with_wrong_restart(restarts), false},
        {"data cut short, end marker after it", cut(jpeg, jpeg.size() / 2, "\xFF\xD9"), false},
    };
    for (const auto& c : cases) EXPECT_EQ(validate_image(c.bytes, "image/jpeg").has_value(), c.accepted) << c.why;
}

TEST(ImageValidation, AtMostFiveHundredScans) {
    // The limit lies between 442 scans, accepted, and 505, refused.
    EXPECT_TRUE(validate_image(jpeg_of_many_scans(6), std::nullopt));    // 442 scans
    EXPECT_FALSE(validate_image(jpeg_of_many_scans(7), std::nullopt));   // 505 scans
    EXPECT_FALSE(validate_image(jpeg_of_many_scans(10), std::nullopt));  // 694 scans
}

TEST(ImageValidation, AThirdValidationWaitsForTheGate) {
    std::atomic<int> entered{0};
    std::atomic<bool> release{false};
    // The hook runs inside each decode and spins until release, so every validation that reaches
    // it keeps its gate slot.
    set_decode_hook([&] {
        ++entered;
        while (!release) std::this_thread::yield();
    });
    const std::string png = encode_png(8, 8);
    std::vector<std::thread> validations;
    for (int i = 0; i < 2; ++i) validations.emplace_back([&] { EXPECT_TRUE(validate_image(png, std::nullopt)); });
    while (entered < 2) std::this_thread::yield();
    // Only once both first validations are inside the hook does a third start, so it is the one
    // that must wait.
    validations.emplace_back([&] { EXPECT_TRUE(validate_image(png, std::nullopt)); });
    while (decode_gate_counts().waiting < 1) std::this_thread::yield();
    // With one waiter queued, still only two are decoding and the third has not reached the hook:
    // the gate admits two at a time.
    EXPECT_EQ(decode_gate_counts().decoding, 2);
    EXPECT_EQ(entered, 2);
    // Releasing lets the two finish; the waiter then takes a slot, runs the hook, which now
    // returns at once, and finishes.
    release = true;
    for (auto& validation : validations) validation.join();
    // The hook refers to the locals entered and release, so it is cleared after the joins and
    // before they go out of scope or other tests decode.
    set_decode_hook({});
    EXPECT_EQ(entered, 3);
    EXPECT_EQ(decode_gate_counts().decoding, 0);
}

}  // namespace
