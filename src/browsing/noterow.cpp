#include "browsing/noterow.h"

#include "common/cpfcnpj.h"
#include "common/decimal.h"
#include "common/xmlstorepath.h"
#include "database/connection.h"

#include <QDir>
#include <QSet>

#include <array>

namespace kesta::browsing {

namespace {

const std::array<const char *, size_t(NoteField::Count)> kFieldNames = {
    "XML",           "NR_NOTA",         "CPFCNPJ",          "RAZAO_SOCIAL",       "CPFCNPJ_CLIENTE",
    "NOME_CLIENTE",  "DATA_EMISSAO",    "VALOR",            "DATA_ENTREGA",       "DATA_CONTABILIZACAO",
    "IE",            "DATA_RECEBIMENTO", "PROTOCOLO",       "SITUACAO",           "DOWNLOAD_XML",
    "TIPO_IMPORTACAO", "DATA_IMPORTACAO_XML", "DATA_MANIFESTACAO", "TIPO_MANIFESTACAO", "CHAVE",
    "LOTE",          "NSU",             "CPFCNPJ2",         "CPFCNPJ_CLIENTE2",
};

// Keeps one copy of each repeated text.
class Interner
{
public:
    QString operator()(const QString &s)
    {
        if (s.isEmpty())
            return s;
        auto it = m_set.constFind(s);
        if (it != m_set.constEnd())
            return *it;
        m_set.insert(s);
        return s;
    }

private:
    QSet<QString> m_set;
};

// Numbers each distinct text of one column.
class Ids
{
public:
    qint32 operator()(const QString &s)
    {
        auto it = m_ids.constFind(s);
        if (it != m_ids.constEnd())
            return *it;
        const qint32 id = qint32(m_ids.size());
        m_ids.insert(s, id);
        return id;
    }

private:
    QHash<QString, qint32> m_ids;
};

QString text(const QVariant &v)
{
    return v.isNull() ? QString() : v.toString();
}

char16_t flag(const QVariant &v)
{
    if (v.isNull())
        return 0;
    const QString s = v.toString();
    return s.isEmpty() ? char16_t(0) : s.at(0).unicode();
}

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

Result<NoteTable> loadNotes(db::Connection &conn, const QString &sql, const QString &storeRoot)
{
    NoteTable table;
    Interner intern;
    QHash<QString, QString> upper; // name -> upper case, shared
    const auto upperOf = [&upper](const QString &s) {
        if (s.isEmpty())
            return s;
        auto it = upper.constFind(s);
        if (it != upper.constEnd())
            return *it;
        const QString u = s.toUpper();
        upper.insert(s, u);
        return u;
    };

    Ids razaoIds, nomeIds, cpfIds, cpfClienteIds;
    QVector<db::Column> columns;
    // Column positions, found by name on the first row.
    std::array<int, size_t(NoteField::Count)> at;
    at.fill(-1);
    bool mapped = false;

    const Status s = conn.forEach(
        sql, {},
        [&](const db::Values &v) {
            if (!mapped) {
                for (int i = 0; i < columns.size(); ++i) {
                    NoteField f;
                    if (fieldFromName(columns[i].name, &f) && at[size_t(f)] < 0)
                        at[size_t(f)] = i;
                }
                mapped = true;
            }
            const auto get = [&](NoteField f) -> QVariant {
                const int i = at[size_t(f)];
                return i < 0 ? QVariant() : v[i];
            };
            NoteRow r;
            r.chave = text(get(NoteField::CHAVE));
            r.nrNota = text(get(NoteField::NR_NOTA));
            r.cpfcnpj2 = intern(text(get(NoteField::CPFCNPJ2)));
            r.cpfcnpjCliente2 = intern(text(get(NoteField::CPFCNPJ_CLIENTE2)));
            r.razaoSocial = intern(text(get(NoteField::RAZAO_SOCIAL)));
            r.razaoUpper = upperOf(r.razaoSocial);
            r.nomeCliente = intern(text(get(NoteField::NOME_CLIENTE)));
            r.nomeClienteUpper = upperOf(r.nomeCliente);
            r.ie = intern(text(get(NoteField::IE)));
            r.protocolo = text(get(NoteField::PROTOCOLO));
            r.situacao = intern(text(get(NoteField::SITUACAO)).trimmed());
            r.razaoId = razaoIds(r.razaoSocial);
            r.nomeClienteId = nomeIds(r.nomeCliente);
            r.cpfcnpj2Id = cpfIds(r.cpfcnpj2);
            r.cpfcnpjCliente2Id = cpfClienteIds(r.cpfcnpjCliente2);

            const QVariant doc = get(NoteField::CPFCNPJ);
            r.cpfcnpjNull = doc.isNull();
            r.cpfcnpj = doc.isNull() ? 0 : doc.toLongLong();
            r.cpfcnpjCliente = get(NoteField::CPFCNPJ_CLIENTE).toLongLong();
            const QVariant nsu = get(NoteField::NSU);
            r.nsu = nsu.isNull() ? NoteRow::kNullStamp : nsu.toLongLong();

            const QVariant valor = get(NoteField::VALOR);
            r.valorNull = valor.isNull();
            if (!valor.isNull())
                r.valorCents = valor.metaType().id() == qMetaTypeId<Decimal>() ? valor.value<Decimal>().cents() : qRound64(valor.toDouble() * 100);

            r.emissao = NoteRow::stampOf(get(NoteField::DATA_EMISSAO).toDateTime());
            r.recebimento = NoteRow::stampOf(get(NoteField::DATA_RECEBIMENTO).toDateTime());
            r.entrega = NoteRow::dayOf(get(NoteField::DATA_ENTREGA).toDate());
            r.contabilizacao = NoteRow::dayOf(get(NoteField::DATA_CONTABILIZACAO).toDate());
            r.importacaoXml = NoteRow::dayOf(get(NoteField::DATA_IMPORTACAO_XML).toDate());
            r.manifestacao = NoteRow::dayOf(get(NoteField::DATA_MANIFESTACAO).toDate());

            const QVariant lote = get(NoteField::LOTE);
            r.loteNull = lote.isNull();
            r.lote = lote.isNull() ? 0 : lote.toInt();
            const QVariant tm = get(NoteField::TIPO_MANIFESTACAO);
            r.tipoManifestacao = tm.isNull() ? qint16(-1) : qint16(tm.toInt());
            r.tipoImportacao = flag(get(NoteField::TIPO_IMPORTACAO));
            r.downloadXml = flag(get(NoteField::DOWNLOAD_XML));
            table.rows.append(std::move(r));
            return true;
        },
        &columns);
    if (!s)
        return s.error();
    markXmlFiles(table, storeRoot);
    return table;
}

void markXmlFiles(NoteTable &table, const QString &storeRoot)
{
    // One listing per issuer folder: (name, CPF/CNPJ text) -> the XML file names in it.
    QHash<QString, QSet<QString>> listings;
    QHash<QPair<QString, qint64>, QSet<QString>> byIssuer; // implicitly shared copies of the listings
    for (NoteRow &r : table.rows) {
        r.xml = false;
        if (!xmlstore::isAccessKey(r.chave))
            continue;
        const QPair<QString, qint64> key(r.razaoSocial, r.cpfcnpjNull ? -1 : r.cpfcnpj);
        auto found = byIssuer.constFind(key);
        if (found == byIssuer.constEnd()) {
            const QString folder = xmlstore::issuerFolderName(r.razaoSocial, r.cpfcnpjNull ? QString() : QString::number(r.cpfcnpj));
            auto it = listings.constFind(folder);
            if (it == listings.constEnd()) {
                const QStringList names = QDir(storeRoot + QLatin1Char('/') + folder).entryList({QStringLiteral("*.xml")}, QDir::Files);
                it = listings.insert(folder, QSet<QString>(names.begin(), names.end()));
            }
            found = byIssuer.insert(key, it.value());
        }
        const QSet<QString> *files = &found.value();
        r.xml = files->contains(r.chave + QStringLiteral(".xml"));
    }
}

} // namespace kesta::browsing
