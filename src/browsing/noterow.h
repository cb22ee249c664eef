#pragma once

#include "browsing/idmap.h"
#include "browsing/mappedarray.h"
#include "common/cpfcnpj.h"
#include "common/result.h"

#include <QAnyStringView>
#include <QByteArray>
#include <QDate>
#include <QDateTime>
#include <QHash>
#include <QSet>
#include <QStringList>
#include <QString>
#include <QVector>

#include <array>
#include <vector>
#include <functional>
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
    PRAZO_MANIFESTACAO, // computed: days left for the next manifestation due (browsing/deadline.h)
    Count
};

QString fieldName(NoteField f);
// -1 cast when unknown; case-insensitive.
bool fieldFromName(const QString &name, NoteField *out);

// The numbers, dates and flags of a note, the same in both of its forms below.
struct NoteValues
{
    static constexpr qint32 kNullDay = std::numeric_limits<qint32>::min();
    static constexpr qint64 kNullStamp = std::numeric_limits<qint64>::min();

    CpfCnpj cpfcnpj; // none also when null (cpfcnpjNull)
    CpfCnpj cpfcnpjCliente;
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
};

// One note of a list with its texts: what the code acting on one note (edit, print, import, the
// command line) reads. Lists keep their notes as NoteRecords; NoteTable::row() gives this form.
struct NoteRow : NoteValues
{
    QString chave;
    QString nrNota;          // characters 26..34 of the key (filled by NoteTable::row)
    QString cpfcnpj2;        // issuer CPF/CNPJ, plain padded digits (empty when null)
    QString cpfcnpjCliente2; // recipient CPF/CNPJ, plain padded digits
    QString razaoSocial;     // issuer name
    QString nomeCliente;     // recipient name
    QString ie;
    QString protocolo;
    QString situacao;

    static qint64 stampOf(const QDateTime &dt);
    static QDateTime dateTimeOf(qint64 stamp);
    static qint32 dayOf(const QDate &d) { return d.isValid() ? qint32(d.toJulianDay()) : kNullDay; }
    static QDate dateOf(qint32 day) { return day == kNullDay ? QDate() : QDate::fromJulianDay(day); }
};

// One note as a list keeps it: numbers, dates as integers, money in cents, and for the texts only
// where they are in the table (the key and the protocol in the table's character buffer, the
// repeated texts as ids into its lists of distinct texts, id 0 being the empty text). About a
// hundred and twenty bytes a note and no allocation of its own.
struct NoteRecord : NoteValues
{
    qint32 chaveAt = 0;
    qint32 protocoloAt = 0;
    qint32 razaoId = 0;
    qint32 nomeClienteId = 0;
    qint32 cpfcnpj2Id = 0;
    qint32 cpfcnpjCliente2Id = 0;
    qint32 ieId = 0;
    qint32 situacaoId = 0;
    quint16 chaveLen = 0;
    quint16 protocoloLen = 0;
};
static_assert(sizeof(NoteRecord) <= 128, "a list holds hundreds of thousands of these");
using NoteRecords = MappedArray<NoteRecord>;

// The distinct texts of one column, each once, with its upper-case form; id 0 is the empty text.
class TextList
{
public:
    TextList();
    qint32 intern(const QString &text);
    // Adds a text another list of the same reading gave the next id (NoteTable::appendBatch).
    void appendDistinct(const QString &text);
    const QString &text(qint32 id) const { return m_text[id]; }
    const QString &upper(qint32 id) const { return m_upper[id]; }
    int size() const { return int(m_text.size()); }

private:
    QVector<QString> m_text;
    QVector<QString> m_upper;
    QHash<QString, qint32> m_ids;
};

struct NoteBatch;

// The notes of one list: in the list's order when read by loadNotes, in the order they came when
// filled by batches (the list's order is then kept beside the table, see listLess).
class NoteTable
{
public:
    NoteRecords records;

    int size() const { return int(records.size()); }

    // Adds a note, keeping its texts in the table.
    void append(const NoteRow &row);
    // The note with its texts.
    NoteRow row(int i) const;

