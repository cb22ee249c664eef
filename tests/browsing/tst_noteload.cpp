#include "browsing/deadline.h"
#include "browsing/noteloader.h"
#include "browsing/noterow.h"
#include "browsing/notefilter.h"
#include "common/paths.h"
#include "database/dmnota.h"

#include "notedata.h"
#include "support/clirun.h"
#include "support/dbfixture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTest>

#include <algorithm>
#include <numeric>

using namespace kesta;
using namespace kesta::browsing;

class TestNoteLoad : public QObject
{
    Q_OBJECT
private slots:
    void loadsTheListWithItsComputedColumns();
    void conciliationListsSplitOnTheModeDate();
    void equivalentQueryGivesTheOfficialRows();
    void storeCheckFollowsLinksAndWantsFiles();
    void deadlinesAndTheirFilter();
    void batchesGiveTheWholeReading();
    void storeListingFindsKeysByFolder();
    void manyBlocksReadBesideTheFetching();
};

namespace {

// Every value of a row, as text, for comparisons that show what differs.
QString describe(const NoteRow &r)
{
    const auto n = [](qint64 x) { return QString::number(x); };
    return QStringList{r.chave, r.nrNota, r.cpfcnpj2, r.cpfcnpjCliente2, r.razaoSocial, r.nomeCliente, r.ie, r.protocolo, r.situacao,
                       n(r.cpfcnpj.code()), n(r.cpfcnpjCliente.code()), n(r.nsu), n(r.valorCents), n(r.emissao), n(r.recebimento), n(r.entrega),
                       n(r.contabilizacao), n(r.importacaoXml), n(r.manifestacao), n(r.lote), n(r.tipoManifestacao), n(r.tipoImportacao),
                       n(r.downloadXml), n(r.cpfcnpjNull), n(r.valorNull), n(r.loteNull), n(r.xml)}
        .join(QLatin1Char('|'));
}

QVector<NoteRow> rowsOf(const NoteTable &t)
{
    QVector<NoteRow> out;
    for (int i = 0; i < t.size(); ++i)
        out.append(t.row(i));
    return out;
}

QStringList firstColumn(db::Connection &c, const QString &sql)
{
    QStringList out;
    auto rows = c.query(sql);
    for (int i = 0; rows.ok() && i < rows->size(); ++i) {
        if (!rows->rows[i].first().isNull())
            out << rows->rows[i].first().toString();
    }
    return out;
}

} // namespace

