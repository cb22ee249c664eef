#pragma once

#include "common/cpfcnpj.h"
#include "common/result.h"

#include <QString>

namespace kesta::db {
class DmNota;
}

// What the portal actions do with a note the portal window rebuilt: mark a listed note as fetched
// from the portal, or take a file fetched by key only into the store and the note table.
namespace kesta::retrieval {

// Whether some recipient is active with a valid certificate (`cdsCON_EmitDestOK`, read again).
Result<bool> hasValidRecipient(db::DmNota &dm);

// The row (recipient, key): DOWNLOAD_XML "S" and DATA_IMPORTACAO_XML today. False when there is
// no such row.
Result<bool> markPortalDownload(db::DmNota &dm, CpfCnpj recipient, const QString &chave);

struct PortalImport
{
    enum class Outcome {
        NotAuthorised, // the note's addressee is no active recipient: nothing stored, no row
        Updated, // the row existed: marked as fetched from the portal
        Inserted, // a new row, stamped with a new batch
    };
    Outcome outcome = Outcome::NotAuthorised;
    int lote = 0; // Inserted: the batch of the new row
    QString storedPath; // where the note's XML now is in the store
    CpfCnpj recipient;
};

// `btnBaixaEspecifica` once the portal gave `file` for the key: the note goes into the store under
// its issuer and its row is written for its addressee, provided the addressee is an active
// recipient with a valid certificate. A file that is missing, or holds no NF-e of that key, is an
// error and changes nothing.
Result<PortalImport> importPortalFile(db::DmNota &dm, const QString &chave, const QString &file);

} // namespace kesta::retrieval
