#pragma once

#include "common/result.h"
#include "documents/nfedocument.h"

#include <QByteArray>
#include <QList>
#include <QString>

// Reads NF-e XML files (layouts before 3.00 and 2.00 to 4.00). A file splits into documents at
// each NFe element: an nfeProc keeps its protNFe with its document, and a file may hold several
// NFe/nfeProc, under any root or one after another.
//
// The parser never touches the network, loads no DTD and expands no entity: a file with a
// DOCTYPE is refused before parsing, and files over maxFileSize are refused before reading.
// Safe to call from several threads at once.
namespace kesta::documents {

namespace nfeerror {
inline constexpr auto NoNFe = "nfe.none";           // the text holds no NFe element
inline constexpr auto Malformed = "nfe.malformed";  // holds an NFe but is not well-formed XML
inline constexpr auto Invalid = "nfe.invalid";      // an NFe without what every NF-e has
inline constexpr auto TooLarge = "nfe.toolarge";
inline constexpr auto Forbidden = "nfe.dtd";        // DOCTYPE / entity declarations
inline constexpr auto Io = "nfe.io";
} // namespace nfeerror

inline constexpr qint64 maxNFeFileSize = 50 * 1024 * 1024;

Result<QList<NFeDocument>> readNFeText(const QByteArray &text);
Result<QList<NFeDocument>> readNFeFile(const QString &path);

// A bare libxml2 parse with the same options, for comparisons in benchmarks.
bool parseOnly(const QByteArray &text);

} // namespace kesta::documents