void TestNoteLoad::loadsTheListWithItsComputedColumns()
{
    test::DbFixture fx;
    KESTA_REQUIRE_DB(fx);
    auto &c = fx.conn();
    QVERIFY(test::DbFixture::addRecipient(c, 12345678000195LL, QStringLiteral("EMPRESA TESTE LTDA")).ok());
    const QString kOld = test::noteKey(11222333000181LL, 1);
    const QString kNew = test::noteKey(1234567890LL, 2);
    const QString kZero = test::noteKey(0, 3);
    const QString kOrphan = test::noteKey(11222333000181LL, 4);
    QVERIFY(test::insertNote(c, 12345678000195LL, kOld,
                             {{QStringLiteral("VALOR"), QVariant::fromValue(Decimal::fromCents(9999999999999999LL))},
                              {QStringLiteral("DATA_ENTREGA"), QDate(2023, 3, 15)},
                              {QStringLiteral("TIPO_MANIFESTACAO"), 2},
                              {QStringLiteral("DOWNLOAD_XML"), QStringLiteral("M")},
                              {QStringLiteral("LOTE"), 7}})
                .ok());
    // A CPF issuer (stored without its leading zero) with an apostrophe in the name.
    QVERIFY(test::insertNote(c, 12345678000195LL, kNew,
                             {{QStringLiteral("CPFCNPJ"), QVariant::fromValue(qlonglong(1234567890LL))},
                              {QStringLiteral("RAZAO_SOCIAL"), QStringLiteral("JOÃO D'ÁVILA")},
                              {QStringLiteral("DATA_EMISSAO"), QDateTime(QDate(2023, 5, 1), QTime(23, 59, 59))},
                              {QStringLiteral("VALOR"), QVariant()}})
                .ok());
    QVERIFY(test::insertNote(c, 12345678000195LL, kZero, {{QStringLiteral("CPFCNPJ"), QVariant::fromValue(qlonglong(0))}}).ok());
    // A note whose recipient is not registered is not in the list (inner join).
    QVERIFY(test::insertNote(c, 99999999000191LL, kOrphan).ok());

    const QString store = paths::notesDir();
    QVERIFY(test::writeStoreXml(store, QStringLiteral("ALFA COMERCIO LTDA"), 11222333000181LL, kOld));

    auto loaded = loadNotes(c, db::sql::notasEntrada(), store);
    QVERIFY2(loaded.ok(), qPrintable(loaded.ok() ? QString() : loaded.error().fullText()));
    const NoteTable &t = loaded.value();
    const QVector<NoteRow> rows = rowsOf(t);
    QCOMPARE(t.size(), 3);
    // Newest emission first.
    QCOMPARE(rows[0].chave, kNew);
    const NoteRow &cpf = rows[0];
    QCOMPARE(cpf.cpfcnpj2, QStringLiteral("01234567890"));
    QCOMPARE(cpf.cpfcnpjCliente2, QStringLiteral("12345678000195"));
    QCOMPARE(cpf.nomeCliente, QStringLiteral("EMPRESA TESTE LTDA"));
    QCOMPARE(cpf.razaoSocial, QStringLiteral("JOÃO D'ÁVILA"));
    QCOMPARE(t.razao.upper(t.records[0].razaoId), QStringLiteral("JOÃO D'ÁVILA"));
    QCOMPARE(NoteRow::dateTimeOf(cpf.emissao), QDateTime(QDate(2023, 5, 1), QTime(23, 59, 59)));
    QVERIFY(cpf.valorNull);
    QCOMPARE(cpf.nrNota, QStringLiteral("000000002"));
    QVERIFY(!cpf.xml);
    QCOMPARE(cpf.tipoManifestacao, qint16(-1));

    const auto old = std::find_if(rows.begin(), rows.end(), [&](const NoteRow &r) { return r.chave == kOld; });
    QVERIFY(old != rows.end());
    QCOMPARE(old->valorCents, 9999999999999999LL);
    QVERIFY(old->xml);
    QCOMPARE(NoteRow::dateOf(old->entrega), QDate(2023, 3, 15));
    QCOMPARE(old->tipoManifestacao, qint16(2));
    QCOMPARE(old->downloadXml, u'M');
    QCOMPARE(old->tipoImportacao, u'S');
    QCOMPARE(old->situacao, QStringLiteral("1"));
    QCOMPARE(old->lote, 7);

    // The zero issuer is loaded but no filter lets it through.
    NoteFilter f;
    int passing = 0;
    for (const NoteRecord &r : t.records)
        passing += f.match(t, r) ? 1 : 0;
    QCOMPARE(passing, 2);

    // Deleting the XML file unmarks the note on the next load.
    QVERIFY(QFile::remove(xmlstore::filePathIn(store, QStringLiteral("ALFA COMERCIO LTDA"), QStringLiteral("11222333000181"), kOld)));
    auto again = loadNotes(c, db::sql::notasEntrada(), store);
    QVERIFY(again.ok());
    for (const NoteRecord &r : again->records)
        QVERIFY(!r.xml);
}

void TestNoteLoad::conciliationListsSplitOnTheModeDate()
{
    test::DbFixture fx;
    KESTA_REQUIRE_DB(fx);
    auto &c = fx.conn();
    QVERIFY(test::DbFixture::addRecipient(c, 12345678000195LL, QStringLiteral("EMPRESA TESTE LTDA")).ok());
    QVERIFY(test::insertNote(c, 12345678000195LL, test::noteKey(11222333000181LL, 1), {{QStringLiteral("DATA_ENTREGA"), QDate(2023, 3, 15)}}).ok());
    QVERIFY(test::insertNote(c, 12345678000195LL, test::noteKey(11222333000181LL, 2), {{QStringLiteral("DATA_CONTABILIZACAO"), QDate(2023, 3, 16)}}).ok());
    const auto count = [&](const char *where) {
        auto r = loadNotes(c, db::sql::conciliacao(QLatin1String(where)), QString());
        return r.ok() ? r->size() : -1;
    };
    QCOMPARE(count("WHERE N.DATA_ENTREGA IS NULL"), 1);
    QCOMPARE(count("WHERE N.DATA_ENTREGA IS NOT NULL"), 1);
    QCOMPARE(count("WHERE N.DATA_CONTABILIZACAO IS NULL"), 1);
    auto conc = loadNotes(c, db::sql::conciliacao(QStringLiteral("WHERE N.DATA_CONTABILIZACAO IS NOT NULL")), QString());
    QVERIFY(conc.ok());
    QCOMPARE(conc->row(0).nomeCliente, QStringLiteral("EMPRESA TESTE LTDA"));
    QCOMPARE(NoteRow::dateOf(conc->row(0).contabilizacao), QDate(2023, 3, 16));
}

