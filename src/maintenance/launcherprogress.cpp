/*
 * Shows progress on the program's launcher icon by emitting the LauncherEntry Update signal on the
 * session bus. Each setter stores its value in the public gl fields and calls send, which rebuilds
 * the whole property map from those fields, so the last call decides what the dock shows. Whether
 * the bus is connected is checked once, in the constructor.
 */
#include "maintenance/launcherprogress.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QVariantMap>

namespace kesta::maintenance {

TWin7TaskProgressBar::TWin7TaskProgressBar(bool indeterminate, QString desktopId)
    : m_appUri(QStringLiteral("application://") + desktopId)
{
    m_available = QDBusConnection::sessionBus().isConnected();
    SetVisible(false);
    if (indeterminate)
        SetStyle(tbpsIndeterminate);
}

TWin7TaskProgressBar::~TWin7TaskProgressBar()
{
    // Clearing style and visibility before the last send hides the bar when the object goes away.
    glStyle = tbpsNone;
    glVisible = false;
    send();
}

void TWin7TaskProgressBar::Start(int count)
{
    glMax = count;
    glValue = 0;
    glVisible = true;
    SetStyle(tbpsNormal);
}

void TWin7TaskProgressBar::SetProgress(int value)
{
    glValue = value;
    // While the style is indeterminate the value is stored but not sent; it goes out with the next
    // send.
    if (!glMarquee)
        send();
}

void TWin7TaskProgressBar::SetMax(int max)
{
    glMax = max;
    SetProgress(glValue);
}

void TWin7TaskProgressBar::SetStyle(TTaskBarProgressStyle style)
{
    glStyle = style;
    glMarquee = style == tbpsIndeterminate;
    send();
}

void TWin7TaskProgressBar::SetVisible(bool visible)
{
    glVisible = visible;
    if (!visible)
        glStyle = tbpsNone;
    send();
}

void TWin7TaskProgressBar::send()
{
    if (!m_available)
        return;
    QVariantMap props;
    const bool shown = glVisible && glStyle != tbpsNone;
    props.insert(QStringLiteral("progress-visible"), shown && !glMarquee);
    const int span = glMax - glMin;
    // Fraction of the range, clamped: min 0, max 200 and value 50 give 0.25; a value past max
    // gives 1.0; an empty or inverted range gives 0.0.
    props.insert(QStringLiteral("progress"), span > 0 ? qBound(0.0, double(glValue - glMin) / span, 1.0) : 0.0);
    props.insert(QStringLiteral("urgent"), glStyle == tbpsError);
    QDBusMessage signal = QDBusMessage::createSignal(QStringLiteral("/com/canonical/unity/launcherentry/kesta"),
                                                     QStringLiteral("com.canonical.Unity.LauncherEntry"), QStringLiteral("Update"));
    signal << m_appUri << props;
    QDBusConnection::sessionBus().send(signal);
}

} // namespace kesta::maintenance
