#include "core/disk/image_conversion.h"

#include "core/platform/c_handles.h"

#include <png.h>
#include <turbojpeg.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

// Flickr's sizes are exact: an image of the size a job asks for has that many pixels on its
// longest side at most, so a real photo never comes near the bound, whose margin is the one the
// 500-pixel size has always had (2.5 times its 250,000 pixels, which takes in the 640-pixel size
// too). Checking a progressive JPEG keeps every coefficient of the whole image in memory and
// takes time in proportion to its pixels, so the bound keeps both small enough that the window
// still repaints while one is checked: at 1024 px, a square of 1324 pixels.
constexpr unsigned long long bound_margin = 300;
constexpr int reencoded_jpeg_quality = 90;

bool starts_with_bytes(std::string_view body, std::string_view magic)
{
    return body.substr(0, magic.size()) == magic;
}

void check_pixel_count(unsigned long long width, unsigned long long height, pixel_bound bound)
{
    const unsigned long long largest_pixel_count = bound.side * bound.side;
    if (width * height > largest_pixel_count)
        throw std::runtime_error("the image has " + std::to_string(width) + "x"
            + std::to_string(height) + " pixels, more than " + std::to_string(largest_pixel_count)
            + " (" + std::to_string(bound.side) + "x" + std::to_string(bound.side) + ")");
}

// The size a PNG's header declares, read from its IHDR chunk, which the format puts first, so
// that the bound is checked before libpng sets anything up for the image.
std::pair<unsigned long long, unsigned long long> read_png_size(std::string_view body)
{
    // The 8-byte signature, IHDR's 4-byte length and its type, then the width and the height.
    if (body.size() < 24 || body.substr(12, 4) != "IHDR")
        throw std::runtime_error("PNG header: the first chunk is not IHDR");
    auto read_big_endian = [body](std::size_t at) {
        unsigned long long value = 0;
        for (std::size_t index = at; index < at + 4; ++index)
            value = (value << 8) | static_cast<unsigned char>(body[index]);
        return value;
    };
    return { read_big_endian(16), read_big_endian(20) };
}

std::string describe_turbojpeg_failure(void* handle) { return std::string(tjGetErrorStr2(handle)); }

// Decodes the whole JPEG so that a truncated or corrupt one is caught; warnings count.
void check_jpeg_decodes(std::string_view body, pixel_bound bound)
{
    // A fresh decoder for every image: one that has refused a body may refuse the next good one.
    turbojpeg_handle handle(tjInitDecompress());
    if (!handle)
        throw std::runtime_error("TurboJPEG could not start a decoder");
    void* const decoder = handle.get();
    auto* bytes = reinterpret_cast<const unsigned char*>(body.data());
    auto size = static_cast<unsigned long>(body.size());
    int width = 0, height = 0, subsampling = 0, colorspace = 0;
    if (tjDecompressHeader3(decoder, bytes, size, &width, &height, &subsampling, &colorspace) != 0)
        throw std::runtime_error("JPEG header: " + describe_turbojpeg_failure(decoder));
    check_pixel_count(width, height, bound);
    int pixel_format = (colorspace == TJCS_CMYK || colorspace == TJCS_YCCK) ? TJPF_CMYK : TJPF_RGB;
    // The bytes are kept as they came, so the pixels are only a check. At an eighth of the size
    // every coefficient is still read, so truncation and corruption are still caught, but the
    // decoder does a fraction of the work and memory. A progressive JPEG of more than 500 scans
    // is refused: each scan goes over the whole image again, and no encoder writes that many.
    tjscalingfactor eighth { 1, 8 };
    int scaled_width = TJSCALED(width, eighth);
    int scaled_height = TJSCALED(height, eighth);
    std::vector<unsigned char> pixels(
        static_cast<std::size_t>(scaled_width) * scaled_height * tjPixelSize[pixel_format]);
    if (tjDecompress2(decoder, bytes, size, pixels.data(), scaled_width, 0, scaled_height,
            pixel_format, TJFLAG_STOPONWARNING | TJFLAG_LIMITSCANS)
        != 0)
        throw std::runtime_error("JPEG data: " + describe_turbojpeg_failure(decoder));
}

std::vector<unsigned char> decode_png_onto_white(std::string_view body, int& width, int& height)
{
    std::unique_ptr<png_image, png_image_deleter> image(new png_image {});
    image->version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(image.get(), body.data(), body.size()))
        throw std::runtime_error(std::string("PNG header: ") + image->message);
    image->format = PNG_FORMAT_RGB;
    // Transparent pixels are composed onto white, as a viewer shows them on a page.
    png_color white { 255, 255, 255 };
    std::vector<unsigned char> pixels(PNG_IMAGE_SIZE(*image));
    if (!png_image_finish_read(image.get(), &white, pixels.data(), 0, nullptr))
        throw std::runtime_error(std::string("PNG data: ") + image->message);
    width = static_cast<int>(image->width);
    height = static_cast<int>(image->height);
    return pixels;
}

std::string encode_rgb_as_jpeg(const std::vector<unsigned char>& pixels, int width, int height)
{
    turbojpeg_handle handle(tjInitCompress());
    if (!handle)
        throw std::runtime_error("TurboJPEG could not start an encoder");
    unsigned char* output = nullptr;
    unsigned long output_size = 0;
    int result = tjCompress2(handle.get(), pixels.data(), width, 0, height, TJPF_RGB, &output,
        &output_size, TJSAMP_420, reencoded_jpeg_quality, 0);
    std::unique_ptr<unsigned char, turbojpeg_buffer_deleter> owned(output);
    if (result != 0)
        throw std::runtime_error("JPEG encoding: " + describe_turbojpeg_failure(handle.get()));
    return std::string(reinterpret_cast<const char*>(owned.get()), output_size);
}

}

pixel_bound find_pixel_bound(image_size size)
{
    return { .side = static_cast<unsigned long long>(find_longest_side(size)) + bound_margin };
}

std::string convert_image_to_jpeg(std::string&& body, pixel_bound bound)
{
    if (!starts_with_bytes(body, "\xff\xd8\xff"))
        return convert_image_to_jpeg(std::string_view(body), bound);
    check_jpeg_decodes(body, bound);
    return std::move(body);
}

std::string convert_image_to_jpeg(std::string_view body, pixel_bound bound)
{
    if (starts_with_bytes(body, "\xff\xd8\xff")) {
        // Saved byte for byte: no generation loss, and the embedded metadata stays.
        check_jpeg_decodes(body, bound);
        return std::string(body);
    }
    if (starts_with_bytes(body, "\x89PNG\r\n\x1a\n")) {
        auto [declared_width, declared_height] = read_png_size(body);
        check_pixel_count(declared_width, declared_height, bound);
        int width = 0, height = 0;
        auto pixels = decode_png_onto_white(body, width, height);
        return encode_rgb_as_jpeg(pixels, width, height);
    }
    throw std::runtime_error("the body is no image in a known format (JPEG or PNG)");
}