// The notes list and the conciliation lists read through a cheaper query with the padded CPF/CNPJ
// texts and the invoice number computed here: the rows must be those of the lists' own texts.
void TestNoteLoad::equivalentQueryGivesTheOfficialRows()
{
    test::DbFixture fx;
    KESTA_REQUIRE_DB(fx);
    auto &c = fx.conn();
    QVERIFY(test::DbFixture::addRecipient(c, 12345678000195LL, QStringLiteral("EMPRESA TESTE LTDA")).ok());
    QVERIFY(test::DbFixture::addRecipient(c, 11144477735LL, QStringLiteral("JOSÉ DA SILVA")).ok());
    struct Issuer
    {
        QVariant cpfcnpj;
        const char *name;
    };
    const QVector<Issuer> issuers = {
        {qlonglong(11222333000181LL), "ALFA COMERCIO LTDA"},
        {qlonglong(1234567890LL), "JOÃO D'ÁVILA"},        // a CPF with a leading zero
        {qlonglong(12345000165LL), "SANTA RITA ALIMENTOS"}, // a CNPJ with three leading zeros
        {qlonglong(0), "SEM DOCUMENTO"},
        {QVariant(), "NULO"},
        {qlonglong(191LL), "AMBOS VALIDOS"},
        {qlonglong(123456789012345LL), "QUINZE DIGITOS"},
    };
    int number = 0;
    for (int i = 0; i < issuers.size(); ++i) {
        for (qint64 cliente : {12345678000195LL, 11144477735LL}) {
            ++number;
            const QVariant doc = issuers[i].cpfcnpj;
            QVariantMap cols{{QStringLiteral("CPFCNPJ"), doc},
                             {QStringLiteral("RAZAO_SOCIAL"), QString::fromUtf8(issuers[i].name)},
                             {QStringLiteral("DATA_EMISSAO"), QDateTime(QDate(2023, 1 + i, 10), QTime(8, number))},
                             {QStringLiteral("NSU"), qlonglong(number)},
                             {QStringLiteral("SITUACAO"), number % 2 ? QStringLiteral("1") : QStringLiteral("3")}};
            if (number % 3 == 0) {
                cols.insert(QStringLiteral("DATA_ENTREGA"), QDate(2023, 6, number));
                cols.insert(QStringLiteral("VALOR"), QVariant());
                cols.insert(QStringLiteral("DATA_EMISSAO"), QVariant());
            }
            if (number % 4 == 0) {
                cols.insert(QStringLiteral("DATA_CONTABILIZACAO"), QDate(2023, 7, number));
                cols.insert(QStringLiteral("TIPO_MANIFESTACAO"), 1 + number % 4);
                cols.insert(QStringLiteral("LOTE"), number);
                cols.insert(QStringLiteral("DOWNLOAD_XML"), QStringLiteral("M"));
            }
            QVERIFY(test::insertNote(c, cliente, test::noteKey(doc.toLongLong(), number), cols).ok());
        }
    }
    // Two notes of one issuer at the same instant (a tie in the order), and a key too short for a number.
    const QDateTime tie(QDate(2023, 9, 1), QTime(12, 0));
    QVERIFY(test::insertNote(c, 12345678000195LL, test::noteKey(11222333000181LL, 901), {{QStringLiteral("DATA_EMISSAO"), tie}}).ok());
    QVERIFY(test::insertNote(c, 11144477735LL, test::noteKey(11222333000181LL, 902), {{QStringLiteral("DATA_EMISSAO"), tie}}).ok());
    QVERIFY(test::insertNote(c, 12345678000195LL, QStringLiteral("123"), {{QStringLiteral("DATA_EMISSAO"), tie.addDays(1)}}).ok());

    const QString store = paths::notesDir();
    QVERIFY(test::writeStoreXml(store, QStringLiteral("SANTA RITA ALIMENTOS"), 12345000165LL, test::noteKey(12345000165LL, 5)));

    QStringList texts = {db::sql::notasEntrada()};
    for (const char *where : {"WHERE N.DATA_ENTREGA IS NULL", "WHERE N.DATA_ENTREGA IS NOT NULL", "WHERE N.DATA_CONTABILIZACAO IS NULL",
                              "WHERE N.DATA_CONTABILIZACAO IS NOT NULL"})
        texts << db::sql::conciliacao(QLatin1String(where));
    for (const QString &sql : std::as_const(texts)) {
        QVERIFY(!equivalentListSql(sql).isEmpty());
        QVERIFY(!equivalentListSql(sql).contains(QLatin1String("FORMATA_CPFCNPJ")));
        auto official = loadNotes(c, sql, store, ListQuery::AsGiven);
        auto fast = loadNotes(c, sql, store);
        QVERIFY2(official.ok(), qPrintable(official.ok() ? QString() : official.error().fullText()));
        QVERIFY2(fast.ok(), qPrintable(fast.ok() ? QString() : fast.error().fullText()));
        QVERIFY(official->size() > 0);
        QCOMPARE(fast->size(), official->size());
        // The same notes; the notes list in the same order of its ORDER BY (notes equal in it, like
        // the tie above, may come either way), the conciliation lists in any order (they have none).
        QStringList a, b;
        QVector<QPair<qint64, qint64>> orderA, orderB;
        for (int i = 0; i < official->size(); ++i) {
            const NoteRow x = fast->row(i), y = official->row(i);
            a << describe(x);
            b << describe(y);
            orderA.append({x.emissao, x.cpfcnpjNull ? -1 : x.cpfcnpj.code()});
            orderB.append({y.emissao, y.cpfcnpjNull ? -1 : y.cpfcnpj.code()});
        }
        if (sql == db::sql::notasEntrada())
            QCOMPARE(orderA, orderB);
        a.sort();
        b.sort();
        QCOMPARE(a, b);
    }

    // The names the filter boxes offer are those the names datasets read.
    const QStringList issuerNames = firstColumn(c, fx.dm().cdsNomesEmitentes.sql());
    QStringList recipients = firstColumn(c, fx.dm().cdsNomesCliente.sql());
    recipients.sort();
    auto listed = loadNotes(c, db::sql::notasEntrada(), store);
    QVERIFY(listed.ok());
    QCOMPARE(listed->issuerNames(), issuerNames);
    QCOMPARE(listed->recipientNames(), recipients);
    QVERIFY(issuerNames.contains(QStringLiteral("JOÃO D'ÁVILA")));
    QCOMPARE(recipients.size(), 2);

    // What the procedure gave for the corner cases.
    auto list = loadNotes(c, db::sql::notasEntrada(), store);
    QVERIFY(list.ok());
    QHash<QString, QString> padded;
    int withXml = 0;
    for (const NoteRow &r : rowsOf(list.value())) {
        padded.insert(r.razaoSocial, r.cpfcnpj2);
        withXml += r.xml ? 1 : 0;
        if (r.chave == QLatin1String("123"))
            QCOMPARE(r.nrNota, QString());
    }
    QCOMPARE(padded.value(QStringLiteral("SANTA RITA ALIMENTOS")), QStringLiteral("00012345000165"));
    QCOMPARE(padded.value(QStringLiteral("JOÃO D'ÁVILA")), QStringLiteral("01234567890"));
    QCOMPARE(padded.value(QStringLiteral("SEM DOCUMENTO")), QStringLiteral("00000000000"));
    QCOMPARE(padded.value(QStringLiteral("NULO")), QString());
    QCOMPARE(padded.value(QStringLiteral("QUINZE DIGITOS")), QStringLiteral("123456789012345"));
    QCOMPARE(withXml, 1);

    // Any other text runs as given.
    QVERIFY(equivalentListSql(QStringLiteral("SELECT N.* FROM NOTA N")).isEmpty());
    auto other = loadNotes(c, QStringLiteral("SELECT N.CHAVE, N.CPFCNPJ FROM NOTA N WHERE N.CPFCNPJ = ?"), store);
    QVERIFY(!other.ok()); // a parameter the loader does not give: the text really ran
}

