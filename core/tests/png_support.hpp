// Reading PNG pictures back in tests (libpng's simplified API).
#pragma once

#include <png.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace qarn::test {

struct Picture {
    std::uint32_t width = 0, height = 0;
    std::vector<std::uint8_t> rgb; // 3 bytes a pixel
    std::uint32_t format = 0;      // the file's own colour type bits
};

inline std::optional<Picture> decode_png(const std::vector<std::uint8_t>& png) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return std::nullopt;
    Picture p;
    p.format = image.format;
    image.format = PNG_FORMAT_RGB;
    p.width = image.width;
    p.height = image.height;
    p.rgb.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, p.rgb.data(), 0, nullptr)) {
        png_image_free(&image);
        return std::nullopt;
    }
    return p;
}

} // namespace qarn::test
