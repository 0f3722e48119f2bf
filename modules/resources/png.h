// A PNG file of a BGRA picture (8-bit RGBA, straight alpha).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qzres {

std::string png_of(const std::vector<uint8_t>& bgra, int width, int height);

}  // namespace qzres