// The XML check lists the store itself: an issuer folder or a note file that is a link counts as
// what it points to; a folder named like a note file is not the note's XML.
void TestNoteLoad::storeCheckFollowsLinksAndWantsFiles()
{
    test::DbFixture fx;
    KESTA_REQUIRE_DB(fx);
    auto &c = fx.conn();
    QVERIFY(test::DbFixture::addRecipient(c, 12345678000195LL, QStringLiteral("EMPRESA TESTE LTDA")).ok());
    struct Note
    {
        qint64 issuer;
        const char *name;
        QString key;
    };
    const QVector<Note> notes = {{11222333000181LL, "LINKED FOLDER", test::noteKey(11222333000181LL, 1)},
                                 {22333444000155LL, "LINKED FILE", test::noteKey(22333444000155LL, 2)},
                                 {33444555000106LL, "FOLDER NOT FILE", test::noteKey(33444555000106LL, 3)},
                                 {44555666000112LL, "PLAIN", test::noteKey(44555666000112LL, 4)}};
    for (const Note &n : notes)
        QVERIFY(test::insertNote(c, 12345678000195LL, n.key,
                                 {{QStringLiteral("CPFCNPJ"), n.issuer}, {QStringLiteral("RAZAO_SOCIAL"), QString::fromLatin1(n.name)}})
                    .ok());

    const QString store = paths::notesDir();
    const QString elsewhere = QDir::cleanPath(store + QStringLiteral("/../elsewhere"));
    const auto pathOf = [&](const Note &n, const QString &root) {
        return xmlstore::filePathIn(root, QString::fromLatin1(n.name), QString::number(n.issuer), n.key);
    };
    // 1: the issuer folder is a link to a folder outside the store.
    QVERIFY(test::writeStoreXml(elsewhere, QString::fromLatin1(notes[0].name), notes[0].issuer, notes[0].key));
    QDir().mkpath(store);
    QVERIFY(QFile::link(QFileInfo(pathOf(notes[0], elsewhere)).absolutePath(), QFileInfo(pathOf(notes[0], store)).absolutePath()));
    // 2: the note file is a link.
    QVERIFY(test::writeStoreXml(elsewhere, QString::fromLatin1(notes[1].name), notes[1].issuer, notes[1].key));
    QDir().mkpath(QFileInfo(pathOf(notes[1], store)).absolutePath());
    QVERIFY(QFile::link(pathOf(notes[1], elsewhere), pathOf(notes[1], store)));
    // 3: a folder named "<key>.xml".
    QVERIFY(QDir().mkpath(pathOf(notes[2], store)));
    // 4: a plain file.
    QVERIFY(test::writeStoreXml(store, QString::fromLatin1(notes[3].name), notes[3].issuer, notes[3].key));

    auto loaded = loadNotes(c, db::sql::notasEntrada(), store);
    QVERIFY(loaded.ok());
    QHash<QString, bool> xml;
    for (const NoteRow &r : rowsOf(loaded.value()))
        xml.insert(r.razaoSocial, r.xml);
    QCOMPARE(xml.size(), 4);
    QVERIFY(xml.value(QStringLiteral("LINKED FOLDER")));
    QVERIFY(xml.value(QStringLiteral("LINKED FILE")));
    QVERIFY(!xml.value(QStringLiteral("FOLDER NOT FILE")));
    QVERIFY(xml.value(QStringLiteral("PLAIN")));
}