    QAnyStringView chave(const NoteRecord &r) const { return charsAt(r.chaveAt, r.chaveLen); }
    QAnyStringView protocolo(const NoteRecord &r) const { return charsAt(r.protocoloAt, r.protocoloLen); }
    // Characters 26..34 of the key (fewer, or none, for a short key).
    QAnyStringView nrNota(const NoteRecord &r) const
    {
        const int length = r.chaveLen & ~kWideText;
        return length <= 25 ? QAnyStringView() : charsAt(r.chaveAt, quint16((r.chaveLen & kWideText) | qMin(9, length - 25)), 25);
    }
    const QString &razaoSocial(const NoteRecord &r) const { return razao.text(r.razaoId); }
    const QString &nomeCliente(const NoteRecord &r) const { return nomesCliente.text(r.nomeClienteId); }
    const QString &cpfcnpj2(const NoteRecord &r) const { return cpfcnpjs2.text(r.cpfcnpj2Id); }
    const QString &cpfcnpjCliente2(const NoteRecord &r) const { return cpfcnpjsCliente2.text(r.cpfcnpjCliente2Id); }
    const QString &ie(const NoteRecord &r) const { return ies.text(r.ieId); }
    const QString &situacao(const NoteRecord &r) const { return situacoes.text(r.situacaoId); }

    // The issuer and recipient names of the notes, each once, in the order of their UTF-8 bytes
    // (the database's order for these columns); no empty name.
    QStringList issuerNames() const;
    QStringList recipientNames() const;

    // Where a text goes into the character buffers (loaders); `length` gets its length, with
    // kWideText set when it went to the wide buffer.
    qint32 appendChars(QStringView text, quint16 *length);
    qint32 appendLatin1(QByteArrayView latin1, quint16 *length);
    // Keys and protocols are digits: one byte a character. A text with a character beyond Latin-1
    // (a row no import would write, but the database may hold) is kept in UTF-16 beside them.
    static constexpr quint16 kWideText = 0x8000;
    static constexpr int kMaxText = 0x7FFF;

    // Appends a batch read for this table (every batch of one reading, in order, to a table that
    // started empty: the batch's text ids are those the table's lists get). Returns the batch's
    // room, empty, when its notes were copied (for NoteLoader::recycle).
    NoteBatch appendBatch(NoteBatch &&batch);
    // The records and characters gathered so far, with the texts added to the lists since `marks`
    // (advanced), leaving the table's lists in place (the reader's side of appendBatch).
    NoteBatch takeBatch(std::array<int, 6> &marks);
    // Takes the room of a batch already appended elsewhere (an empty table only).
    void adoptRoom(NoteBatch &&spare);
    // Room for that many notes more (a loader's batch).
    void reserve(int notes);

    TextList razao;
    TextList nomesCliente;
    TextList cpfcnpjs2;
    TextList cpfcnpjsCliente2;
    TextList ies;
    TextList situacoes;

private:
    // `length` as a record holds it (kWideText set for the wide buffer); `from` characters in.
    QAnyStringView charsAt(qint32 at, quint16 length, int from = 0) const
    {
        const int n = length & ~kWideText;
        if (length & kWideText)
            return QStringView(m_wide).mid(at + from, n);
        return QLatin1StringView(m_chars.constData() + at + from, n);
    }

    MappedArray<char> m_chars; // Latin-1
    QString m_wide;
};

// A run of notes read for a table (see streamNotes).
struct NoteBatch
{
    NoteRecords records;
    MappedArray<char> chars;          // the keys and protocols of the records, Latin-1 (their offsets count from 0)
    QString wide;                     // those with a character beyond Latin-1 (NoteTable::kWideText)
    std::array<QStringList, 6> texts; // texts first seen in this batch: issuers, recipients, CPFCNPJ2,
                                      // CPFCNPJ_CLIENTE2, IE, SITUACAO, in id order
    bool ordered = false;             // the notes list: records in its order among themselves, to be merged
    bool last = false;                // the reading's last batch
};

// The notes list's order (ORDER BY DATA_EMISSAO DESC, CPFCNPJ as the database places nulls: emission
// descending with no date last, then issuer CPF/CNPJ ascending with none first).
bool listLess(const NoteRecord &a, const NoteRecord &b);
// Sorts records by listLess; equal records keep their order.
void sortLikeNotas(NoteRecords &records);
// Puts the records in a new order in place: record `from(i)` becomes record i (`from` is a
// permutation of the records' indexes).
void placeRecords(NoteRecords &records, const std::function<qsizetype(qsizetype)> &from);

