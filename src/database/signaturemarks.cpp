/*
 * Keeps marks for notes whose imported XML has a failing or missing signature, in table
 * KESTA_NOTA_ASSINATURA. ensure creates the table when missing and stamps a version row in
 * PARAMETROS. made reads that row, so all and markedNotes return an empty result instead of
 * querying a table that is not there. mark upserts one row per recipient and key, and clear
 * deletes it. mark writes to the table, so ensure must have run first.
 */
#include "database/signaturemarks.h"

namespace kesta::db {

namespace {

// Name of the PARAMETROS row holding the table's version. Its value is compared with kVersion.
const QString kVersionRow = QStringLiteral("KESTA_NOTA_ASSINATURA_VERSAO");

} // namespace

QString SignatureMark::text() const
{
    // Any state other than kUnsigned gets the invalid-signature prefix.
    return (state == kUnsigned ? QStringLiteral("Sem assinatura: ") : QStringLiteral("Assinatura inválida: ")) + reason;
}

Status SignatureMarkStore::ensure()
{
    // A null or non-numeric value reads as 0 through toInt, which is below kVersion, so the table
    // check runs.
    auto version = m_c.scalar(QStringLiteral("SELECT VALOR FROM PARAMETROS WHERE NOME = ?"), {kVersionRow});
    if (!version)
        return version.error();
    if (version->toString().trimmed().toInt() >= kVersion)
        return {};
    // A lambda, because the same check is repeated after a failed CREATE.
    const auto exists = [&]() -> Result<bool> {
        // RDB$RELATIONS lists the database's tables. The name is matched in upper case, the form
        // an unquoted CREATE stores.
        auto n = m_c.scalar(QStringLiteral("SELECT COUNT(*) FROM RDB$RELATIONS WHERE RDB$RELATION_NAME = 'KESTA_NOTA_ASSINATURA'"));
        if (!n)
            return n.error();
        return n->toInt() > 0;
    };
    auto there = exists();
    if (!there)
        return there.error();
    if (!*there) {
        const Status s = m_c.execute(QStringLiteral("CREATE TABLE KESTA_NOTA_ASSINATURA ("
                                                    " CPFCNPJ_CLIENTE VARCHAR(14) NOT NULL,"
                                                    " CHAVE VARCHAR(44) NOT NULL,"
                                                    " SITUACAO CHAR(1) NOT NULL,"
                                                    " MOTIVO VARCHAR(300),"
                                                    " DATA TIMESTAMP,"
                                                    " ARQUIVO VARCHAR(1000),"
                                                    " CONSTRAINT PK_KESTA_NOTA_ASSINATURA PRIMARY KEY (CPFCNPJ_CLIENTE, CHAVE))"));
        // A failed CREATE counts as success only if the table now exists. Otherwise the CREATE's
        // own error is returned.
        if (!s) {
            // Another process may have created it a moment ago.
            auto again = exists();
            if (!again || !*again)
                return s;
        }
    }
    // Without MATCHING, UPDATE OR INSERT matches on the primary key NOME, so the stamp replaces
    // any earlier value.
    auto r = m_c.exec(QStringLiteral("UPDATE OR INSERT INTO PARAMETROS (NOME, VALOR) VALUES (?, ?)"), {kVersionRow, QString::number(kVersion)});
    return r ? Status() : Status(r.error());
}

Result<bool> SignatureMarkStore::made()
{
    auto version = m_c.scalar(QStringLiteral("SELECT VALOR FROM PARAMETROS WHERE NOME = ?"), {kVersionRow});
    if (!version)
        return version.error();
    // Any stamp of 1 or more means the table exists, even when it is below kVersion.
    return version->toString().trimmed().toInt() >= 1;
}

Status SignatureMarkStore::mark(const SignatureMark &m)
{
    // MATCHING on the key pair replaces the note's earlier mark. The reason is cut to its first
    // 300 characters to fit MOTIVO, and the file to its last 1000 to fit ARQUIVO, so the end of a
    // long path survives. An invalid time is stored as NULL.
    auto r = m_c.exec(QStringLiteral("UPDATE OR INSERT INTO KESTA_NOTA_ASSINATURA (CPFCNPJ_CLIENTE, CHAVE, SITUACAO, MOTIVO, DATA, ARQUIVO)"
                                     " VALUES (?, ?, ?, ?, ?, ?) MATCHING (CPFCNPJ_CLIENTE, CHAVE)"),
                      {sqlValue(m.recipient), m.chave, QString(QChar(m.state)), m.reason.left(kReasonLength),
                       m.when.isValid() ? QVariant(m.when) : QVariant(), m.file.right(1000)});
    return r ? Status() : Status(r.error());
}

Status SignatureMarkStore::clear(CpfCnpj recipient, const QString &chave)
{
    auto r = m_c.exec(QStringLiteral("DELETE FROM KESTA_NOTA_ASSINATURA WHERE CPFCNPJ_CLIENTE = ? AND CHAVE = ?"), {sqlValue(recipient), chave});
    return r ? Status() : Status(r.error());
}

Result<QList<SignatureMark>> SignatureMarkStore::all()
{
    // Checked first so that a database without the table gives an empty list rather than a query
    // error.
    auto there = made();
    if (!there)
        return there.error();
    QList<SignatureMark> out;
    if (!*there)
        return out;
    auto rows = m_c.query(QStringLiteral("SELECT CPFCNPJ_CLIENTE, CHAVE, SITUACAO, MOTIVO, DATA, ARQUIVO FROM KESTA_NOTA_ASSINATURA"));
    if (!rows)
        return rows.error();
    for (const Values &v : rows->rows) {
        SignatureMark m;
        m.recipient = CpfCnpj::fromStored(v[0].toString());
        m.chave = v[1].toString().trimmed();
        const QString state = v[2].toString().trimmed();
        // Only "S" reads as unsigned. Any other stored letter becomes kInvalid.
        m.state = state == QLatin1String("S") ? SignatureMark::kUnsigned : SignatureMark::kInvalid;
        m.reason = v[3].toString();
        m.when = v[4].toDateTime();
        m.file = v[5].toString();
        out << m;
    }
    return out;
}

Result<QSet<QString>> SignatureMarkStore::markedNotes()
{
    auto marks = all();
    if (!marks)
        return marks.error();
    QSet<QString> out;
    // Marks that give the same "<recipient>|<key>" collapse into one entry of the set.
    for (const SignatureMark &m : std::as_const(*marks))
        out.insert(noteId(m.recipient, m.chave));
    return out;
}

} // namespace kesta::db
