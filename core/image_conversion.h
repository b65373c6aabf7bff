// Turns a fetched body into JPEG bytes, refusing one that is broken or over the pixel bound.
#pragma once

#include <string>
#include <string_view>

// A JPEG that decodes whole comes back unchanged; other formats that decode are re-encoded.
std::string convert_image_to_jpeg(std::string_view body);
// The same for a body that is no longer needed: a JPEG comes back without a copy.
std::string convert_image_to_jpeg(std::string&& body);