// Manifestation deadlines over notes with known authorisation days (the command line reads the real
// clock: the days are counted back from today): Ciência within 10 days, a conclusive event within 180,
// nothing for a cancelled note, a concluded one or one past 180 days; the import's rows count from
// their emission.
void TestNoteLoad::deadlinesAndTheirFilter()
{
    test::DbFixture fx;
    KESTA_REQUIRE_DB(fx);
    auto &c = fx.conn();
    const qint64 dest = 12345678000195LL;
    QVERIFY(test::DbFixture::addRecipient(c, dest, QStringLiteral("EMPRESA TESTE LTDA")).ok());
    const QDate today = QDate::currentDate();
    struct Case
    {
        int age;
        QVariant kind;
        const char *situacao;
        char16_t importacao;
        int daysLeft; // -1: nothing due
    };
    const Case cases[] = {
        {0, QVariant(), "1", u'S', 10},    {5, QVariant(), "1", u'S', 5},   {11, QVariant(), "1", u'S', 169}, {172, 1, "1", u'S', 8},
        {175, QVariant(), "1", u'S', 5},   {181, QVariant(), "1", u'S', -1}, {3, QVariant(), "3", u'S', -1},  {2, 2, "1", u'S', -1},
        {9, QVariant(), "1", u'X', 1},     {1, 1, "1", u'S', 179},          {10, 0, "1", u'S', 0},
    };
    QStringList dueIn10;
    int n = 0;
    for (const Case &k : cases) {
        const QString key = test::noteKey(11222333000181LL, ++n);
        const QDateTime authorised(today.addDays(-k.age), QTime(12, 0));
        // An imported row's DATA_RECEBIMENTO is its arrival, not the authorisation: far from it here.
        QVERIFY(test::insertNote(c, dest, key,
                                 {{QStringLiteral("DATA_RECEBIMENTO"), k.importacao == u'X' ? authorised.addDays(-100) : authorised},
                                  {QStringLiteral("DATA_EMISSAO"), authorised.addSecs(-600)},
                                  {QStringLiteral("TIPO_MANIFESTACAO"), k.kind},
                                  {QStringLiteral("SITUACAO"), QString::fromLatin1(k.situacao)},
                                  {QStringLiteral("TIPO_IMPORTACAO"), QString(QChar(k.importacao))}})
                    .ok());
        if (k.daysLeft >= 0 && k.daysLeft <= 10)
            dueIn10 << key;
    }
    auto loaded = loadNotes(c, db::sql::notasEntrada(), paths::notesDir());
    QVERIFY(loaded);
    QCOMPARE(loaded->size(), int(std::size(cases)));
    for (int i = 0; i < loaded->size(); ++i) {
        const NoteRow r = loaded->row(i);
        const int index = r.nrNota.toInt() - 1;
        const Deadline d = nextDeadline(r, r.situacao, today);
        QVERIFY2(index >= 0 && index < int(std::size(cases)), qPrintable(r.nrNota));
        QCOMPARE(d.due ? d.daysLeft : -1, cases[index].daysLeft);
        if (d.due)
            QCOMPARE(d.conclusive, cases[index].age > 10 || cases[index].kind.toInt() == 1);
    }

    NoteFilter filter(NoteFilter::Layout::Notas);
    filter.setPrazo(10, today);
    QVector<int> order(loaded->size());
    std::iota(order.begin(), order.end(), 0);
    const QVector<int> rows = filterRows(*loaded, order, filter, nullptr);
    QStringList listed;
    for (int i : rows)
        listed << loaded->row(i).chave;
    listed.sort();
    dueIn10.sort();
    QCOMPARE(listed, dueIn10);

    fx.closeDataModule();
    const test::CliRun r = test::runCli({QStringLiteral("notas"), QStringLiteral("--prazo"), QStringLiteral("10")});
    QVERIFY2(r.code == 0, qPrintable(r.err));
    QStringList cliKeys;
    for (const QString &line : r.out.split(QLatin1Char('\n'))) {
        for (const QString &word : line.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
            if (word.size() == 44 && word.startsWith(QLatin1String("3523")))
                cliKeys << word;
        }
    }
    cliKeys.sort();
    QCOMPARE(cliKeys, dueIn10);
    QVERIFY2(r.out.contains(QStringLiteral("Prazo: 8 dia(s), manifestação conclusiva até ") + today.addDays(8).toString(QStringLiteral("dd/MM/yyyy"))),
             qPrintable(r.out));
    QVERIFY2(r.out.contains(QStringLiteral("Prazo: 10 dia(s), Ciência da Emissão")), qPrintable(r.out));
    QCOMPARE(test::runCli({QStringLiteral("notas"), QStringLiteral("--prazo"), QStringLiteral("x")}).code, 2);
}