// Names of several tables (the two lists of a window) each once, in the same order as above.
QStringList mergedNames(const QStringList &a, const QStringList &b);

// How loadNotes runs a list text.
enum class ListQuery {
    // The notes list's and the conciliation lists' texts run as an equivalent cheaper query: the same
    // rows, without the per-row FORMATA_CPFCNPJ calls (the padded CPF/CNPJ texts are computed here
    // by the same rule), the recipient's name joined here from the few recipients, and the notes
    // list's order (emission descending, then issuer CPF/CNPJ, nulls as the database places them)
    // made here. Other texts run as given.
    Equivalent,
    AsGiven,
};

// Reads a note list query (the notes list's or a conciliation list's text; columns found by name)
// into a table, then marks the notes whose XML file exists under storeRoot (the store is listed
// on a second thread while the query runs). NR_NOTA is always characters 26..34 of CHAVE; the
// padded CPF/CNPJ texts are read when the query gives them and computed from the numbers when not.
Result<NoteTable> loadNotes(db::Connection &conn, const QString &sql, const QString &storeRoot, ListQuery how = ListQuery::Equivalent);

struct StreamOptions
{
    int firstRows = 200;    // the first screen
    int batchRows = 65536;  // the batches after it
    // Gives an emptied batch whose room the reading may fill again; false when there is none.
    std::function<bool(NoteBatch *)> spare;
};

// Reads a list like loadNotes, in batches handed to `deliver` as they are read (false from it stops
// the reading). First the rows of the first screen: for the notes list its first rows in the list's
// order, read through the emission index, their XML files looked up one by one; for other texts the
// first rows the query gives. Then the rest, the XML check done against the store listed beside the
// query. The batches appended in order to an empty table (the ordered ones merged by listLess) give
// the rows loadNotes gives, in the same order. The last batch has `last` set (it may be empty).
Status streamNotes(db::Connection &conn, const QString &sql, const QString &storeRoot, const StreamOptions &options,
                   const std::function<bool(NoteBatch &&)> &deliver, ListQuery how = ListQuery::Equivalent);

// The cheaper text loadNotes runs for a notes or conciliation list text; empty for any other text.
QString equivalentListSql(const QString &sql);

// An access key (44 characters; letters only in the issuer's CNPJ, characters 7..18) as three numbers.
struct PackedKey
{
    quint64 high = 0; // characters 7..18 in base 36 (digits, then A..Z)
    quint64 mid = 0;  // digits 1..6 and 19..30
    quint64 low = 0;  // digits 31..44
    friend bool operator==(const PackedKey &, const PackedKey &) = default;
};
// False unless the text is 44 digits.
bool packKey(QAnyStringView key, PackedKey *out);

// The XML files of a store: the keys of the "<key>.xml" files of each issuer folder. Only names
// of 44 digits are kept: no other file can be a note's.
class StoreListing
{
public:
    // -1 when the store has no such folder.
    int folderId(const QString &name) const { return m_folderIds.value(name, -1); }
    bool contains(int folderId, const PackedKey &key) const;
    bool contains(const QString &folder, QStringView key) const;
    int folderCount() const { return int(m_folderIds.size()); }
    qsizetype fileCount() const { return qsizetype(m_entries.size()); }

    void add(const QString &folder, const std::vector<PackedKey> &keys);

private:
    struct Entry
    {
        PackedKey key;
        qint32 folder;
    };
    static quint64 hashOf(const PackedKey &key, qint32 folder);
    qint32 find(const PackedKey &key, qint32 folder, quint32 *slot) const;

    QHash<QString, int> m_folderIds;
    IdMap m_index; // hash of key and folder -> entry
    std::vector<Entry> m_entries;
};
StoreListing listStore(const QString &storeRoot);

// Marks record.xml for every note whose file exists in the store (listed by listStore).
void markXmlFiles(NoteTable &table, const StoreListing &store);
void markXmlFiles(NoteTable &table, const QString &storeRoot);
// The same for a few notes, each file looked up on its own (no listing of the store).
void markXmlFilesOneByOne(NoteTable &table, const QString &storeRoot);

} // namespace kesta::browsing
