// Turns a fetched body into JPEG bytes, refusing one that is broken or over the pixel bound.
#pragma once

#include "core/flickr/photo_urls.h"

#include <string>
#include <string_view>

// The most pixels an image's header may declare: those of a square of this side. Larger images
// are refused before any pixel memory is set aside for them.
struct pixel_bound {
    unsigned long long side = 800;
};

// The bound for a job that fetches this size: the size's longest side plus 300 pixels, which
// gives 800 × 800 for the 500-pixel size.
pixel_bound find_pixel_bound(image_size size);

// A JPEG that decodes whole comes back unchanged; other formats that decode are re-encoded.
std::string convert_image_to_jpeg(std::string_view body, pixel_bound bound = {});
// The same for a body that is no longer needed: a JPEG comes back without a copy.
std::string convert_image_to_jpeg(std::string&& body, pixel_bound bound = {});
