#pragma once

// Checks on the sheets pdftoppm makes of a DANFE (Qt Gui: only the suites that link it).

#include <QImage>
#include <QRect>
#include <QString>

namespace kesta::test {

// The box of everything painted on a sheet's image (no pixel lighter than `white` counts), in pixels.
inline QRect inkBounds(const QString &png, int white = 250)
{
    const QImage img = QImage(png).convertToFormat(QImage::Format_Grayscale8);
    int left = img.width(), top = img.height(), right = -1, bottom = -1;
    for (int y = 0; y < img.height(); ++y) {
        const uchar *line = img.constScanLine(y);
        for (int x = 0; x < img.width(); ++x) {
            if (line[x] < white) {
                left = qMin(left, x);
                right = qMax(right, x);
                top = qMin(top, y);
                bottom = qMax(bottom, y);
            }
        }
    }
    return right < 0 ? QRect() : QRect(QPoint(left, top), QPoint(right, bottom));
}

} // namespace kesta::test
