#pragma once

#include <QSize>

class QWidget;

namespace kesta::ui {

// Where a top-level window opens. Its designed size when that fits the available area of its screen
// (the desktop less its panels) with room for a title bar, centred there; else the window takes the
// available area and opens maximised, so that what it is for never lies below or beside the screen
// (a 1280×800 window on a 1366×768 laptop). Call once the window's layout is set, before it is shown.
void fitToScreen(QWidget *window, QSize designed);

// The room a window manager's title bar and borders take around a window (allowed for when a
// designed size is compared with the screen).
QSize windowFrameAllowance();

} // namespace kesta::ui
