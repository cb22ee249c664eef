/*
 * Connects the certificate store and the recipient table. Each function opens a DmNota dataset,
 * works on it and leaves it closed through CloseOnExit. ProcuraCertificados inserts or updates one
 * row per certificate whose subject names a CPF/CNPJ, listaDestinatarios reads every row into
 * RecipientRow values, and alteraDestinatario edits ATIVO and UF. SelecionaCertificadoByCpfCnpj
 * and the CERT parameter functions link a row or the parameter to the CertificateContext.
 * cdsEMIT_DEST is reparameterized by openFor on each call, so calls on it must run one after
 * another.
 */
#include "companies/certificatesearch.h"

#include "common/cpfcnpj.h"
#include "database/dmnota.h"

#include <algorithm>

namespace kesta::companies {

namespace {

// Closes the dataset on every way out.
struct CloseOnExit
{
    db::DataSet &ds;
    // Holds the dataset by reference, so every return path, including error returns in the middle
    // of a loop, closes it.
    ~CloseOnExit() { ds.close(); }
};

// Closing first means the new CPFCNPJ parameter applies to a fresh open instead of a dataset still
// open on the previous number.
Status openFor(db::DataSet &ds, CpfCnpj cpfCnpj)
{
    ds.close();
    ds.setParam(QStringLiteral("CPFCNPJ"), db::sqlValue(cpfCnpj));
    return ds.open();
}

QString fitted(const db::DataSet &ds, const QString &field, const QString &value)
{
    // Cuts the text to the column's declared length when it has one; a missing column or a length
    // of 0 leaves it whole. Example: a 60-character holder name into a NOME of length 50 keeps its
    // first 50.
    const db::Column *c = ds.column(field);
    return c && c->length > 0 ? value.left(c->length) : value;
}

} // namespace

Result<int> ProcuraCertificados(const CertificateStore &store, db::DmNota &dm)
{
    auto certificates = store.list();
    if (!certificates)
        return certificates.error();
    db::DataSet &ds = dm.cdsEMIT_DEST;
    CloseOnExit closer { ds };
    int included = 0;
    for (const CertificateInfo &cert : *certificates) {
        // A certificate whose subject yields no CPF/CNPJ is skipped and counts for nothing.
        const CpfCnpj number = cpfCnpjCert(cert.subject);
        if (number.isNull())
            continue;
        if (Status st = openFor(ds, number); !st)
            return st.error();
        Status st;
        if (!ds.isEmpty()) {
            const QDate recorded = ds.field(QStringLiteral("DATA_VALIDADE")).toDate();
            // The recorded date is taken at midnight, so a certificate expiring later on that same
            // day still replaces it, and an equal moment does not skip either.
            if (recorded.isValid() && QDateTime(recorded, QTime(0, 0)) > cert.notAfter)
                continue;
            st = ds.edit();
        } else {
            st = ds.append();
            if (st)
                st = ds.setField(QStringLiteral("ATIVO"), QStringLiteral("S"));
            if (st)
                st = ds.setField(QStringLiteral("CPFCNPJ"), db::sqlValue(number));
            // An insert counts here; if a later step fails, the function returns the error and the
            // count is lost.
            if (st)
                ++included;
        }
        if (st)
            st = ds.setField(QStringLiteral("NOME"), fitted(ds, QStringLiteral("NOME"), cert.holderName));
        if (st)
            st = ds.setField(QStringLiteral("DATA_VALIDADE"), cert.notAfter.date());
        if (st)
            st = ds.setField(QStringLiteral("SERIE_CERT"), cert.serial);
        // An empty kind, as a listing gives, leaves the stored TIPO as it was.
        if (st && (cert.kind == QLatin1String("A1") || cert.kind == QLatin1String("A3")))
            st = ds.setField(QStringLiteral("TIPO"), cert.kind);
        // An empty state is taken from the certificate's subject (S=), so nothing later has to ask.
        if (const QString uf = GetUFCert(cert.subject).toUpper();
            st && ds.field(QStringLiteral("UF")).toString().trimmed().isEmpty() && recipientStates().contains(uf))
            st = ds.setField(QStringLiteral("UF"), uf);
        if (st)
            st = ds.post();
        // A failure at any step cancels the pending edit or insert and stops the whole search;
        // rows already posted for earlier certificates stay.
        if (!st) {
            ds.cancel();
            return st.error();
        }
    }
    return included;
}

QString procuraCertificadosStatus(int included)
{
    return QString::number(included) + QStringLiteral(" Certificado(s) incluído(s)");
}

Result<QList<RecipientRow>> listaDestinatarios(db::DmNota &dm)
{
    db::DataSet &ds = dm.cdsCON_EmitDest;
    CloseOnExit closer { ds };
    ds.close();
    if (Status st = ds.open(); !st)
        return st.error();
    // Null columns read as empty text; all others are trimmed.
    const auto text = [&ds](int r, const char *field) {
        const QVariant v = ds.value(r, QLatin1String(field));
        return v.isNull() ? QString() : v.toString().trimmed();
    };
    QList<RecipientRow> rows;
    rows.reserve(ds.rowCount());
    for (int r = 0; r < ds.rowCount(); ++r) {
        RecipientRow row;
        row.cpfCnpj = CpfCnpj::fromStored(ds.value(r, QStringLiteral("CPFCNPJ")).toString());
        row.nome = text(r, "NOME");
        row.validade = ds.value(r, QStringLiteral("DATA_VALIDADE")).toDate();
        row.ativo = text(r, "ATIVO");
        row.qtdNotas = ds.value(r, QStringLiteral("QTD_NOTAS")).toLongLong();
        row.tipo = text(r, "TIPO");
        row.uf = text(r, "UF");
        row.serieCert = text(r, "SERIE_CERT");
        rows.append(row);
    }
    // Ordered here by CpfCnpj's operator<, whatever order the dataset returns.
    std::sort(rows.begin(), rows.end(), [](const RecipientRow &a, const RecipientRow &b) { return a.cpfCnpj < b.cpfCnpj; });
    return rows;
}

const QStringList &recipientStates()
{
    // Function-local static: built once, and every caller gets the same list.
    static const QStringList items
        = { QStringLiteral("AC"), QStringLiteral("AL"), QStringLiteral("AM"), QStringLiteral("AP"), QStringLiteral("BA"),
            QStringLiteral("CE"), QStringLiteral("DF"), QStringLiteral("ES"), QStringLiteral("EX"), QStringLiteral("GO"),
            QStringLiteral("MA"), QStringLiteral("MG"), QStringLiteral("MS"), QStringLiteral("MT"), QStringLiteral("PA"),
            QStringLiteral("PB"), QStringLiteral("PE"), QStringLiteral("PI"), QStringLiteral("PR"), QStringLiteral("RJ"),
            QStringLiteral("RN"), QStringLiteral("RO"), QStringLiteral("RR"), QStringLiteral("RS"), QStringLiteral("SC"),
            QStringLiteral("SE"), QStringLiteral("SP"), QStringLiteral("TO") };
    return items;
}

Status alteraDestinatario(db::DmNota &dm, CpfCnpj cpfCnpj, std::optional<bool> ativo, const std::optional<QString> &uf)
{
    QString state;
    if (uf) {
        // The state is checked before the dataset is opened, so a bad one touches nothing; the
        // message quotes the caller's raw text.
        state = uf->trimmed().toUpper();
        if (!recipientStates().contains(state))
            return makeError(QStringLiteral("recipient.uf"), QStringLiteral("UF inválida: %1 (use %2)").arg(*uf, recipientStates().join(QLatin1Char(' '))));
    }
    db::DataSet &ds = dm.cdsEMIT_DEST;
    CloseOnExit closer { ds };
    if (Status st = openFor(ds, cpfCnpj); !st)
        return st;
    if (ds.isEmpty())
        return makeError(QStringLiteral("recipient.unknown"), QStringLiteral("Destinatário não cadastrado: %1").arg(cpfCnpj.formatted()));
    Status st = ds.edit();
    // Only the fields given are written; with neither, edit and post still run on the row.
    if (st && uf)
        st = ds.setField(QStringLiteral("UF"), state);
    if (st && ativo)
        st = ds.setField(QStringLiteral("ATIVO"), *ativo ? QStringLiteral("S") : QStringLiteral("N"));
    if (st)
        st = ds.post();
    if (!st)
        ds.cancel();
    return st;
}

Result<bool> SelecionaCertificadoByCpfCnpj(CertificateContext &context, db::DmNota &dm, CpfCnpj cpfCnpj)
{
    db::DataSet &ds = dm.cdsEMIT_DEST;
    CloseOnExit closer { ds };
    if (Status st = openFor(ds, cpfCnpj); !st)
        return st.error();
    if (ds.isEmpty())
        return false;
    // The stored serial goes through setSerial, so an empty SERIE_CERT becomes kNone and load()
    // fails with cert.none.
    context.setSerial(ds.field(QStringLiteral("SERIE_CERT")).toString());
    auto loaded = context.load();
    if (!loaded)
        return loaded.error();
    // False also when the recorded certificate names another CPF/CNPJ; that certificate stays
    // active anyway.
    return cpfCnpjCert((*loaded)->info().subject) == cpfCnpj;
}

std::optional<QString> CarregaCertificadoPrincipal(CertificateContext &context, db::DmNota &dm)
{
    return CarregaCertificadoPrincipal(context, dm.LeParametro(QStringLiteral("CERT")));
}

Status gravaCertificadoPrincipal(CertificateContext &context, db::DmNota &dm)
{
    // Loads when needed, so with no active certificate this fails and nothing is written.
    auto loaded = context.load();
    if (!loaded)
        return loaded.error();
    return dm.GravaParametro(QStringLiteral("CERT"), (*loaded)->info().serial);
}

} // namespace kesta::companies