void TestNoteLoad::batchesGiveTheWholeReading()
{
    test::DbFixture fx;
    KESTA_REQUIRE_DB(fx);
    auto &c = fx.conn();
    QVERIFY(test::DbFixture::addRecipient(c, 12345678000195LL, QStringLiteral("EMPRESA TESTE LTDA")).ok());
    QVERIFY(test::DbFixture::addRecipient(c, 11144477735LL, QStringLiteral("JOSÉ DA SILVA")).ok());
    const QString store = paths::notesDir();
    // Few instants, so that notes tie in the list's order on both sides of a first screen (the three
    // newest notes apart, so that the first screen is not empty); some
    // notes without a date, one without an issuer document, one for a recipient not registered;
    // the XML of some notes in the store.
    const qint64 issuers[] = {11222333000181LL, 1234567890LL, 12345000165LL};
    for (int n = 1; n <= 31; ++n) {
        const qint64 issuer = issuers[n % 3];
        const QString razao = QStringLiteral("EMITENTE %1").arg(n % 3);
        const QString key = test::noteKey(issuer, n);
        QVariantMap cols{{QStringLiteral("CPFCNPJ"), qlonglong(issuer)},
                         {QStringLiteral("RAZAO_SOCIAL"), razao},
                         {QStringLiteral("DATA_EMISSAO"), n % 7 == 0 ? QVariant()
                                                          : n >= 29    ? QVariant(QDateTime(QDate(2023, 7, 1), QTime(n - 20, 0)))
                                                                       : QVariant(QDateTime(QDate(2023, 5, 1 + n % 4), QTime(9, 0)))},
                         {QStringLiteral("DATA_ENTREGA"), n % 2 ? QVariant() : QVariant(QDate(2023, 6, 1))},
                         {QStringLiteral("NSU"), qlonglong(n)}};
        if (n == 5)
            cols.insert(QStringLiteral("CPFCNPJ"), QVariant());
        // Protocols beyond ASCII: one Latin-1, one wider (kept apart from the one-byte texts).
        if (n == 6 || n == 10 || n == 30)
            cols.insert(QStringLiteral("PROTOCOLO"), n == 10 ? QStringLiteral("13523000000É") : QStringLiteral("1352300ẞ%1").arg(n));
        QVERIFY(test::insertNote(c, n == 9 ? 99999999000191LL : (n % 2 ? 12345678000195LL : 11144477735LL), key, cols).ok());
        if (n % 4 == 0)
            QVERIFY(test::writeStoreXml(store, razao, issuer, key));
    }

    const QStringList texts = {db::sql::notasEntrada(), db::sql::conciliacao(QStringLiteral("WHERE N.DATA_ENTREGA IS NULL"))};
    const StreamOptions options[] = {{3, 4, {}}, {1, 1, {}}, {5, 2, {}}, {100, 1000, {}}};
    for (const QString &sql : texts) {
        auto whole = loadNotes(c, sql, store);
        QVERIFY(whole.ok());
        QVERIFY(whole->size() > 10);
        if (sql == db::sql::notasEntrada()) {
            QStringList protocols;
            for (int i = 0; i < whole->size(); ++i)
                protocols << whole->row(i).protocolo;
            for (const QString &p : {QStringLiteral("13523000000É"), QStringLiteral("1352300ẞ6"), QStringLiteral("1352300ẞ30")})
                QVERIFY2(protocols.contains(p), qPrintable(p));
        }
        for (const bool recycle : {false, true})
        for (StreamOptions o : options) {
            // Batches taken in give their room back to the reading, as the lists' loader does.
            std::vector<NoteBatch> rooms;
            if (recycle)
                o.spare = [&rooms](NoteBatch *out) {
                    if (rooms.empty())
                        return false;
                    *out = std::move(rooms.back());
                    rooms.pop_back();
                    return true;
                };
            NoteTable table;
            QVector<int> order;
            QVector<int> sizes;
            bool lastSeen = false;
            const Status s = streamNotes(c, sql, store, o, [&](NoteBatch &&b) {
                if (lastSeen)
                    return false;
                lastSeen = b.last;
                sizes << int(b.records.size());
                const bool ordered = b.ordered;
                const int from = table.size();
                NoteBatch room = table.appendBatch(std::move(b));
                if (room.records.capacity() > 0)
                    rooms.push_back(std::move(room));
                QVector<int> added(table.size() - from);
                std::iota(added.begin(), added.end(), from);
                QVector<int> merged;
                const auto less = [&table](int x, int y) { return listLess(table.records[x], table.records[y]); };
                if (ordered)
                    std::merge(order.cbegin(), order.cend(), added.cbegin(), added.cend(), std::back_inserter(merged), less);
                else
                    merged = order + added;
                order = merged;
                return true;
            });
            QVERIFY2(s.ok(), qPrintable(s.ok() ? QString() : s.error().fullText()));
            QVERIFY(lastSeen);
            QVERIFY2(sizes.first() <= o.firstRows, qPrintable(QString::number(sizes.first())));
            if (sql == db::sql::notasEntrada() && o.firstRows >= 3 && o.firstRows < 100)
                QVERIFY(sizes.first() >= 2); // the newest notes, without those at the instant the screen ends on
            QCOMPARE(table.size(), whole->size());
            // The same rows with the same texts and XML marks; the notes list in its order (notes
            // equal in it may come either way), the conciliation list in the order of the query.
            QStringList a, b;
            QVector<QPair<qint64, qint64>> orderA, orderB;
            for (int i = 0; i < table.size(); ++i) {
                const NoteRow x = whole->row(i), y = table.row(order[i]);
                a << describe(x);
                b << describe(y);
                orderA.append({x.emissao, x.cpfcnpjNull ? -1 : x.cpfcnpj.code()});
                orderB.append({y.emissao, y.cpfcnpjNull ? -1 : y.cpfcnpj.code()});
            }
            if (sql == db::sql::notasEntrada()) {
                QCOMPARE(orderB, orderA);
                a.sort();
                b.sort();
            }
            QCOMPARE(b, a);
        }
    }

    // Stopped after the first batch: nothing more comes, and that is no error.
    int batches = 0;
    const Status stopped = streamNotes(c, db::sql::notasEntrada(), store, {2, 2, {}}, [&](NoteBatch &&) { return ++batches < 1; });
    QVERIFY(stopped.ok());
    QCOMPARE(batches, 1);
}

