#include "common/paths.h"

#include "common/settings.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QTemporaryFile>

#include <sys/stat.h>
#include <unistd.h>

namespace kesta::paths {

QString dataDir()
{
    return Settings::instance().dataDir();
}

Status ensureDataDir()
{
    const QString dir = dataDir();
    if (!QDir().mkpath(dir))
        return makeError(QStringLiteral("data.mkdir"), QStringLiteral("Não foi possível criar a pasta de dados: %1").arg(dir));
    // The notes, the answers' copies and the embedded database are this user's alone; a folder made
    // by an older version (0755) is closed too. A folder of another user is left as it is.
    if (QFileInfo(dir).ownerId() == ::geteuid())
        ::chmod(QFile::encodeName(dir).constData(), 0700);
    QTemporaryFile probe(QDir(dir).filePath(QStringLiteral(".write-test-XXXXXX")));
    if (!probe.open())
        return makeError(QStringLiteral("data.readonly"), QStringLiteral("A pasta de dados não pode ser gravada: %1").arg(dir), probe.errorString());
    return {};
}

QString notesDir()
{
    return QDir(dataDir()).filePath(QStringLiteral("Arquivos_de_Notas"));
}

QString docsDir()
{
    return QDir(dataDir()).filePath(QStringLiteral("Docs"));
}

QString logFile()
{
    return QDir(dataDir()).filePath(QStringLiteral("log.txt"));
}

QString resourceDir()
{
    const QString env = qEnvironmentVariable("KESTA_RESOURCES");
    if (!env.isEmpty())
        return env;
    if (QCoreApplication::instance()) {
        const QString installed = QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("../share/kesta"));
        if (QFileInfo(installed).isDir())
            return QDir::cleanPath(installed);
    }
    return QStringLiteral(KESTA_SOURCE_DIR "/data");
}

QString schemaDir()
{
    return QDir(resourceDir()).filePath(QStringLiteral("Schemas_NF-e/NFe"));
}

} // namespace kesta::paths
