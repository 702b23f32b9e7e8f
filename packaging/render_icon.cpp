// render_icon.cpp -- writes the window's own icon as PNG files for the desktop entry.
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QPixmap>
#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>

#include "app/qt/icons.h"

// Usage: kestrun_render_icon OUTDIR SIZE...; writes OUTDIR/SIZExSIZE/apps/kestrun.png.
int main(int argc, char** argv) {
    // The build may run without a display, and without a session's runtime folder, which Qt
    // would otherwise make in /tmp and leave there.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QTemporaryDir runtime;
    if (qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR") && runtime.isValid())
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
    QGuiApplication app(argc, argv);
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s OUTDIR SIZE...\n", argv[0]);
        return 2;
    }
    const QString out = QString::fromLocal8Bit(argv[1]);
    for (int i = 2; i < argc; ++i) {
        const int size = std::atoi(argv[i]);
        const QString dir = QStringLiteral("%1/%2x%2/apps").arg(out).arg(size);
        if (size <= 0 || !QDir().mkpath(dir) ||
            !kestrun::DrawGlobeDownloadIcon(size).save(dir + QStringLiteral("/kestrun.png"), "PNG")) {
            std::fprintf(stderr, "%s: cannot write the %s pixel icon below %s\n", argv[0], argv[i], argv[1]);
            return 1;
        }
    }
    return 0;
}