// The store's listing: a key is found in its own folder only; names that are not 44 digits and
// ".xml" are no note's; thousands of files in many folders (the table grows) are all found.
void TestNoteLoad::storeListingFindsKeysByFolder()
{
    test::TestEnv env;
    const QString root = env.path(QStringLiteral("store"));
    const QString key = test::noteKey(11222333000181LL, 1);
    const auto touch = [&root](const QString &folder, const QString &name) {
        QVERIFY(QDir().mkpath(root + QLatin1Char('/') + folder));
        QFile f(root + QLatin1Char('/') + folder + QLatin1Char('/') + name);
        QVERIFY(f.open(QIODevice::WriteOnly));
    };
    touch(QStringLiteral("A - 1"), key + QStringLiteral(".xml"));
    touch(QStringLiteral("A - 1"), key.left(43) + QStringLiteral("X.xml"));
    touch(QStringLiteral("A - 1"), key + QStringLiteral("0.xml"));
    touch(QStringLiteral("A - 1"), key.left(43) + QStringLiteral(".xml"));
    touch(QStringLiteral("A - 1"), test::noteKey(11222333000181LL, 2) + QStringLiteral(".XML"));
    QStringList many;
    for (int f = 0; f < 40; ++f) {
        for (int n = 0; n < 60; ++n) {
            const QString k = test::noteKey(11222333000181LL + f, 1000 + n);
            touch(QStringLiteral("F%1").arg(f), k + QStringLiteral(".xml"));
            many << QStringLiteral("F%1/%2").arg(f).arg(k);
        }
    }
    const StoreListing listing = listStore(root);
    QCOMPARE(listing.folderCount(), 41);
    QCOMPARE(listing.fileCount(), qsizetype(1 + 40 * 60));
    QVERIFY(listing.contains(QStringLiteral("A - 1"), key));
    QVERIFY(!listing.contains(QStringLiteral("F0"), key));
    QVERIFY(!listing.contains(QStringLiteral("B - 2"), key));
    QVERIFY(!listing.contains(QStringLiteral("A - 1"), test::noteKey(11222333000181LL, 2)));
    QVERIFY(!listing.contains(QStringLiteral("A - 1"), key.left(43)));
    for (const QString &m : many) {
        const QStringList parts = m.split(QLatin1Char('/'));
        QVERIFY2(listing.contains(parts[0], parts[1]), qPrintable(m));
        const QString other = QStringLiteral("F%1").arg((parts[0].mid(1).toInt() + 1) % 40);
        QVERIFY2(!listing.contains(other, parts[1]), qPrintable(m));
    }
    PackedKey k;
    QVERIFY(packKey(key, &k));
    QVERIFY(!packKey(QString(key.left(43) + QStringLiteral("a")), &k));
    QVERIFY(!packKey(QString(key + QStringLiteral("1")), &k));
    QVERIFY(!packKey(QString(44, QChar(0x0660)), &k)); // Arabic-Indic digits are no key
}

