#include "ui/screenfit.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

namespace kesta::ui {

QSize windowFrameAllowance()
{
    return {16, 40};
}

void fitToScreen(QWidget *window, QSize designed)
{
    if (!window)
        return;
    QWidget *owner = window->parentWidget() ? window->parentWidget()->window() : nullptr;
    QScreen *screen = owner && owner->screen() ? owner->screen() : QGuiApplication::primaryScreen();
    if (!screen) {
        window->resize(designed);
        return;
    }
    const QRect available = screen->availableGeometry();
    const QSize frame = windowFrameAllowance();
    const QSize room = (available.size() - frame).expandedTo(QSize(1, 1));
    const QSize least = window->minimumSizeHint().expandedTo(window->minimumSize());
    if (designed.width() <= room.width() && designed.height() <= room.height()) {
        // A window smaller than its contents want grows to them, as far as the screen allows.
        const QSize size = designed.expandedTo(least).boundedTo(room);
        window->resize(size);
        // A dialog is centred over its owner by Qt (and kept on the screen); a window of its own here.
        if (owner)
            return;
        // move() places the frame: the title bar and borders are counted in.
        window->move(available.x() + (available.width() - size.width() - frame.width()) / 2,
                     available.y() + (available.height() - size.height() - frame.height()) / 2);
        return;
    }
    // Too big: the available area, maximised (a window manager that does not maximise still gets a
    // window that fits). The minimum sizes of its contents must not push it past the screen: a
    // minimum of the window's own keeps its layout from setting a larger one.
    window->setMinimumSize(least.boundedTo(room));
    window->resize(room);
    window->move(available.topLeft());
    window->setWindowFlag(Qt::WindowMaximizeButtonHint, true);
    window->setWindowState(window->windowState() | Qt::WindowMaximized);
}

} // namespace kesta::ui
