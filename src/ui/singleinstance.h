#pragma once

#include <QObject>
#include <QString>

#include <memory>

class QLocalServer;
class QLockFile;

namespace kesta::ui {

// One running copy per identity (the program passes its data folder) and user. The first copy holds a lock file (the operating
// system drops a crashed process's claim, so a crash leaves nothing that blocks the next start) and
// listens on a local socket; a later copy finds the lock taken, asks the first one through the socket
// to bring its window to the front, and stops. Copies with different identities (two data folders)
// never see each other. Uses no widgets.
class SingleInstance : public QObject
{
    Q_OBJECT
public:
    // identity: a path, the data folder in the program (tests pass paths of their own); user: empty
    // means this user.
    explicit SingleInstance(const QString &identity, const QString &user = {}, QObject *parent = nullptr);
    ~SingleInstance() override;

    // The name the lock file and the socket share: a hash of the canonical identity path and the user.
    static QString keyFor(const QString &identity, const QString &user);

    // `ActivatePreviousInstance`: true when this process must stop because a copy already runs (that
    // copy has been asked to come to the front). waitMs > 0 waits that long for a copy that is ending
    // to let go (the restart after an upgrade).
    bool ActivatePreviousInstance(int waitMs = 0);

    // Lets go of the lock and the socket (before starting a new copy of the program).
    void release();
    bool isPrimary() const;

    // How many copies of the program this user runs now, over every data folder: the processes that
    // hold an instance lock and are alive.
    static int runningCopies();

    QString key() const { return m_key; }
    QString lockFilePath() const;
    QString serverName() const { return m_key; }

    // The request a later copy sends, and the first copy's answer.
    static QByteArray raiseRequest() { return QByteArrayLiteral("RAISE\n"); }
    static QByteArray raiseAnswer() { return QByteArrayLiteral("OK\n"); }

signals:
    // Another copy was started: the window should come to the front.
    void activationRequested();

private:
    void onNewConnection();
    bool askPrimaryToRaise();

    QString m_key;
    std::unique_ptr<QLockFile> m_lock;
    QLocalServer *m_server = nullptr;
};

} // namespace kesta::ui
