#include "common/xmlstorepath.h"

#include "common/cpfcnpj.h"
#include "common/paths.h"

#include <QDir>

namespace kesta::xmlstore {

bool isAccessKey(QStringView key)
{
    return key.size() == 44 && cpfcnpj::allDigits(key);
}

QString issuerFolderName(const QString &fornecedor, const QString &cpfcnpj)
{
    qsizetype cut = qMin<qsizetype>(15, fornecedor.size());
    if (cut > 0 && cut < fornecedor.size() && fornecedor.at(cut - 1).isHighSurrogate())
        --cut;
    QString name = fornecedor.left(cut);
    for (QChar &c : name) {
        if (c == QLatin1Char('/') || c.unicode() < 0x20 || c.unicode() == 0x7f)
            c = QLatin1Char('_');
    }
    QString folder = name + QStringLiteral(" - ") + cpfcnpj::padded(cpfcnpj::digitsOnly(cpfcnpj));
    // Cannot be "." or ".." (it always holds " - "), but keep the rule whole.
    if (folder == QLatin1String(".") || folder == QLatin1String(".."))
        folder.replace(QLatin1Char('.'), QLatin1Char('_'));
    return folder;
}

QString filePathIn(const QString &storeRoot, const QString &fornecedor, const QString &cpfcnpj, const QString &chave)
{
    if (!isAccessKey(chave))
        return {};
    return storeRoot + QLatin1Char('/') + issuerFolderName(fornecedor, cpfcnpj) + QLatin1Char('/') + chave + QStringLiteral(".xml");
}

QString formataDirFileNFE(const QString &fornecedor, const QString &cpfcnpj, const QString &chave, bool forceDirectory)
{
    const QString root = paths::notesDir();
    const QString path = filePathIn(root, fornecedor, cpfcnpj, chave);
    if (path.isEmpty())
        return {};
    if (forceDirectory)
        QDir().mkpath(root + QLatin1Char('/') + issuerFolderName(fornecedor, cpfcnpj));
    return path;
}

} // namespace kesta::xmlstore
