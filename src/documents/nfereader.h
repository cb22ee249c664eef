#pragma once

#include "common/result.h"
#include "documents/nfedocument.h"

#include <QByteArray>
#include <QList>
#include <QString>

struct _xmlNode;

// Reads NF-e XML files (layouts before 3.00 and 2.00 to 4.00). A file splits into documents at
// each NFe element: an nfeProc keeps its protNFe with its document, and a file may hold several
// NFe/nfeProc, under any root or one after another.
//
// The parser never touches the network, loads no DTD and expands no entity: a file with a
// DOCTYPE is refused before parsing, and files over maxNFeFileSize are refused before reading.
// What one document may hold is bounded (maxNFeDocumentBytes, maxNFeDocumentElements,
// maxNFeItems) and checked before it is parsed, and the file is parsed one document at a time, so
// the memory a file takes stays a small multiple of its size whatever it holds.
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
// The authoriser takes no message over 500 KB and no NF-e over 990 items; these leave room for an
// indented copy and are far above any document it has authorised.
inline constexpr qint64 maxNFeDocumentBytes = 2 * 1024 * 1024;
inline constexpr qint64 maxNFeDocumentElements = 100000;
inline constexpr int maxNFeItems = 990;
// What the documents of one file may take once read (approximateSize): a file of many documents
// is read whole before any is imported, so it is bounded as a whole too.
inline constexpr qint64 maxNFeFileReadBytes = 128 * 1024 * 1024;

// About what a read document takes in memory: its kept text, the texts read out of it (UTF-16, at
// most as long as the text, with a header each) and its lists. Errs on the high side.
qint64 approximateSize(const NFeDocument &doc);

inline constexpr char nfeNamespace[] = "http://www.portalfiscal.inf.br/nfe";

// True for an element in the NF-e namespace, or in none (as the oldest layouts wrote them).
bool inNFeNamespace(const _xmlNode *element);

// The checks that make an element an NF-e of ours, the same on every road a document comes in
// (import, download): element is an nfeProc or an NFe; it, the NFe and its infNFe are in the NF-e
// namespace (or in none); infNFe's Id is the key ("NFe" in front): 44 digits whose last is the
// check digit of the others. Returns the key. The error (code nfeerror::Invalid) says which check failed.
Result<QString> checkNFeElement(const _xmlNode *element);

struct NFeReadOptions
{
    // Checks each document's signature on the tree being read (NFeDocument::signature; see
    // nfesignature.h). Off: the state stays NotChecked.
    bool verifySignatures = false;
};

Result<QList<NFeDocument>> readNFeText(const QByteArray &text, const NFeReadOptions &options = {});
Result<QList<NFeDocument>> readNFeFile(const QString &path, const NFeReadOptions &options = {});

// A bare libxml2 parse with the same options, for comparisons in benchmarks.
bool parseOnly(const QByteArray &text);

} // namespace kesta::documents
