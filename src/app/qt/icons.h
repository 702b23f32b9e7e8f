// icons.h -- the toolbar's two 32 x 32 images with alpha, drawn at run time.
#pragma once

#include <QIcon>
#include <QPixmap>

namespace kestrun {

// Image 0: a house (acBeenden).
QPixmap DrawHouseIcon(int size = 32);
// Image 1: a globe with a green arrow pointing down (acDownload).
QPixmap DrawGlobeDownloadIcon(int size = 32);

}  // namespace kestrun
