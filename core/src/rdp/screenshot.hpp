// Pictures of a remote desktop for the assistant: the desktop image
// downscaled by a whole factor to at most 1440 pixels wide and encoded as
// PNG (libpng).
#pragma once

#include "error/result.hpp"

#include <cstdint>
#include <functional>
#include <vector>

namespace qarn::rdp {

struct Screenshot {
    std::vector<std::uint8_t> png;
    std::uint32_t width = 0;  // of the picture, after downscaling
    std::uint32_t height = 0;
    float scale = 1.0f; // picture pixels per desktop pixel: 1 / the factor
};

// The answer to RdpSession::screenshot; runs once, on the desktop's thread
// (or at once on the caller's thread when the session has already ended).
using ScreenshotDone = std::function<void(Result<Screenshot>)>;

// The smallest whole factor that brings `width` to at most 1440 (at least 1).
std::uint32_t screenshot_factor(std::uint32_t width);

// Encodes a width x height RGBA image (`stride` bytes a row) downscaled by
// screenshot_factor: each picture pixel is the average of its c x c block,
// rounded down, alpha ignored; leftover columns and rows are not used. An
// empty picture or a libpng failure gives "rdp.screenshot" with its text.
Result<Screenshot> encode_png(const std::uint8_t* rgba, std::uint32_t width, std::uint32_t height,
                              std::uint32_t stride);

} // namespace qarn::rdp
