// icons.cpp -- draws the house and the globe-with-arrow images with GDI+, the same shapes as the
// Qt face's, so both faces show one program.
#include "app/win32/icons.h"

// GDI+ needs the COM declarations that the lean Windows headers leave out.
#include <objidl.h>
#include <gdiplus.h>

namespace kestrun {

namespace {

using namespace Gdiplus;

void DrawHouse(Graphics& g) {
    // Walls.
    LinearGradientBrush wall(PointF(0, 14), PointF(0, 30), Color(250, 236, 200), Color(222, 196, 140));
    Pen outline(Color(120, 90, 50), 1);
    g.FillRectangle(&wall, 7.5f, 14.5f, 17.f, 15.f);
    g.DrawRectangle(&outline, 7.5f, 14.5f, 17.f, 15.f);

    // Door and windows.
    SolidBrush door(Color(140, 85, 40));
    g.FillRectangle(&door, 13.5f, 20.5f, 5.f, 9.f);
    g.DrawRectangle(&outline, 13.5f, 20.5f, 5.f, 9.f);
    SolidBrush glass(Color(150, 200, 240));
    Pen frame(Color(70, 100, 140), 1);
    for (float x : {9.5f, 19.5f}) {
        g.FillRectangle(&glass, x, 17.5f, 3.f, 3.f);
        g.DrawRectangle(&frame, x, 17.5f, 3.f, 3.f);
    }

    // Chimney, then the roof over it.
    SolidBrush brick(Color(160, 60, 45));
    Pen brickLine(Color(110, 40, 30), 1);
    g.FillRectangle(&brick, 21.5f, 5.5f, 3.f, 7.f);
    g.DrawRectangle(&brickLine, 21.5f, 5.5f, 3.f, 7.f);
    const PointF roof[] = {PointF(3, 16), PointF(16, 3.5f), PointF(29, 16)};
    LinearGradientBrush tiles(PointF(0, 3), PointF(0, 16.5f), Color(225, 80, 55), Color(170, 40, 30));
    Pen tileLine(Color(110, 30, 20), 1.2f);
    tileLine.SetLineJoin(LineJoinRound);
    g.FillPolygon(&tiles, roof, 3);
    g.DrawPolygon(&tileLine, roof, 3);
}

void DrawGlobe(Graphics& g) {
    // Globe: a shaded sphere with meridians and parallels.
    GraphicsPath sphere;
    sphere.AddEllipse(1.5f, 1.5f, 24.f, 24.f);
    PathGradientBrush sea(&sphere);
    sea.SetCenterPoint(PointF(9, 8));
    sea.SetCenterColor(Color(170, 215, 255));
    Color edge(30, 95, 185);
    INT count = 1;
    sea.SetSurroundColors(&edge, &count);
    g.FillPath(&sea, &sphere);
    Pen rim(Color(20, 60, 130), 1);
    g.DrawPath(&rim, &sphere);
    Pen grid(Color(170, 235, 245, 255), 0.9f);
    g.DrawEllipse(&grid, 8.5f, 1.5f, 10.f, 24.f);
    g.DrawLine(&grid, 13.5f, 1.5f, 13.5f, 25.5f);
    g.DrawLine(&grid, 1.5f, 13.5f, 25.5f, 13.5f);
    g.DrawArc(&grid, 3.f, 5.f, 21.f, 6.f, 180.f, 180.f);
    g.DrawArc(&grid, 3.f, 16.f, 21.f, 6.f, 0.f, 180.f);

    // Green arrow pointing down, in the lower right corner.
    const PointF arrow[] = {PointF(20, 13),    PointF(27, 13), PointF(27, 21), PointF(31, 21),
                            PointF(23.5f, 30.5f), PointF(16, 21), PointF(20, 21)};
    LinearGradientBrush green(PointF(16, 0), PointF(31.5f, 0), Color(120, 220, 90), Color(30, 150, 40));
    Pen arrowLine(Color(15, 90, 20), 1.1f);
    arrowLine.SetLineJoin(LineJoinRound);
    g.FillPolygon(&green, arrow, 7);
    g.DrawPolygon(&arrowLine, arrow, 7);
}

}  // namespace

GdiplusSession::GdiplusSession() {
    GdiplusStartupInput input;
    GdiplusStartup(&token_, &input, nullptr);
}

GdiplusSession::~GdiplusSession() {
    if (token_) GdiplusShutdown(token_);
}

std::vector<std::uint8_t> DrawIconPixels(Icon icon, int size) {
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(size) * size * 4, 0);
    // GDI+ draws straight into our buffer: 32 bits per pixel, alpha not premultiplied.
    Bitmap bitmap(size, size, size * 4, PixelFormat32bppARGB, pixels.data());
    {
        Graphics g(&bitmap);
        g.SetSmoothingMode(SmoothingModeAntiAlias);
        g.SetPixelOffsetMode(PixelOffsetModeHalf);
        g.Clear(Color(0, 0, 0, 0));
        // Drawn on a 32 x 32 grid, scaled to the size asked for: sharp at every DPI.
        g.ScaleTransform(size / 32.0f, size / 32.0f);
        if (icon == Icon::House) {
            DrawHouse(g);
        } else {
            DrawGlobe(g);
        }
        g.Flush(FlushIntentionSync);
    }
    return pixels;
}

HBITMAP DrawIconBitmap(Icon icon, int size) {
    const std::vector<std::uint8_t> pixels = DrawIconPixels(icon, size);
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = size;
    info.bmiHeader.biHeight = -size;  // top-down
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    HBITMAP bitmap = CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    if (!bitmap) return nullptr;
    auto* out = static_cast<std::uint8_t*>(bits);
    // Image lists blend with premultiplied alpha.
    for (std::size_t i = 0; i < pixels.size(); i += 4) {
        const unsigned a = pixels[i + 3];
        for (int c = 0; c < 3; ++c) out[i + c] = static_cast<std::uint8_t>(pixels[i + c] * a / 255);
        out[i + 3] = static_cast<std::uint8_t>(a);
    }
    return bitmap;
}

}  // namespace kestrun
