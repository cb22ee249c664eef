/*
 * Builds paths in the note XML store as <root>/<issuer folder>/<access key>.xml, with the issuer
 * folder made from a shortened, sanitised supplier name plus the CPF/CNPJ. It also renames hidden
 * issuer folders to visible ones.
 */
#include "common/xmlstorepath.h"

#include "common/accesskey.h"
#include "common/cpfcnpj.h"
#include "common/paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace kesta::xmlstore {

bool isAccessKey(QStringView key)
{
    return accesskey::hasKeyShape(key);
}

QString issuerFolderName(const QString &fornecedor, const QString &cpfcnpj)
{
    // Keeps at most 15 UTF-16 units; when the cut falls just after a high surrogate it moves back
    // one, so no pair is split.
    qsizetype cut = qMin<qsizetype>(15, fornecedor.size());
    if (cut > 0 && cut < fornecedor.size() && fornecedor.at(cut - 1).isHighSurrogate())
        --cut;
    QString name = fornecedor.left(cut);
    for (QChar &c : name) {
        if (c == QLatin1Char('/') || c.unicode() < 0x20 || c.unicode() == 0x7f)
            c = QLatin1Char('_');
    }
    // A leading dot would make the folder hidden, so it becomes '_'.
    if (name.startsWith(QLatin1Char('.')))
        name[0] = QLatin1Char('_');
    // Never "." nor "..": the name always holds " - ".
    return name + QStringLiteral(" - ") + cpfcnpj::padded(cpfcnpj::plain(cpfcnpj));
}

QString filePathIn(const QString &storeRoot, const QString &fornecedor, const QString &cpfcnpj, const QString &chave)
{
    // Text without the access key's shape gives an empty path, which formataDirFileNFE and
    // folderToOpen both check for.
    if (!isAccessKey(chave))
        return {};
    return storeRoot + QLatin1Char('/') + issuerFolderName(fornecedor, cpfcnpj) + QLatin1Char('/') + chave + QStringLiteral(".xml");
}

QString formataDirFileNFE(const QString &fornecedor, const QString &cpfcnpj, const QString &chave, bool forceDirectory)
{
    const QString path = filePathIn(paths::notesDir(), fornecedor, cpfcnpj, chave);
    // Creates only the issuer folder, cutting the path at the last '/', which is the one before
    // the file name.
    if (forceDirectory && !path.isEmpty())
        QDir().mkpath(path.first(path.lastIndexOf(QLatin1Char('/')))); // the issuer folder holds no '/'
    return path;
}

int renameHiddenIssuerFolders(const QString &storeRoot)
{
    QDir root(storeRoot);
    if (!root.exists())
        return 0;
    int done = 0;
    const QStringList hidden = root.entryList({QStringLiteral(".*")}, QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot | QDir::NoSymLinks);
    for (const QString &name : hidden) {
        if (!name.contains(QLatin1String(" - ")))
            continue; // not an issuer folder of ours
        // Swaps the leading dot for '_', e.g. ".Loja - 1" becomes "_Loja - 1".
        const QString target = QLatin1Char('_') + name.mid(1);
        if (!root.exists(target) && root.rename(name, target)) {
            ++done;
            continue;
        }
        // Both exist: the files move over, one by one; what is already there stays.
        QDir from(root.filePath(name));
        QDir().mkpath(root.filePath(target));
        bool all = true;
        for (const QString &file : from.entryList(QDir::Files | QDir::Hidden)) {
            const QString to = root.filePath(target + QLatin1Char('/') + file);
            // A file already present in the target wins and its hidden copy is deleted; otherwise
            // the file is moved. Any failure leaves the hidden folder in place.
            if (QFileInfo::exists(to) ? !from.remove(file) : !QFile::rename(from.filePath(file), to))
                all = false;
        }
        // Counted only when every file was handled and the now-empty folder was removed; rmdir
        // fails if subfolders remain.
        if (all && root.rmdir(name))
            ++done;
    }
    return done;
}

QString folderToOpen(const QString &fornecedor, const QString &cpfcnpj, const QString &chave)
{
    const QString file = formataDirFileNFE(fornecedor, cpfcnpj, chave, false);
    if (!file.isEmpty()) {
        const QString folder = QFileInfo(file).path();
        if (QFileInfo(folder).isDir())
            return folder;
    }
    const QString root = paths::notesDir();
    // Falls back to the store root, created if missing, when the key is invalid or the issuer
    // folder does not exist.
    QDir().mkpath(root);
    return root;
}

} // namespace kesta::xmlstore
