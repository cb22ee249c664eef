/*
 * Picks the version to write into a message from the ".xsd" files of a schema folder. It keeps one
 * lower-cased listing of the last folder asked for, shared by every caller behind s_mutex.
 */
#include "retrieval/schemaversion.h"

#include "retrieval/endpointtable.h"

#include <QDir>
#include <QStringList>

#include <mutex>

namespace kesta::retrieval {

namespace {
std::mutex s_mutex;
QString s_folder;
QStringList s_files; // lower-case names
bool s_listed = false;
} // namespace

void forgetSchemaList()
{
    std::lock_guard lock(s_mutex);
    s_listed = false;
    s_files.clear();
}

Result<QString> schemaVersion(const QString &folder, const QString &schemaName, const QString &version)
{
    QStringList files;
    {
        std::lock_guard lock(s_mutex);
        // The listing is rebuilt when none is held (never listed, or forgotten) or when another
        // folder is asked for.
        if (!s_listed || s_folder != folder) {
            s_files.clear();
            const QStringList names = QDir(folder).entryList({QStringLiteral("*.xsd")}, QDir::Files | QDir::Readable);
            for (const QString &name : names) {
                if (name.endsWith(QLatin1String(".xsd"), Qt::CaseInsensitive))
                    s_files.append(name.toLower());
            }
            s_folder = folder;
            s_listed = true;
        }
        // A copy is taken so the search below runs outside the lock.
        files = s_files;
    }
    if (files.isEmpty()) {
        return makeError(QStringLiteral("retrieval.schema"),
                         QStringLiteral("Nenhum arquivo de Schema encontrado na pasta: \r\n") + folder);
    }

    const QString prefix = schemaName.toLower() + QStringLiteral("_v");
    const QString wanted = normalizeVersion(version);
    if (files.contains(prefix + wanted + QStringLiteral(".xsd")))
        return wanted;

    const int limit = versionHundredths(wanted).value_or(-1);
    int best = -1;
    for (const QString &name : std::as_const(files)) {
        if (!name.startsWith(prefix))
            continue;
        // The version part sits between the prefix and ".xsd": for "envevento_v3.10.xsd" the
        // prefix has 11 characters, so mid(11, 19 - 11 - 4) gives "3.10".
        const int v = versionHundredths(name.mid(prefix.size(), name.size() - prefix.size() - 4)).value_or(-1);
        if (v >= 0 && v <= limit && v > best)
            best = v;
    }
    // When the wanted version does not parse, limit is -1 and no file can qualify, so the version
    // comes back exactly as given.
    if (best < 0)
        return version;
    return versionText(best);
}

} // namespace kesta::retrieval
