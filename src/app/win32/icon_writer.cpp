// icon_writer.cpp -- writes the program's icon file (the globe with the green arrow at the sizes
// Windows asks for) for kestrun.exe's resources; the build runs it.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "app/win32/icons.h"

namespace {

void Put16(std::string& out, unsigned v) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>((v >> 8) & 0xFF);
}
void Put32(std::string& out, std::uint32_t v) {
    Put16(out, v & 0xFFFF);
    Put16(out, v >> 16);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FILE.ico\n", argv[0]);
        return 2;
    }
    kestrun::GdiplusSession gdiplus;
    const int sizes[] = {16, 20, 24, 32, 40, 48, 64};
    std::vector<std::string> images;
    for (int size : sizes) {
        const std::vector<std::uint8_t> pixels = kestrun::DrawIconPixels(kestrun::Icon::GlobeDownload, size);
        std::string image;
        // BITMAPINFOHEADER with the height of the colour rows and the mask together.
        Put32(image, 40);
        Put32(image, static_cast<std::uint32_t>(size));
        Put32(image, static_cast<std::uint32_t>(size * 2));
        Put16(image, 1);
        Put16(image, 32);
        for (int i = 0; i < 6; ++i) Put32(image, 0);
        for (int row = size - 1; row >= 0; --row)  // bottom-up
            image.append(reinterpret_cast<const char*>(pixels.data()) + static_cast<std::size_t>(row) * size * 4,
                         static_cast<std::size_t>(size) * 4);
        // The mask: all zero, the alpha channel decides.
        image.append(static_cast<std::size_t>((size + 31) / 32 * 4 * size), '\0');
        images.push_back(std::move(image));
    }
    std::string file;
    Put16(file, 0);
    Put16(file, 1);
    Put16(file, static_cast<unsigned>(images.size()));
    std::uint32_t offset = 6 + 16 * static_cast<std::uint32_t>(images.size());
    for (std::size_t i = 0; i < images.size(); ++i) {
        file += static_cast<char>(sizes[i]);
        file += static_cast<char>(sizes[i]);
        file += '\0';  // no palette
        file += '\0';
        Put16(file, 1);
        Put16(file, 32);
        Put32(file, static_cast<std::uint32_t>(images[i].size()));
        Put32(file, offset);
        offset += static_cast<std::uint32_t>(images[i].size());
    }
    for (const std::string& image : images) file += image;
    FILE* out = std::fopen(argv[1], "wb");
    if (!out || std::fwrite(file.data(), 1, file.size(), out) != file.size() || std::fclose(out) != 0) {
        std::fprintf(stderr, "%s: cannot write %s\n", argv[0], argv[1]);
        return 1;
    }
    return 0;
}
