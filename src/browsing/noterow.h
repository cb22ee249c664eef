#pragma once

#include "common/result.h"

#include <QDate>
#include <QDateTime>
#include <QHash>
#include <QString>
#include <QVector>

#include <limits>

namespace kesta::db {
class Connection;
}

namespace kesta::browsing {

// The columns of a note list row, as the lists and their filters name them.
enum class NoteField {
    XML,
    NR_NOTA,
    CPFCNPJ,
    RAZAO_SOCIAL,
    CPFCNPJ_CLIENTE,
    NOME_CLIENTE,
    DATA_EMISSAO,
    VALOR,
    DATA_ENTREGA,
    DATA_CONTABILIZACAO,
    IE,
    DATA_RECEBIMENTO,
    PROTOCOLO,
    SITUACAO,
    DOWNLOAD_XML,
    TIPO_IMPORTACAO,
    DATA_IMPORTACAO_XML,
    DATA_MANIFESTACAO,
    TIPO_MANIFESTACAO,
    CHAVE,
    LOTE,
    NSU,
    CPFCNPJ2,
    CPFCNPJ_CLIENTE2,
    Count
};

QString fieldName(NoteField f);
// -1 cast when unknown; case-insensitive.
bool fieldFromName(const QString &name, NoteField *out);

// One note of a list, with every value the grid, the filters and the sorts need already in its
// cheapest form: dates as integers, money in cents, repeated texts shared between rows.
struct NoteRow
{
    static constexpr qint32 kNullDay = std::numeric_limits<qint32>::min();
    static constexpr qint64 kNullStamp = std::numeric_limits<qint64>::min();

    QString chave;
    QString nrNota;          // characters 26..34 of the key
    QString cpfcnpj2;        // issuer CPF/CNPJ, plain padded digits (empty when null)
    QString cpfcnpjCliente2; // recipient CPF/CNPJ, plain padded digits
    QString razaoSocial;     // issuer name (shared between the rows of one issuer)
    QString razaoUpper;      // the same in upper case, for the contains filter
    QString nomeCliente;     // recipient name
    QString nomeClienteUpper;
    QString ie;
    QString protocolo;
    QString situacao;

    // Small numbers naming the distinct texts of the list (same text, same id), so a filter tests
    // each distinct name once per pass: issuer name, recipient name, the two CPF/CNPJ texts.
    qint32 razaoId = -1;
    qint32 nomeClienteId = -1;
    qint32 cpfcnpj2Id = -1;
    qint32 cpfcnpjCliente2Id = -1;

    qint64 cpfcnpj = 0; // 0 also when null (cpfcnpjNull)
    qint64 cpfcnpjCliente = 0;
    qint64 nsu = kNullStamp;
    qint64 valorCents = 0;
    qint64 emissao = kNullStamp;     // seconds: Julian day * 86400 + seconds of the day (local, no zone)
    qint64 recebimento = kNullStamp; // same
    qint32 entrega = kNullDay;       // Julian day numbers
    qint32 contabilizacao = kNullDay;
    qint32 importacaoXml = kNullDay;
    qint32 manifestacao = kNullDay;
    qint32 lote = 0;
    qint16 tipoManifestacao = -1; // -1 for null
    char16_t tipoImportacao = 0;  // 'S', 'X'; 0 for null
    char16_t downloadXml = 0;     // 'M', 'S', 'A'; 0 for null
    bool cpfcnpjNull = true;
    bool valorNull = true;
    bool loteNull = true;
    bool xml = false; // the note's XML file exists in the store

    static qint64 stampOf(const QDateTime &dt);
    static QDateTime dateTimeOf(qint64 stamp);
    static qint32 dayOf(const QDate &d) { return d.isValid() ? qint32(d.toJulianDay()) : kNullDay; }
    static QDate dateOf(qint32 day) { return day == kNullDay ? QDate() : QDate::fromJulianDay(day); }
};

// The rows of one list, in the order the query gave them.
struct NoteTable
{
    QVector<NoteRow> rows;

    int size() const { return int(rows.size()); }
};

// How loadNotes runs a list text.
enum class ListQuery {
    // The notes list's and the conciliation lists' texts run as an equivalent cheaper query: the same
    // rows in the same order, without the per-row FORMATA_CPFCNPJ calls (the padded CPF/CNPJ texts and
    // the invoice number are computed here by the same rule). Other texts run as given.
    Equivalent,
    AsGiven,
};

// Reads a note list query (the notes list's or a conciliation list's text; columns found by name)
// into rows, then marks the rows whose XML file exists under storeRoot. Repeated names and
// CPF/CNPJ texts share one copy. Columns the query does not give are computed from the ones it
// does: NR_NOTA from CHAVE, CPFCNPJ2 and CPFCNPJ_CLIENTE2 from the numbers.
Result<NoteTable> loadNotes(db::Connection &conn, const QString &sql, const QString &storeRoot, ListQuery how = ListQuery::Equivalent);

// The cheaper text loadNotes runs for a notes or conciliation list text; empty for any other text.
QString equivalentListSql(const QString &sql);

// FORMATA_CPFCNPJ(number, 'N') computed here: the padded digits of cpfcnpj::padded, with the
// procedure's two corner cases (0 gives fourteen zeros; more than 14 digits keep the first 14).
QString formataCpfCnpjDigits(qint64 number);

// Marks row.xml for every row whose file exists in the store. Each issuer folder is listed once.
void markXmlFiles(NoteTable &table, const QString &storeRoot);

} // namespace kesta::browsing
