// Small images made on the fly for the tests and the benchmark.
#pragma once

#include <string>

// An RGB JPEG of random noise, which keeps its size whatever the encoder does.
std::string make_noise_jpeg(int width, int height, int quality = 85, unsigned seed = 1);

// A four-component (CMYK) JPEG.
std::string make_cmyk_jpeg(int width, int height);

// An RGBA PNG whose left half is fully transparent.
std::string make_rgba_png(int width, int height);
