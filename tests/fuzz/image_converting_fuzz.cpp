// Feeds image bodies to the conversion into JPEG: what it returns decodes whole at full size
// within the pixel bound, that of the 500-pixel size and that of the 1024-pixel one, and what it
// refuses, it refuses with the core's own failure.
#include "core/disk/image_conversion.h"

#include "core/platform/c_handles.h"
#include "fuzz/fuzz_checks.h"

#include <png.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

namespace {

// libFuzzer sees no coverage inside the system's JPEG and PNG decoders, so what they report
// is fed back to it instead: each kind of failure message and of decoded header counts as a
// new place reached, which keeps the inputs that get further into a decoder.
__attribute__((section("__libfuzzer_extra_counters"))) std::uint8_t decoder_outcomes[4096];

// A message counts by its stage and its last clause, without the words that hold a digit, so
// that "JPEG data: Corrupt JPEG data: 12 extraneous bytes before marker 0xd9" and a chunk
// named by the input, as in "PNG header: xYz: invalid chunk type", are one outcome each.
void note_outcome(std::string_view message)
{
    std::size_t stage_end = message.find(": ");
    std::size_t clause = message.rfind(": ");
    std::string text(message);
    if (stage_end != std::string_view::npos)
        text = std::string(message.substr(0, stage_end)) + " "
            + std::string(message.substr(clause + 2));
    std::uint32_t hash = 2166136261u;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = std::min(text.find(' ', at), text.size());
        std::string_view word = std::string_view(text).substr(at, end - at);
        if (word.find_first_of("0123456789") == std::string_view::npos)
            for (char c : word)
                hash = (hash ^ static_cast<std::uint8_t>(c)) * 16777619u;
        at = end + 1;
    }
    decoder_outcomes[hash % sizeof decoder_outcomes] = 1;
}

std::string name_number(int number) { return std::string(1, static_cast<char>('a' + number)); }

struct jpeg_size {
    int width = 0;
    int height = 0;
};

// Decodes every pixel at full size, warnings counting as failures, as a viewer would show it;
// the conversion itself only checks a JPEG it keeps at an eighth of the size.
jpeg_size decode_whole_jpeg(std::string_view jpeg)
{
    const turbojpeg_handle handle(tjInitDecompress());
    require(handle != nullptr);
    auto* bytes = reinterpret_cast<const unsigned char*>(jpeg.data());
    auto size = static_cast<unsigned long>(jpeg.size());
    int width = 0, height = 0, subsampling = 0, colorspace = 0;
    require(
        tjDecompressHeader3(handle.get(), bytes, size, &width, &height, &subsampling, &colorspace)
        == 0);
    require(width > 0 && height > 0);
    note_outcome(
        "jpeg subsampling " + name_number(subsampling) + " colorspace " + name_number(colorspace));
    int pixel_format = (colorspace == TJCS_CMYK || colorspace == TJCS_YCCK) ? TJPF_CMYK : TJPF_RGB;
    std::vector<unsigned char> pixels(
        static_cast<std::size_t>(width) * height * tjPixelSize[pixel_format]);
    require(tjDecompress2(handle.get(), bytes, size, pixels.data(), width, 0, height, pixel_format,
                TJFLAG_STOPONWARNING)
        == 0);
    return { width, height };
}

// Converts the body within the bound; what converts decodes whole with at most that many pixels.
void check_conversion(std::string_view body, pixel_bound bound, unsigned long long largest_pixels)
{
    std::string jpeg;
    try {
        jpeg = convert_image_to_jpeg(body, bound);
    } catch (const std::runtime_error& failure) {
        require(typeid(failure) == typeid(std::runtime_error));
        note_outcome(failure.what());
        return;
    } catch (...) {
        __builtin_trap();
    }
    jpeg_size decoded = decode_whole_jpeg(jpeg);
    // Whatever the format, a larger image is refused before it is decoded.
    require(static_cast<unsigned long long>(decoded.width) * decoded.height <= largest_pixels);
    if (body.starts_with("\xff\xd8\xff")) {
        // A JPEG is kept byte for byte.
        require(jpeg == body);
        return;
    }
    // Anything else that converts is a PNG, and its JPEG has the PNG's own size.
    require(body.starts_with("\x89PNG\r\n\x1a\n"));
    png_image image {};
    image.version = PNG_IMAGE_VERSION;
    require(png_image_begin_read_from_memory(&image, body.data(), body.size()) != 0);
    note_outcome("png format " + name_number(static_cast<int>(image.format)));
    require(image.width == static_cast<png_uint_32>(decoded.width)
        && image.height == static_cast<png_uint_32>(decoded.height));
    png_image_free(&image);
}

}

// Each body goes through the bound of the 500-pixel size, which a job uses unless told, and that
// of the 1024-pixel size, the largest.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view body(reinterpret_cast<const char*>(data), size);
    check_conversion(body, {}, 800ULL * 800);
    check_conversion(body, find_pixel_bound(image_size::px1024), 1324ULL * 1324);
    return 0;
}