void TestNoteLoad::manyBlocksReadBesideTheFetching()
{
    // Enough notes for the fetched rows to cross to the reading thread in several blocks, batches
    // cut across blocks, and a stop in the middle that must end both threads.
    test::DbFixture fx;
    KESTA_REQUIRE_DB(fx);
    auto &c = fx.conn();
    QVERIFY(test::DbFixture::addRecipient(c, 12345678000195LL, QStringLiteral("EMPRESA TESTE LTDA")).ok());
    {
        db::Transaction t(c);
        for (int n = 1; n <= 1700; ++n) {
            const qint64 issuer = n % 2 ? 11222333000181LL : 1234567890LL;
            QVERIFY(test::insertNote(c, 12345678000195LL, test::noteKey(issuer, n),
                                     {{QStringLiteral("CPFCNPJ"), qlonglong(issuer)},
                                      {QStringLiteral("RAZAO_SOCIAL"), QStringLiteral("EMITENTE %1").arg(n % 5)},
                                      {QStringLiteral("DATA_EMISSAO"), QDateTime(QDate(2023, 1 + n % 12, 1 + n % 28), QTime(n % 24, n % 60))},
                                      {QStringLiteral("NSU"), qlonglong(n)}})
                        .ok());
        }
        QVERIFY(t.commit().ok());
    }
    const QString store = paths::notesDir();
    for (const QString &sql : {db::sql::notasEntrada(), db::sql::conciliacao(QStringLiteral("WHERE N.DATA_ENTREGA IS NULL"))}) {
        auto whole = loadNotes(c, sql, store);
        QVERIFY(whole.ok());
        QCOMPARE(whole->size(), 1700);
        QStringList expected;
        for (int i = 0; i < whole->size(); ++i)
            expected << describe(whole->row(i));
        NoteTable table;
        int batches = 0;
        QVERIFY(streamNotes(c, sql, store, {10, 300, {}}, [&](NoteBatch &&b) {
                    ++batches;
                    table.appendBatch(std::move(b));
                    return true;
                }).ok());
        QStringList got;
        for (int i = 0; i < table.size(); ++i)
            got << describe(table.row(i));
        expected.sort();
        got.sort();
        QCOMPARE(got, expected);
        QVERIFY(batches >= 2); // more when the store's listing is ready early (a batch waits for it)

        // Without a store no batch waits: cut every 300 notes, across the blocks.
        batches = 0;
        QVERIFY(streamNotes(c, sql, QString(), {10, 300, {}}, [&](NoteBatch &&) { return ++batches > 0; }).ok());
        QVERIFY2(batches >= 6, qPrintable(QString::number(batches)));
        // Stopped after the third batch, with rows still coming: no more batches, no error.
        int taken = 0;
        QVERIFY(streamNotes(c, sql, QString(), {10, 300, {}}, [&](NoteBatch &&) { return ++taken < 3; }).ok());
        QCOMPARE(taken, 3);
        // The connection is fine afterwards.
        QVERIFY(loadNotes(c, sql, store).ok());

        // A loader stopped in the middle keeps its attachment for the next, which reads everything.
        {
            NoteLoader stopped(c, sql, store, {10, 300, {}}, nullptr, {});
            QVERIFY(!stopped.take(true).empty());
        }
        NoteLoader next(c, sql, store, {10, 300, {}}, nullptr, {});
        NoteTable again;
        while (!next.finished()) {
            for (NoteBatch &b : next.take(true))
                again.appendBatch(std::move(b));
        }
        QVERIFY(next.status().ok());
        QStringList gotAgain;
        for (int i = 0; i < again.size(); ++i)
            gotAgain << describe(again.row(i));
        gotAgain.sort();
        QCOMPARE(gotAgain, expected);
    }
}

QTEST_GUILESS_MAIN(TestNoteLoad)
#include "tst_noteload.moc"
