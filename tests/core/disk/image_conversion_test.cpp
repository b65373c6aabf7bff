#include "core/disk/image_conversion.h"

#include "core/platform/c_handles.h"
#include "support/test_images.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <cstdint>
#include <string>
#include <utility>
#include <string_view>

namespace {

struct decoded_jpeg {
    int width = 0;
    int height = 0;
    std::vector<unsigned char> rgb;
};

decoded_jpeg decode_jpeg(const std::string& jpeg)
{
    const turbojpeg_handle decompressor(tjInitDecompress());
    tjhandle handle = decompressor.get();
    decoded_jpeg image;
    int subsampling = 0, colorspace = 0;
    auto* bytes = reinterpret_cast<const unsigned char*>(jpeg.data());
    tjDecompressHeader3(
        handle, bytes, jpeg.size(), &image.width, &image.height, &subsampling, &colorspace);
    image.rgb.resize(static_cast<std::size_t>(image.width) * image.height * 3);
    EXPECT_EQ(tjDecompress2(handle, bytes, jpeg.size(), image.rgb.data(), image.width, 0,
                  image.height, TJPF_RGB, 0),
        0);
    return image;
}

// Patches the frame header of a JPEG to claim the size.
std::string declare_jpeg_size(std::string jpeg, int width, int height)
{
    std::size_t frame = jpeg.find("\xff\xc0");
    EXPECT_NE(frame, std::string::npos);
    jpeg[frame + 5] = static_cast<char>(height >> 8);
    jpeg[frame + 6] = static_cast<char>(height & 0xff);
    jpeg[frame + 7] = static_cast<char>(width >> 8);
    jpeg[frame + 8] = static_cast<char>(width & 0xff);
    return jpeg;
}

std::uint32_t compute_crc32(std::string_view bytes)
{
    std::uint32_t crc = 0xffffffffu;
    for (unsigned char byte : bytes) {
        crc ^= byte;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

void put_big_endian(std::string& bytes, std::size_t at, std::uint32_t value)
{
    for (int index = 0; index < 4; ++index)
        bytes[at + index] = static_cast<char>(value >> (24 - 8 * index));
}

// Patches the IHDR chunk of a PNG to claim the size, with the chunk's CRC made right again so
// that only the size is wrong: its pixel data stays that of the small image.
std::string declare_png_size(std::string png, int width, int height)
{
    // The 8-byte signature, then IHDR's length and type, width and height, and 5 more bytes.
    EXPECT_EQ(png.substr(12, 4), "IHDR");
    put_big_endian(png, 16, static_cast<std::uint32_t>(width));
    put_big_endian(png, 20, static_cast<std::uint32_t>(height));
    put_big_endian(png, 29, compute_crc32(std::string_view(png).substr(12, 17)));
    return png;
}

TEST(image_conversion, a_jpeg_that_decodes_whole_is_kept_byte_for_byte)
{
    for (const std::string& jpeg : { make_noise_jpeg(64, 48), make_cmyk_jpeg(32, 32) })
        EXPECT_EQ(convert_image_to_jpeg(jpeg), jpeg);
    for (const auto& [name, jpeg] : make_jpegs_with_metadata(64, 48))
        EXPECT_EQ(convert_image_to_jpeg(jpeg), jpeg) << name;
}

TEST(image_conversion, broken_or_unknown_bodies_are_refused)
{
    std::string jpeg = make_noise_jpeg(64, 48);
    std::string png = make_rgba_png(16, 16);
    const std::pair<std::string, std::string> cases[] = {
        { "truncated JPEG", jpeg.substr(0, jpeg.size() / 2) },
        { "JPEG without a scan", jpeg.substr(0, jpeg.find("\xff\xda")) + "\xff\xd9" },
        { "JPEG magic only", "\xff\xd8\xff" },
        { "truncated PNG", png.substr(0, png.size() / 2) },
        { "HTML error page", "<html><body>404 Not Found</body></html>" },
        { "empty", "" },
    };
    for (const auto& [name, body] : cases) {
        EXPECT_THROW(convert_image_to_jpeg(body), std::runtime_error) << name;
        // A refused body leaves nothing behind that refuses the next good one.
        EXPECT_EQ(convert_image_to_jpeg(jpeg), jpeg) << "after " << name;
    }
}

// The job fetches 500-pixel photos; a header that declares far more is refused before any pixel
// memory is set aside, since checking it would take memory and time in proportion.
TEST(image_conversion, an_image_over_the_pixel_bound_is_refused_before_decoding)
{
    const std::pair<int, int> refused[] = { { 20000, 20000 }, { 801, 800 }, { 65500, 17 } };
    for (const auto& [width, height] : refused) {
        const std::pair<const char*, std::string> declaring[] = {
            { "JPEG", declare_jpeg_size(make_noise_jpeg(16, 16), width, height) },
            { "PNG", declare_png_size(make_rgba_png(16, 16), width, height) },
        };
        for (const auto& [format, body] : declaring) {
            try {
                convert_image_to_jpeg(body);
                ADD_FAILURE() << format << " " << width << "x" << height << ": no failure raised";
            } catch (const std::runtime_error& failure) {
                EXPECT_NE(std::string(failure.what()).find("more than 640000"), std::string::npos)
                    << format << ": " << failure.what();
            }
        }
    }
    const std::string largest = make_noise_jpeg(800, 800);
    EXPECT_EQ(convert_image_to_jpeg(largest), largest);
    EXPECT_EQ(decode_jpeg(convert_image_to_jpeg(make_rgba_png(800, 800))).width, 800);
}

// Each size's bound is its longest side plus 300, as a square: a header over it is refused before
// decoding, whatever the format, and a real image at the bound is kept.
TEST(image_conversion, the_pixel_bound_follows_the_image_size)
{
    const std::pair<image_size, unsigned long long> sides[] = { { image_size::px500, 800 },
        { image_size::px640, 940 }, { image_size::px800, 1100 }, { image_size::px1024, 1324 } };
    for (const auto& [size, side] : sides) {
        const pixel_bound bound = find_pixel_bound(size);
        ASSERT_EQ(bound.side, side);
        const int over = static_cast<int>(side) + 1;
        const std::string more_than = "more than " + std::to_string(side * side);
        for (const std::string& body : { declare_jpeg_size(make_noise_jpeg(16, 16), over, over - 1),
                 declare_png_size(make_rgba_png(16, 16), over, over - 1) }) {
            try {
                convert_image_to_jpeg(body, bound);
                ADD_FAILURE() << side << ": no failure raised";
            } catch (const std::runtime_error& failure) {
                EXPECT_NE(std::string(failure.what()).find(more_than), std::string::npos)
                    << failure.what();
            }
        }
    }
    // The largest size's bound takes in a real image that the 500-pixel bound refuses.
    const std::string largest = make_noise_jpeg(1324, 1324);
    EXPECT_EQ(convert_image_to_jpeg(largest, find_pixel_bound(image_size::px1024)), largest);
    EXPECT_THROW(convert_image_to_jpeg(largest), std::runtime_error);
    const std::string png = make_rgba_png(1024, 768);
    EXPECT_EQ(
        decode_jpeg(convert_image_to_jpeg(png, find_pixel_bound(image_size::px1024))).width, 1024);
}

TEST(image_conversion, an_rgba_png_becomes_a_jpeg_flattened_onto_white)
{
    decoded_jpeg image = decode_jpeg(convert_image_to_jpeg(make_rgba_png(32, 16)));
    ASSERT_EQ(image.width, 32);
    ASSERT_EQ(image.height, 16);
    // The left half of the test PNG is fully transparent.
    for (int channel = 0; channel < 3; ++channel)
        EXPECT_GT(image.rgb[(8 * 32 + 2) * 3 + channel], 245) << channel;
}

}
