#pragma once

#include <QString>

namespace kesta::maintenance {

// `TWin7TaskProgressBar`: progress on the program's launcher icon, through the freedesktop
// "launcher entry" D-Bus signal (docks such as Plank, Dash to Dock and KDE's task manager listen).
// Where no session bus answers, every call silently does nothing.
class TWin7TaskProgressBar
{
public:
    enum TTaskBarProgressStyle { tbpsNone, tbpsIndeterminate, tbpsNormal, tbpsError, tbpsPaused };

    // desktopId: the program's .desktop file name ("kesta.desktop").
    explicit TWin7TaskProgressBar(bool indeterminate = false, QString desktopId = QStringLiteral("kesta.desktop"));
    ~TWin7TaskProgressBar();

    void Start(int count);
    void SetProgress(int value);
    void SetMax(int max);
    void SetStyle(TTaskBarProgressStyle style);
    void SetVisible(bool visible);
    void Preparing() { SetStyle(tbpsIndeterminate); }

    bool available() const { return m_available; }
    int glMin = 0;
    int glMax = 100;
    int glValue = 1;
    TTaskBarProgressStyle glStyle = tbpsNormal;
    bool glVisible = false;
    bool glMarquee = false;

private:
    void send();
    QString m_appUri;
    bool m_available = false;
};

} // namespace kesta::maintenance
