// icons.h -- the toolbar's two images with alpha and the program's icon, drawn with GDI+ at any size.
#pragma once

#include "app/win32/windows_headers.h"

#include <cstdint>
#include <vector>

namespace kestrun {

enum class Icon { House, GlobeDownload };

// Keeps GDI+ started while it lives.
class GdiplusSession {
public:
    GdiplusSession();
    ~GdiplusSession();
    GdiplusSession(const GdiplusSession&) = delete;
    GdiplusSession& operator=(const GdiplusSession&) = delete;

private:
    ULONG_PTR token_ = 0;
};

// size x size pixels, top row first, each pixel B, G, R, A (not premultiplied).
std::vector<std::uint8_t> DrawIconPixels(Icon icon, int size);
// A 32-bit top-down DIB section of the image, premultiplied, for an image list.
HBITMAP DrawIconBitmap(Icon icon, int size);

}  // namespace kestrun
