#pragma once

#include <QString>

// Where a note's XML lives: <data>/Arquivos_de_Notas/<issuer folder>/<key>.xml. Writers and readers
// both go through here, so a note has its XML exactly when this file exists.
namespace kesta::xmlstore {

// True for a key's shape: 44 characters, digits but for letters in the issuer's CNPJ (common/accesskey.h).
bool isAccessKey(QStringView key);

// The issuer folder: the first 15 characters of the name, " - ", and the CPF/CNPJ padded to 11 or
// 14 characters. Characters that cannot appear in a folder name ('/', NUL and other control
// characters) become '_', so a name can never leave the store; so does a leading '.', so a folder is
// never hidden.
QString issuerFolderName(const QString &fornecedor, const QString &cpfcnpj);

// `FormataDirFileNFE`: the full path of the note's XML file; creates the issuer folder when
// forceDirectory is set. Never checks that the file exists. Returns an empty string when the key
// does not have a key's shape: such a key never forms a path.
QString formataDirFileNFE(const QString &fornecedor, const QString &cpfcnpj, const QString &chave, bool forceDirectory);

// The same, with the store root given (hot loops over many rows compute it once).
QString filePathIn(const QString &storeRoot, const QString &fornecedor, const QString &cpfcnpj, const QString &chave);

// Issuer folders an earlier version named with a leading '.' (hidden) get the name the rule gives now
// ('_' in its place); a folder that already exists under that name takes their files (a file already
// there is kept). Returns how many folders were renamed or emptied. Harmless to repeat.
int renameHiddenIssuerFolders(const QString &storeRoot);

// "Pasta de Arquivos": the note's issuer folder when it exists, else the store root (created when
// missing).
QString folderToOpen(const QString &fornecedor, const QString &cpfcnpj, const QString &chave);

} // namespace kesta::xmlstore
