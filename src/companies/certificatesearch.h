#pragma once

#include "companies/certificatecontext.h"

#include <QDate>
#include <QList>

#include <optional>

namespace kesta::db {
class DmNota;
}

namespace kesta::companies {

// "Procura Certificados": records every certificate of the store whose subject names a CPF/CNPJ as
// a recipient (`EMITENTE_DESTINATARIO` through `cdsEMIT_DEST`), with its holder, expiry and serial.
// A recipient already recorded keeps the certificate that expires last (on equal expiry the later
// one in store order); its `ATIVO` is never touched, nor a `UF` it has (an empty one is filled from the
// certificate's subject, S=). Returns the number of rows inserted.
Result<int> ProcuraCertificados(const CertificateStore &store, db::DmNota &dm);
// The registry's status bar text after the search: "<n> Certificado(s) incluído(s)".
QString procuraCertificadosStatus(int included);

// One row of the recipient registry as its list shows it.
struct RecipientRow
{
    CpfCnpj cpfCnpj;
    QString nome;
    QDate validade;
    QString ativo; // "S" / "N"
    qint64 qtdNotas = 0;
    QString tipo;  // "A1" / "A3"
    QString uf;
    QString serieCert;
};

// Every recipient (`cdsCON_EmitDest`), ordered by CPF/CNPJ.
Result<QList<RecipientRow>> listaDestinatarios(db::DmNota &dm);

// The states a recipient may be given: the 27 units and "EX" (the edit window's list).
const QStringList &recipientStates();

// The edit window's "Salvar" for one recipient: sets `ATIVO` ("S"/"N") and/or `UF` (one of
// recipientStates(), any case). An unknown recipient or state is an error that changes nothing.
Status alteraDestinatario(db::DmNota &dm, CpfCnpj cpfCnpj, std::optional<bool> ativo, const std::optional<QString> &uf);

// `SelecionaCertificadoByCpfCnpj`: makes the recipient's recorded certificate the active one and
// tells whether its subject carries that same CPF/CNPJ. False when no recipient has that number; a
// certificate that cannot be loaded is an error.
Result<bool> SelecionaCertificadoByCpfCnpj(CertificateContext &context, db::DmNota &dm, CpfCnpj cpfCnpj);

// `CarregaCertificadoPrincipal` on the `PARAMETROS` row "CERT" (see the overload in
// certificatecontext.h): the label's new text, or no value when it keeps its text.
std::optional<QString> CarregaCertificadoPrincipal(CertificateContext &context, db::DmNota &dm);
// The action `CertificadoDigital`, after the dialog closed with OK: stores the loaded certificate's
// serial in the `PARAMETROS` row "CERT" (inserted or updated).
Status gravaCertificadoPrincipal(CertificateContext &context, db::DmNota &dm);

} // namespace kesta::companies
