#include "browsing/noterow.h"

#include "common/cpfcnpj.h"
#include "common/decimal.h"
#include "common/xmlstorepath.h"
#include "database/connection.h"

#include "database/dmnota.h"

#include <QDir>
#include <QSet>

#include <array>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>

namespace kesta::browsing {

namespace {

const std::array<const char *, size_t(NoteField::Count)> kFieldNames = {
    "XML",           "NR_NOTA",         "CPFCNPJ",          "RAZAO_SOCIAL",       "CPFCNPJ_CLIENTE",
    "NOME_CLIENTE",  "DATA_EMISSAO",    "VALOR",            "DATA_ENTREGA",       "DATA_CONTABILIZACAO",
    "IE",            "DATA_RECEBIMENTO", "PROTOCOLO",       "SITUACAO",           "DOWNLOAD_XML",
    "TIPO_IMPORTACAO", "DATA_IMPORTACAO_XML", "DATA_MANIFESTACAO", "TIPO_MANIFESTACAO", "CHAVE",
    "LOTE",          "NSU",             "CPFCNPJ2",         "CPFCNPJ_CLIENTE2",
};

// The distinct texts of one column: each with its upper-case form and a small id (same text, same
// id), found by the bytes the database gave or by the number the text is computed from.
class Distinct
{
public:
    struct Entry
    {
        QString text;
        QString upper;
        qint32 id = -1;
    };

    const Entry &byBytes(QByteArrayView bytes, bool trim)
    {
        const std::string_view key(bytes.data(), size_t(bytes.size()));
        auto it = m_byBytes.find(key);
        if (it != m_byBytes.end())
            return *it->second;
        QString text = QString::fromUtf8(bytes);
        if (trim)
            text = text.trimmed();
        const Entry *e = add(std::move(text));
        m_byBytes.emplace(std::string(key), e);
        return *e;
    }

    const Entry &byNumber(qint64 number, bool null)
    {
        if (null)
            return byBytes({}, false);
        auto it = m_byNumber.constFind(number);
        if (it != m_byNumber.constEnd())
            return **it;
        const Entry *e = add(formataCpfCnpjDigits(number));
        m_byNumber.insert(number, e);
        return *e;
    }

private:
    struct Hash
    {
        using is_transparent = void;
        size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };

    const Entry *add(QString text)
    {
        auto it = m_byText.constFind(text);
        if (it != m_byText.constEnd())
            return *it;
        m_entries.push_back(Entry{text, text.isEmpty() ? text : text.toUpper(), qint32(m_byText.size())});
        const Entry *e = &m_entries.back();
        m_byText.insert(text, e);
        return e;
    }

