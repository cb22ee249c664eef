#pragma once

#include <QColor>
#include <QString>

class QWidget;

namespace kesta::ui {

// The program's title ("KESTA - Visualizador de NF-e") and its four-part file version.
QString applicationTitle();
QString fileVersion();

// The light blue most windows of the program are painted with.
QColor lightBlue();
void applyLightBlue(QWidget *widget);

// The text shown by buttons whose function arrives in a later version.
QString notYetAvailableText();
void showNotYetAvailable(QWidget *parent);

// Restores a window that was minimised and brings it to the front.
void bringToFront(QWidget *window);

} // namespace kesta::ui
