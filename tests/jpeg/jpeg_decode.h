// Decodes a JPEG image with libjpeg-turbo to Y Cb Cr samples, without colour conversion.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "tests/jpeg/test_picture.h"

// False (with the library's message in *error) when the image does not decode.
bool DecodeYCbCr(const uint8_t* data, size_t size, DecodedImage* image, std::string* error);
