#pragma once
// The application icon (icon resource 128): an SD card with a circular update arrow, drawn by
// make_icon.py, as PNG images at the sizes a desktop asks for. The images are built into the
// program; any thread.

#include <span>

namespace ui {

struct IconImage {
    int size;  // width and height in pixels
    std::span<const unsigned char> png;
};

// The icon at 16, 32, 48, 64, 128 and 256 pixels, smallest first.
std::span<const IconImage> AppIconImages();

}  // namespace ui