    std::deque<Entry> m_entries; // stable addresses
    QHash<QString, const Entry *> m_byText;
    std::unordered_map<std::string, const Entry *, Hash, std::equal_to<>> m_byBytes;
    QHash<qint64, const Entry *> m_byNumber;
};

char16_t flag(const db::RowView &r, int i)
{
    if (i < 0)
        return 0;
    const QByteArrayView b = r.utf8(i);
    if (b.isEmpty())
        return 0;
    if (uchar(b.front()) < 0x80)
        return char16_t(b.front());
    return QString::fromUtf8(b).at(0).unicode();
}

// The columns the lists read from NOTA, and the recipient's name.
const QString kListColumns = QStringLiteral(
    "SELECT N.CHAVE , N.NSU , N.CPFCNPJ , N.RAZAO_SOCIAL , N.IE , N.DATA_EMISSAO , N.VALOR , N.DATA_RECEBIMENTO , N.PROTOCOLO , N.SITUACAO , "
    "N.DATA_ENTREGA , N.DATA_CONTABILIZACAO , N.TIPO_IMPORTACAO , N.DOWNLOAD_XML , N.DATA_IMPORTACAO_XML , N.DATA_MANIFESTACAO , "
    "N.TIPO_MANIFESTACAO , N.LOTE , N.CPFCNPJ_CLIENTE , C.NOME AS NOME_CLIENTE "
    "FROM NOTA N INNER JOIN EMITENTE_DESTINATARIO C ON (C.CPFCNPJ = N.CPFCNPJ_CLIENTE) ");

} // namespace

QString fieldName(NoteField f)
{
    return QLatin1String(kFieldNames[size_t(f)]);
}

bool fieldFromName(const QString &name, NoteField *out)
{
    for (size_t i = 0; i < kFieldNames.size(); ++i) {
        if (name.compare(QLatin1String(kFieldNames[i]), Qt::CaseInsensitive) == 0) {
            *out = NoteField(i);
            return true;
        }
    }
    return false;
}

qint64 NoteRow::stampOf(const QDateTime &dt)
{
    if (!dt.isValid())
        return kNullStamp;
    return dt.date().toJulianDay() * 86400 + dt.time().msecsSinceStartOfDay() / 1000;
}

QDateTime NoteRow::dateTimeOf(qint64 stamp)
{
    if (stamp == kNullStamp)
        return {};
    const qint64 day = stamp >= 0 ? stamp / 86400 : (stamp - 86399) / 86400;
    return QDateTime(QDate::fromJulianDay(day), QTime::fromMSecsSinceStartOfDay(int(stamp - day * 86400) * 1000));
}

QString formataCpfCnpjDigits(qint64 number)
{
    // The same rule as the database procedure FORMATA_CPFCNPJ (a db test holds them together).
    return cpfcnpj::padded(number);
}

QString equivalentListSql(const QString &sql)
{
    if (sql == db::sql::notasEntrada())
        return kListColumns + QStringLiteral("ORDER BY N.DATA_EMISSAO DESC, N.CPFCNPJ");
    const QString conciliacao = db::sql::conciliacao(QString());
    if (sql.startsWith(conciliacao))
        return kListColumns + QStringView(sql).mid(conciliacao.size());
    return {};
}

Result<NoteTable> loadNotes(db::Connection &conn, const QString &sql, const QString &storeRoot, ListQuery how)
{
    QString text = how == ListQuery::Equivalent ? equivalentListSql(sql) : QString();
    if (text.isEmpty())
        text = sql;

    NoteTable table;
    Distinct razao, nomeCliente, cpf2, cpfCliente2, ie, situacao;
    // Column positions, found by name on the first row.
    std::array<int, size_t(NoteField::Count)> at;
    at.fill(-1);
    bool mapped = false;
    const auto col = [&at](NoteField f) { return at[size_t(f)]; };

    const Status s = conn.forEachRow(text, {}, [&](const db::RowView &v) {
        if (!mapped) {
            for (int i = 0; i < v.count(); ++i) {
                NoteField f;
                if (fieldFromName(v.column(i).name, &f) && at[size_t(f)] < 0)
                    at[size_t(f)] = i;
            }
            mapped = true;
        }
        const auto textOf = [&v](int i) { return i < 0 ? QString() : v.text(i); };
        const auto bytesOf = [&v](int i) { return i < 0 ? QByteArrayView() : v.utf8(i); };
        const auto isNull = [&v](int i) { return i < 0 || v.isNull(i); };
        const auto day = [&v, &isNull](int i) { return isNull(i) ? NoteRow::kNullDay : qint32(v.julianDay(i)); };
        const auto stamp = [&v, &isNull](int i) {
            return isNull(i) ? NoteRow::kNullStamp : v.julianDay(i) * 86400 + v.msecsOfDay(i) / 1000;
        };

        NoteRow r;
        r.chave = textOf(col(NoteField::CHAVE));
        r.nrNota = col(NoteField::NR_NOTA) >= 0 ? textOf(col(NoteField::NR_NOTA)) : r.chave.mid(25, 9);

        const int doc = col(NoteField::CPFCNPJ);
        r.cpfcnpjNull = isNull(doc);
        r.cpfcnpj = r.cpfcnpjNull ? 0 : v.int64(doc);
        const int docCliente = col(NoteField::CPFCNPJ_CLIENTE);
        r.cpfcnpjCliente = isNull(docCliente) ? 0 : v.int64(docCliente);

        const Distinct::Entry &d2 = col(NoteField::CPFCNPJ2) >= 0 ? cpf2.byBytes(bytesOf(col(NoteField::CPFCNPJ2)), false)
                                                                   : cpf2.byNumber(r.cpfcnpj, r.cpfcnpjNull);
        r.cpfcnpj2 = d2.text;
        r.cpfcnpj2Id = d2.id;
        const Distinct::Entry &dc2 = col(NoteField::CPFCNPJ_CLIENTE2) >= 0 ? cpfCliente2.byBytes(bytesOf(col(NoteField::CPFCNPJ_CLIENTE2)), false)
                                                                            : cpfCliente2.byNumber(r.cpfcnpjCliente, isNull(docCliente));
        r.cpfcnpjCliente2 = dc2.text;
        r.cpfcnpjCliente2Id = dc2.id;

        const Distinct::Entry &rz = razao.byBytes(bytesOf(col(NoteField::RAZAO_SOCIAL)), false);
        r.razaoSocial = rz.text;
        r.razaoUpper = rz.upper;
        r.razaoId = rz.id;
        const Distinct::Entry &nc = nomeCliente.byBytes(bytesOf(col(NoteField::NOME_CLIENTE)), false);
        r.nomeCliente = nc.text;
        r.nomeClienteUpper = nc.upper;
        r.nomeClienteId = nc.id;
        r.ie = ie.byBytes(bytesOf(col(NoteField::IE)), false).text;
        r.situacao = situacao.byBytes(bytesOf(col(NoteField::SITUACAO)), true).text;
        r.protocolo = textOf(col(NoteField::PROTOCOLO));

        const int nsu = col(NoteField::NSU);
        r.nsu = isNull(nsu) ? NoteRow::kNullStamp : v.int64(nsu);

        const int valor = col(NoteField::VALOR);
        r.valorNull = isNull(valor);
        if (!r.valorNull)
            r.valorCents = v.column(valor).type == db::FieldType::Double ? qRound64(v.real(valor) * 100) : v.decimal(valor).cents();

        r.emissao = stamp(col(NoteField::DATA_EMISSAO));
        r.recebimento = stamp(col(NoteField::DATA_RECEBIMENTO));
        r.entrega = day(col(NoteField::DATA_ENTREGA));
        r.contabilizacao = day(col(NoteField::DATA_CONTABILIZACAO));
        r.importacaoXml = day(col(NoteField::DATA_IMPORTACAO_XML));
        r.manifestacao = day(col(NoteField::DATA_MANIFESTACAO));

        const int lote = col(NoteField::LOTE);
        r.loteNull = isNull(lote);
        r.lote = r.loteNull ? 0 : qint32(v.int64(lote));
        const int tm = col(NoteField::TIPO_MANIFESTACAO);
        r.tipoManifestacao = isNull(tm) ? qint16(-1) : qint16(v.int64(tm));
        r.tipoImportacao = flag(v, col(NoteField::TIPO_IMPORTACAO));
        r.downloadXml = flag(v, col(NoteField::DOWNLOAD_XML));
        table.rows.append(std::move(r));
        return true;
    });
    if (!s)
        return s.error();
    markXmlFiles(table, storeRoot);
    return table;
}

void markXmlFiles(NoteTable &table, const QString &storeRoot)
{
    // One listing per issuer folder: folder name -> the keys of the "<key>.xml" files in it.
    QHash<QString, QSet<QString>> listings;
    // Per issuer (name id, or the name for rows without ids, and CPF/CNPJ): its folder's listing.
    // The sets are implicitly shared copies of the listings.
    QHash<QPair<qint32, qint64>, QSet<QString>> byId;
    QHash<QPair<QString, qint64>, QSet<QString>> byName;
    const auto listingOf = [&](const NoteRow &r) {
        const QString folder = xmlstore::issuerFolderName(r.razaoSocial, r.cpfcnpjNull ? QString() : QString::number(r.cpfcnpj));
        auto it = listings.find(folder);
        if (it == listings.end()) {
            QSet<QString> keys;
            const QStringList names = QDir(storeRoot + QLatin1Char('/') + folder).entryList({QStringLiteral("*.xml")}, QDir::Files);
            for (const QString &name : names) {
                if (name.endsWith(QLatin1String(".xml")))
                    keys.insert(name.chopped(4));
            }
            it = listings.insert(folder, keys);
        }
        return it.value();
    };
    for (NoteRow &r : table.rows) {
        r.xml = false;
        if (!xmlstore::isAccessKey(r.chave))
            continue;
        const qint64 doc = r.cpfcnpjNull ? -1 : r.cpfcnpj;
        // Pointers into the hashes are used before the next insertion only.
        const QSet<QString> *files = nullptr;
        if (r.razaoId >= 0) {
            const QPair<qint32, qint64> key(r.razaoId, doc);
            auto it = byId.constFind(key);
            files = it != byId.constEnd() ? &it.value() : &byId.insert(key, listingOf(r)).value();
        } else {
            const QPair<QString, qint64> key(r.razaoSocial, doc);
            auto it = byName.constFind(key);
            files = it != byName.constEnd() ? &it.value() : &byName.insert(key, listingOf(r)).value();
        }
        r.xml = files->contains(r.chave);
    }
}

} // namespace kesta::browsing
