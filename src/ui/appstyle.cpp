/*
 * Small pieces the windows share: the title, a four-part version built from the build's
 * KESTA_VERSION, the light-blue background, the "not yet available" message and bringing a window
 * forward.
 */
#include "ui/appstyle.h"

#include "ui/messagebox.h"

#include <QPalette>
#include <QStringList>
#include <QWidget>

namespace kesta::ui {

QString applicationTitle()
{
    return QStringLiteral("KESTA - Visualizador de NF-e");
}

QString fileVersion()
{
    // Always four numbers: major, minor, release, build.
    QStringList parts = QString::fromLatin1(KESTA_VERSION).split(QLatin1Char('.'));
    while (parts.size() < 4)
        parts << QStringLiteral("0");
    return parts.mid(0, 4).join(QLatin1Char('.'));
}

QColor lightBlue()
{
    return QColor(191, 219, 255);
}

void applyLightBlue(QWidget *widget)
{
    QPalette pal = widget->palette();
    pal.setColor(QPalette::Window, lightBlue());
    widget->setPalette(pal);
    // Without auto-fill the palette's Window colour is not painted behind the widget.
    widget->setAutoFillBackground(true);
}

QString notYetAvailableText()
{
    return QStringLiteral("Esta função ainda não está disponível nesta versão.");
}

void showNotYetAvailable(QWidget *parent)
{
    MessageBox::information(parent, applicationTitle(), notYetAvailableText());
}

void bringToFront(QWidget *window)
{
    if (!window)
        return;
    // A minimised window is restored and a hidden one shown; in both cases, and for an already
    // visible one, raise and activateWindow follow.
    if (window->isMinimized())
        window->showNormal();
    else if (!window->isVisible())
        window->show();
    window->raise();
    window->activateWindow();
}

} // namespace kesta::ui
