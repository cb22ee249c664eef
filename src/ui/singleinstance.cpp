/*
 * Keeps one running copy per identity and user by pairing a lock file with a local socket of the
 * same hashed name. ActivatePreviousInstance tries the lock: the winner clears any leftover socket
 * and listens, the loser sends the raise request and reports that it must stop. onNewConnection
 * answers each request and emits activationRequested. release, also run by the destructor, closes
 * the socket before letting go of the lock.
 */
#include "ui/singleinstance.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QStandardPaths>
#include <QSet>
#include <QThread>

#include <signal.h>
#include <unistd.h>

namespace kesta::ui {

namespace {

QString thisUser()
{
    // The numeric user id, so each account gets its own key.
    return QString::number(::getuid());
}

QString lockDir()
{
    QString dir = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    // Falls back to the temporary folder when no runtime folder exists or it is not writable.
    if (dir.isEmpty() || !QFileInfo(dir).isWritable())
        dir = QDir::tempPath();
    return dir;
}

} // namespace

SingleInstance::SingleInstance(const QString &identity, const QString &user, QObject *parent)
    : QObject(parent)
    , m_key(keyFor(identity, user.isEmpty() ? thisUser() : user))
{
}

SingleInstance::~SingleInstance()
{
    release();
}

QString SingleInstance::keyFor(const QString &identity, const QString &user)
{
    const QFileInfo fi(identity);
    // An existing path is resolved to its canonical form so two spellings of one folder give one
    // key; a path not yet created is only cleaned.
    const QString path = fi.exists() ? fi.canonicalFilePath() : QDir::cleanPath(fi.absoluteFilePath());
    QCryptographicHash h(QCryptographicHash::Sha256);
    h.addData(path.toUtf8());
    // A NUL byte between path and user keeps "ab"+"c" and "a"+"bc" from hashing alike.
    h.addData(QByteArrayView("\0", 1));
    h.addData(user.toUtf8());
    // The first 24 hex characters of the SHA-256 digest; the "kesta-" prefix is what runningCopies
    // matches.
    return QStringLiteral("kesta-") + QString::fromLatin1(h.result().toHex().left(24));
}

QString SingleInstance::lockFilePath() const
{
    return QDir(lockDir()).filePath(m_key + QStringLiteral(".lock"));
}

int SingleInstance::runningCopies()
{
    const QDir dir(lockDir());
    QSet<qint64> pids;
    for (const QString &name : dir.entryList({QStringLiteral("kesta-*.lock")}, QDir::Files)) {
        QLockFile lock(dir.filePath(name));
        qint64 pid = 0;
        QString host, app;
        // Signal 0 only checks that the process exists; the set counts a process holding several
        // locks once, and locks whose owner is gone are skipped.
        if (lock.getLockInfo(&pid, &host, &app) && pid > 0 && ::kill(pid_t(pid), 0) == 0)
            pids.insert(pid);
    }
    return int(pids.size());
}

bool SingleInstance::isPrimary() const
{
    return m_server != nullptr;
}

bool SingleInstance::ActivatePreviousInstance(int waitMs)
{
    if (isPrimary())
        return false;
    if (!m_lock) {
        m_lock = std::make_unique<QLockFile>(lockFilePath());
        // A copy may run for days: only a dead owner makes the lock stale, never its age.
        m_lock->setStaleLockTime(0);
    }
    // With waitMs 0 the lock is tried once; LockFailedError means another live process holds it.
    if (!m_lock->tryLock(waitMs)) {
        if (m_lock->error() == QLockFile::LockFailedError) {
            (void)askPrimaryToRaise();
            // True even when the first copy never answered.
            return true;
        }
        // The lock folder cannot be used at all: run rather than refuse to start.
        qWarning("single instance: cannot create %s", qPrintable(lockFilePath()));
        m_lock.reset();
        return false;
    }
    // Holding the lock: any socket left under this name belongs to a copy that is gone.
    QLocalServer::removeServer(serverName());
    m_server = new QLocalServer(this);
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    // A failed listen is only reported: m_server is set, so this copy still counts as primary and
    // keeps the lock.
    if (!m_server->listen(serverName()))
        qWarning("single instance: cannot listen on %s: %s", qPrintable(serverName()), qPrintable(m_server->errorString()));
    connect(m_server, &QLocalServer::newConnection, this, &SingleInstance::onNewConnection);
    return false;
}

bool SingleInstance::askPrimaryToRaise()
{
    // The first copy may still be starting and not yet listening: try for a short while.
    const QDeadlineTimer deadline(3000);
    while (!deadline.hasExpired()) {
        QLocalSocket socket;
        socket.connectToServer(serverName());
        if (socket.waitForConnected(500)) {
            socket.write(raiseRequest());
            socket.waitForBytesWritten(500);
            bool answered = false;
            // Reads until "OK" appears or a second passes with no data, since the answer may
            // arrive in pieces.
            while (!answered && socket.waitForReadyRead(1000))
                answered = socket.readAll().contains(raiseAnswer().trimmed());
            return answered;
        }
        QThread::msleep(50);
    }
    return false;
}

void SingleInstance::onNewConnection()
{
    // Takes every pending connection; each socket deletes itself once disconnected.
    while (QLocalSocket *socket = m_server->nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
            const QByteArray data = socket->readAll();
            // Several requests in one read still emit the signal once.
            if (data.contains(raiseRequest().trimmed())) {
                socket->write(raiseAnswer());
                socket->flush();
                emit activationRequested();
            }
        });
    }
}

void SingleInstance::release()
{
    // The socket goes first, so isPrimary is already false when unlocking lets a new copy in.
    if (m_server) {
        m_server->close();
        delete m_server;
        m_server = nullptr;
    }
    if (m_lock) {
        m_lock->unlock();
        m_lock.reset();
    }
}

} // namespace kesta::ui
