#pragma once

#include "common/result.h"
#include "danfe/danfenote.h"

#include <QList>
#include <QString>

namespace kesta::db {
class Connection;
}

// Where the notes to print come from: NF-e files, and the note rows of the database (the stored XML
// when the note has it, else a partial DANFE from the row). Windows and the command line share these.
namespace kesta::danfe {

namespace danfeerror {
inline constexpr auto NoNFe = "danfe.nonfe"; // the file reads but holds no NF-e
inline constexpr auto Unreadable = "danfe.read"; // the file cannot be read (missing, malformed, too large)
inline constexpr auto NotFound = "danfe.notfound"; // no note row with that key
inline constexpr auto Write = "danfe.write"; // the PDF could not be written
} // namespace danfeerror

// Every NF-e of a file (a file may hold several). A file that reads but holds no NF-e gives the
// NoNFe error, one that cannot be read the Unreadable error; both messages name the file. Each note
// carries the mark its protocol (denied use), the events appended to the file and the cancellation
// events kept beside it in the store (<key>-procEventoNFe-*.xml in its issuer folder) give.
Result<QList<DanfeNote>> notesFromFile(const QString &path);

// Marks the notes as the database knows them: a NOTA row of the key cancelled ("3") or denied ("2"),
// or a cancellation event received for the key. A mark is never taken away.
Status markFromDatabase(db::Connection &conn, QList<DanfeNote> &notes);

// The NOTA rows of a key (one per recipient that has it; normally one), the recipient's registered
// name filled in.
Result<QList<SummaryRow>> summaryRowsByKey(db::Connection &conn, const QString &chave);
// The NOTA row of (recipient, key); NotFound when there is none.
Result<SummaryRow> summaryRow(db::Connection &conn, CpfCnpj cpfcnpjCliente, const QString &chave);

// `CarregaNotaParaImpressao`: the note's stored XML when its file is in the store (every NF-e of
// the file, carrying the row's cancelled/denied mark), else the partial DANFE of the row. The errors
// are those of notesFromFile.
Result<QList<DanfeNote>> notesForRow(const SummaryRow &row);

} // namespace kesta::danfe
