/*
 * Draws small pictures in memory and encodes them as JPEG or PNG byte strings, with nothing
 * written to disk. The JPEG makers fill a pixel buffer and pass it to one shared compression step,
 * while the PNG goes through libpng's simplified interface. The variants with metadata are made by
 * splicing bytes into a finished JPEG, so their image data stays the same. Pixels come from
 * formulas and seeded noise, so a run can be repeated; encoder failures raise std::runtime_error.
 */
#include "support/test_images.h"

#include "core/platform/c_handles.h"

#include <png.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <stdexcept>
#include <vector>

namespace {

std::string compress_pixels(const std::vector<unsigned char>& pixels, int width, int height,
    int pixel_format, int subsampling, int quality)
{
    turbojpeg_handle compressor { tjInitCompress() };
    if (!compressor)
        throw std::runtime_error("tjInitCompress failed");
    // A null pointer with size 0 makes tjCompress2 allocate the buffer itself. The 0 after the
    // width is the row pitch, meaning rows are packed without padding.
    unsigned char* output = nullptr;
    unsigned long size = 0;
    const int status = tjCompress2(compressor.get(), pixels.data(), width, 0, height, pixel_format,
        &output, &size, subsampling, quality, 0);
    // The buffer gets its owner before the status is checked, so that the throw below does not
    // leak it.
    turbojpeg_buffer owned_output { output };
    if (status != 0)
        throw std::runtime_error(
            std::string("tjCompress2 failed: ") + tjGetErrorStr2(compressor.get()));
    return std::string(reinterpret_cast<const char*>(output), size);
}

} // namespace

std::string make_noise_jpeg(int width, int height, int quality, unsigned seed)
{
    // A smooth gradient under moderate noise: pure noise would make the files far larger than
    // photos of the same size, a flat picture far smaller.
    std::mt19937 random { seed };
    // The generator is seeded by the caller, so the same seed and size give the same pixels with
    // the same standard library.
    std::uniform_int_distribution<int> noise { -21, 21 };
    std::vector<unsigned char> pixels(static_cast<std::size_t>(width) * height * 3);
    std::size_t index = 0;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // Red grows from left to right and green from top to bottom: at x = 20 of 40, red is
            // 255 * 20 / 40 = 127. Noise can push a value out of range, as 0 - 21 does, so it is
            // clamped before it is narrowed to a byte.
            const int base[3] = { 255 * x / width, 255 * y / height, 128 };
            for (int value : base)
                pixels[index++]
                    = static_cast<unsigned char>(std::clamp(value + noise(random), 0, 255));
        }
    }
    return compress_pixels(pixels, width, height, TJPF_RGB, TJSAMP_420, quality);
}

std::vector<std::string> make_served_photo_bodies()
{
    std::vector<std::string> bodies;
    // The seed is all that differs, which gives four pictures of the same size with different
    // bytes.
    for (unsigned seed = 1; seed <= 4; ++seed)
        bodies.push_back(make_noise_jpeg(500, 375, 85, seed));
    return bodies;
}

std::string make_cmyk_jpeg(int width, int height)
{
    std::vector<unsigned char> pixels(static_cast<std::size_t>(width) * height * 4);
    // The bytes step by 7 and wrap at 256, so index 37 gives 259 % 256 = 3. Four bytes in a row
    // make one CMYK pixel.
    for (std::size_t index = 0; index < pixels.size(); ++index)
        pixels[index] = static_cast<unsigned char>((index * 7) % 256);
    return compress_pixels(pixels, width, height, TJPF_CMYK, TJSAMP_444, 90);
}

std::string make_rgba_png(int width, int height)
{
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height * 4);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            std::uint8_t* pixel = &pixels[(static_cast<std::size_t>(y) * width + x) * 4];
            pixel[0] = static_cast<std::uint8_t>(255 * x / width);
            pixel[1] = static_cast<std::uint8_t>(255 * y / height);
            pixel[2] = 200;
            // The half is rounded down: at width 5, columns 0 and 1 are transparent and the other
            // three opaque.
            pixel[3] = x < width / 2 ? 0 : 255;
        }
    }
    png_image image {};
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(width);
    image.height = static_cast<png_uint_32>(height);
    image.format = PNG_FORMAT_RGBA;
    png_alloc_size_t size = 0;
    // With no buffer given, this first call only works out how many bytes the PNG needs; the
    // second call writes them.
    if (!png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr))
        throw std::runtime_error(std::string("png_image_write_to_memory failed: ") + image.message);
    std::string png(size, '\0');
    if (!png_image_write_to_memory(&image, png.data(), &size, 0, pixels.data(), 0, nullptr))
        throw std::runtime_error(std::string("png_image_write_to_memory failed: ") + image.message);
    // size now holds the bytes actually written, so anything beyond them is cut off.
    png.resize(size);
    return png;
}

namespace {

// Puts an application segment right after the start-of-image marker, where cameras put theirs.
std::string insert_segment(const std::string& jpeg, char marker, const std::string& payload)
{
    // A JPEG segment's length counts its own two bytes but not the marker, and is stored high byte
    // first. The 142-byte ICC payload gives 144, stored as 0x00 0x90. A payload may be 65533 bytes
    // at most, or the length no longer fits.
    const std::size_t length = payload.size() + 2;
    std::string segment { '\xff', marker, static_cast<char>(length >> 8),
        static_cast<char>(length & 0xff) };
    return jpeg.substr(0, 2) + segment + payload + jpeg.substr(2);
}

}

std::vector<named_jpeg> make_jpegs_with_metadata(int width, int height)
{
    // The metadata strings below are built with explicit lengths, as they hold zero bytes that
    // would cut a plain literal short.
    const std::string jpeg = make_noise_jpeg(width, height);
    // A little-endian TIFF header with an empty first directory, as an EXIF block begins.
    const std::string exif = std::string("Exif\0\0II*\0\x08\0\0\0\0\0\0\0\0\0", 20);
    // A profile's header is 128 bytes; its contents are never read, only kept.
    const std::string icc = std::string("ICC_PROFILE\0\x01\x01", 14) + std::string(128, '\x11');
    return {
        { "EXIF", insert_segment(jpeg, '\xe1', exif) },
        { "ICC profile", insert_segment(jpeg, '\xe2', icc) },
        { "bytes after the end of the image", jpeg + "trailing data a phone appended" },
    };
}
