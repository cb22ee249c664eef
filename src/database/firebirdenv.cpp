#include "database/firebirdenv.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kesta::db {

namespace {

const char *const kSystemLib = "/usr/lib/x86_64-linux-gnu/firebird/3.0";
const char *const kSystemEtc = "/etc/firebird/3.0";
const char *const kConf = "# Written by KESTA: the embedded engine of this program and kesta-cli share database files.\n"
                          "ServerMode = Classic\n"
                          "UdfAccess = None\n"
                          "RemoteBindAddress = localhost\n";

QString systemLibDir()
{
    const QString env = qEnvironmentVariable("KESTA_FIREBIRD_LIB");
    return env.isEmpty() ? QString::fromLatin1(kSystemLib) : env;
}

bool copyFile(const QString &from, const QString &to)
{
    QFile::remove(to);
    return QFile::copy(QFileInfo(from).canonicalFilePath(), to);
}

Status build(const QString &root)
{
    const QString lib = systemLibDir();
    if (!QFileInfo::exists(lib + QStringLiteral("/plugins/libEngine12.so")))
        return makeError(QStringLiteral("db.engine"), QStringLiteral("O Firebird embarcado não está instalado (%1).").arg(lib));

    // Build in a sibling folder, then move into place, so two processes starting together never see half a root.
    const QString tmp = root + QStringLiteral(".tmp-%1").arg(::getpid());
    QDir(tmp).removeRecursively();
    if (!QDir().mkpath(tmp + QStringLiteral("/intl")))
        return makeError(QStringLiteral("db.engine"), QStringLiteral("Não foi possível preparar o Firebird embarcado em %1.").arg(tmp));
    {
        QSaveFile conf(tmp + QStringLiteral("/firebird.conf"));
        if (!conf.open(QIODevice::WriteOnly) || conf.write(kConf) < 0 || !conf.flush() || !conf.commit())
            return makeError(QStringLiteral("db.engine"), QStringLiteral("Não foi possível gravar %1.").arg(conf.fileName()));
    }
    // intl must be a real copy: a link makes the engine look for its configuration in the wrong place.
    if (!copyFile(lib + QStringLiteral("/intl/libfbintl.so"), tmp + QStringLiteral("/intl/libfbintl.so"))
        || !copyFile(lib + QStringLiteral("/intl/fbintl.conf"), tmp + QStringLiteral("/intl/fbintl.conf")))
        return makeError(QStringLiteral("db.engine"), QStringLiteral("Não foi possível copiar os conjuntos de caracteres do Firebird."));
    const QStringList linked = {QStringLiteral("plugins"), QStringLiteral("lib"), QStringLiteral("UDF"), QStringLiteral("firebird.msg")};
    for (const QString &name : linked)
        QFile::link(lib + QLatin1Char('/') + name, tmp + QLatin1Char('/') + name);
    const QString etc = QString::fromLatin1(kSystemEtc);
    QFile::link(QFileInfo::exists(etc + QStringLiteral("/plugins.conf")) ? etc + QStringLiteral("/plugins.conf") : lib + QStringLiteral("/plugins.conf"),
                tmp + QStringLiteral("/plugins.conf"));
    QFile::link(etc + QStringLiteral("/databases.conf"), tmp + QStringLiteral("/databases.conf"));

    if (QFileInfo::exists(root))
        QDir(root).removeRecursively();
    if (!QDir().rename(tmp, root)) {
        QDir(tmp).removeRecursively();
        if (!QFileInfo::exists(root + QStringLiteral("/firebird.conf")))
            return makeError(QStringLiteral("db.engine"), QStringLiteral("Não foi possível preparar o Firebird embarcado em %1.").arg(root));
    }
    return {};
}

bool rootIsCurrent(const QString &root)
{
    QFile conf(root + QStringLiteral("/firebird.conf"));
    if (!conf.open(QIODevice::ReadOnly) || conf.readAll() != QByteArray(kConf))
        return false;
    return QFileInfo::exists(root + QStringLiteral("/intl/libfbintl.so")) && QFileInfo::exists(root + QStringLiteral("/plugins/libEngine12.so"));
}

// One lock folder per user, shared by every process of that user: the program and kesta-cli open the
// same database file at once, and engines that share a file must share its lock files. It lives in
// the user's cache folder beside the engine's root, not in the shared temporary folder (where anyone
// could make the folder first, under the name we would pick) and not in $XDG_RUNTIME_DIR (a kesta-cli
// started by cron has none, and would lock the file in another folder than the open program).
QString defaultLockDir()
{
    return QDir(QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation)).filePath(QStringLiteral("kesta/firebird-lock"));
}

// The folder, made when missing, must be a folder of this user (a link is followed to what it names),
// and is kept 0700; one of someone else is refused, never changed.
Status ensurePrivateDir(const QString &dir)
{
    const QByteArray path = QFile::encodeName(dir);
    QDir().mkpath(QFileInfo(dir).absolutePath());
    if (::mkdir(path.constData(), 0700) != 0 && errno != EEXIST)
        return makeError(QStringLiteral("db.lock"), QStringLiteral("Não foi possível criar a pasta de travas do Firebird %1.").arg(dir),
                         QString::fromLocal8Bit(std::strerror(errno)));
    struct stat st = {};
    if (::stat(path.constData(), &st) != 0 || !S_ISDIR(st.st_mode))
        return makeError(QStringLiteral("db.lock"), QStringLiteral("A pasta de travas do Firebird %1 não é uma pasta.").arg(dir));
    if (st.st_uid != ::getuid())
        return makeError(QStringLiteral("db.lock"), QStringLiteral("A pasta de travas do Firebird %1 pertence a outro usuário.").arg(dir));
    if ((st.st_mode & 07777) != 0700 && ::chmod(path.constData(), 0700) != 0)
        return makeError(QStringLiteral("db.lock"),
                         QStringLiteral("Não foi possível restringir a pasta de travas do Firebird %1 ao usuário.").arg(dir),
                         QString::fromLocal8Bit(std::strerror(errno)));
    return {};
}

QString s_root;
QString s_lock;

} // namespace

QString embeddedRoot()
{
    return s_root;
}

QString lockDir()
{
    return s_lock;
}

Status prepareEmbeddedEngine()
{
    static Status prepared = []() -> Status {
        QString root = qEnvironmentVariable("KESTA_FIREBIRD_ROOT");
        if (root.isEmpty())
            root = QDir(QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation)).filePath(QStringLiteral("kesta/firebird-3.0"));
        QDir().mkpath(QFileInfo(root).absolutePath());
        if (!rootIsCurrent(root)) {
            const Status s = build(root);
            if (!s)
                return s;
        }
        QString lock = qEnvironmentVariable("KESTA_FIREBIRD_LOCK");
        if (lock.isEmpty())
            lock = defaultLockDir();
        if (Status s = ensurePrivateDir(lock); !s)
            return s;
        qputenv("FIREBIRD", root.toLocal8Bit());
        qputenv("FIREBIRD_LOCK", lock.toLocal8Bit());
        s_root = root;
        s_lock = lock;
        return Status();
    }();
    return prepared;
}

} // namespace kesta::db
