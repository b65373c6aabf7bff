// Small images made on the fly for the tests and the benchmark.
#pragma once

#include <string>
#include <vector>

// An RGB JPEG of random noise, which keeps its size whatever the encoder does.
std::string make_noise_jpeg(int width, int height, int quality = 85, unsigned seed = 1);

// The photos the benchmark's fake Flickr serves, the photo at index i being body i % size: a few
// different bodies of about 50 KB, the size of a 500 px photo.
std::vector<std::string> make_served_photo_bodies();

// A four-component (CMYK) JPEG.
std::string make_cmyk_jpeg(int width, int height);

// An RGBA PNG whose left half is fully transparent.
std::string make_rgba_png(int width, int height);

// A JPEG as cameras and editors write them: the same noise JPEG with an EXIF block, with an ICC
// profile, and with bytes after its end-of-image marker. Each must be saved exactly as it came.
struct named_jpeg {
    const char* name;
    std::string bytes;
};
std::vector<named_jpeg> make_jpegs_with_metadata(int width, int height);
