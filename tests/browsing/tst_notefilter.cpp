/*
 * Checks NoteFilter, filterRows, totalsOf and NoteSorter against a six-row fixture whose rows are
 * named A to F. apply turns a "control=value" string into setter calls on a filter. passing
 * reduces a filter to the comma-joined names of the rows it matches. Along the way it checks that
 * filterRows, with and without FilterColumns and in forward and reversed order, agrees with
 * NoteFilter::match row by row and in its totals. The other slots check describe's clause lists,
 * exact cent totals, stable sorting, and when one filter narrows another.
 */
#include "browsing/notefilter.h"
#include "common/cpfcnpj.h"
#include "browsing/notesort.h"

#include <QTest>

#include <numeric>

using namespace kesta;
using namespace kesta::browsing;

namespace {

QDateTime at(int y, int m, int d, int h = 12, int min = 0, int s = 0)
{
    // Defaults to noon, so a row given only a date sits well inside its day; A, D and E set times
    // at a day's edges to test inclusive bounds.
    return QDateTime(QDate(y, m, d), QTime(h, min, s));
}

// The fixture: each row's NR_NOTA is its name in the expectations.
NoteTable fixture()
{
    NoteTable t;
    const auto note = [](const QString &id, std::optional<qint64> cpfcnpj, const QString &razao, const QString &cliente2,
                         const QString &nomeCliente, QDateTime emissao, qint64 cents) {
        NoteRow r;
        // The id is right-justified to nine characters, so "A" becomes "00000000A", and its last
        // character is the name passing reads back.
        r.chave = QStringLiteral("3523021122233300018155001") + id.rightJustified(9, QLatin1Char('0')) + QStringLiteral("1000000010");
        // A missing number marks the column null and leaves the text empty (row C); row B stores
        // zero. Neither passes the CPFCNPJ > 0 clause.
        r.cpfcnpjNull = !cpfcnpj.has_value();
        // Numbers below 100000000000 pad to 11 digits, larger ones to 14: D's 1234567890 becomes
        // "01234567890", which is why the prefix 0123 finds D.
        r.cpfcnpj2 = cpfcnpj ? QString::number(*cpfcnpj).rightJustified(*cpfcnpj < 100000000000LL ? 11 : 14, QLatin1Char('0')) : QString();
        r.cpfcnpj = CpfCnpj::fromStored(r.cpfcnpj2);
        r.razaoSocial = razao;
        r.cpfcnpjCliente2 = cliente2;
        r.cpfcnpjCliente = CpfCnpj::fromStored(cliente2);
        r.nomeCliente = nomeCliente;
        r.emissao = NoteRow::stampOf(emissao);
        r.valorCents = cents;
        r.valorNull = false;
        return r;
    };
    {
        // Row A: emitted at the first second of 1 February, with XML, download 'M', type 1 with a
        // manifestation date, and batch 3.
        NoteRow a = note(QStringLiteral("A"), 11222333000181LL, QStringLiteral("Alfa Comércio Ltda"), QStringLiteral("12345678000195"),
                         QStringLiteral("Empresa Teste"), at(2023, 2, 1, 0, 0, 0), 10050);
        a.entrega = NoteRow::dayOf(QDate(2023, 3, 15));
        a.tipoImportacao = u'S';
        a.downloadXml = u'M';
        a.tipoManifestacao = 1;
        a.manifestacao = NoteRow::dayOf(QDate(2023, 2, 2));
        a.xml = true;
        a.lote = 3;
        a.loteNull = false;
        t.append(a);
    }
    t.append(note(QStringLiteral("B"), 0, QStringLiteral("Zero Ltda"), QStringLiteral("12345678000195"), QStringLiteral("Empresa Teste"), at(2023, 2, 5), 100));
    t.append(note(QStringLiteral("C"), std::nullopt, QStringLiteral("Nulo Ltda"), QStringLiteral("12345678000195"), QStringLiteral("Empresa Teste"), at(2023, 2, 5), 100));
    {
        // Row D: a short number, a name with a quote and a percent sign, and emission at the last
        // second of 31 January; it has an accounting date and batch 4 but no delivery date.
        NoteRow d = note(QStringLiteral("D"), 1234567890LL, QStringLiteral("beta o'brien 100% ltda"), QStringLiteral("98765432000110"),
                         QStringLiteral("Outra Empresa"), at(2023, 1, 31, 23, 59, 59), 250);
        d.contabilizacao = NoteRow::dayOf(QDate(2023, 4, 1));
        d.tipoImportacao = u'X';
        d.downloadXml = u'A';
        d.lote = 4;
        d.loteNull = false;
        t.append(d);
    }
    {
        // Row E: type 0 with no manifestation date, so it counts as not manifested; it was emitted
        // at the last second of 28 February.
        NoteRow e = note(QStringLiteral("E"), 22333444000155LL, QStringLiteral("Gama Alfa SA"), QStringLiteral("12345678000195"),
                         QStringLiteral("Empresa Teste"), at(2023, 2, 28, 23, 59, 59), 1);
        e.entrega = NoteRow::dayOf(QDate(2023, 3, 16));
        e.contabilizacao = NoteRow::dayOf(QDate(2023, 3, 31));
        e.tipoImportacao = u'S';
        e.tipoManifestacao = 0;
        e.downloadXml = u'S';
        e.lote = 3;
        e.loteNull = false;
        t.append(e);
    }
    {
        // Row F: a null emission, which fails every emission bound, and type 4 with no batch.
        NoteRow f = note(QStringLiteral("F"), 11222333000181LL, QStringLiteral("Alfa Comércio Ltda"), QStringLiteral("98765432000110"),
                         QStringLiteral("Outra Empresa"), QDateTime(), 7);
        f.tipoManifestacao = 4;
        f.manifestacao = NoteRow::dayOf(QDate(2023, 3, 1));
        f.tipoImportacao = u'S';
        t.append(f);
    }
    return t;
}

// "control=value;control=value" with the panel's object names; radio groups take the item index.
void apply(NoteFilter &f, const QString &settings)
{
    // Everything after the first '=' is the value; radio values go through toInt, so a non-number
    // becomes 0.
    for (const QString &part : settings.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
        const QString name = part.section(QLatin1Char('='), 0, 0);
        const QString value = part.section(QLatin1Char('='), 1);
        const int n = value.toInt();
        if (name == QLatin1String("rgXML"))
            f.setXml(NoteFilter::Xml(n));
        else if (name == QLatin1String("rgTipoImportacao"))
            f.setTipoImportacao(NoteFilter::TipoImportacao(n));
        else if (name == QLatin1String("rgManifestado"))
            f.setManifestado(NoteFilter::Manifestado(n));
        else if (name == QLatin1String("rgTipoManifestacao"))
            f.setTipoManifestacao(NoteFilter::TipoManifestacao(n));
        else if (name == QLatin1String("rgDownloadXML"))
            f.setDownloadXml(NoteFilter::DownloadXml(n));
        else if (name == QLatin1String("edFCpfCnpj"))
            f.setText(NoteFilter::Text::CpfCnpj, value);
        else if (name == QLatin1String("edFRAZAO_SOCIAL"))
            f.setText(NoteFilter::Text::RazaoSocial, value);
        else if (name == QLatin1String("edFCPFCNPJ_CLIENTE"))
            f.setText(NoteFilter::Text::CpfCnpjCliente, value);
        else if (name == QLatin1String("edFNOME_CLIENTE"))
            f.setText(NoteFilter::Text::NomeCliente, value);
        else if (name == QLatin1String("edFEmissao"))
            f.setDate(NoteFilter::DateBox::EmissaoIni, value);
        else if (name == QLatin1String("edFEmissaoFIM"))
            f.setDate(NoteFilter::DateBox::EmissaoFim, value);
        else if (name == QLatin1String("edFEntregaINI"))
            f.setDate(NoteFilter::DateBox::EntregaIni, value);
        else if (name == QLatin1String("edFEntregaFIM"))
            f.setDate(NoteFilter::DateBox::EntregaFim, value);
        else if (name == QLatin1String("edFContabilizacaoINI"))
            f.setDate(NoteFilter::DateBox::ContabilizacaoIni, value);
        else if (name == QLatin1String("edFContabilizacaoFIM"))
            f.setDate(NoteFilter::DateBox::ContabilizacaoFim, value);
        else if (name == QLatin1String("Lote"))
            f.setLote(n);
        else
            QFAIL(qPrintable(QStringLiteral("unknown control ") + name));
    }
}

QString passing(const NoteTable &t, const NoteFilter &f)
{
    QStringList ids;
    // Counts and cents from match alone, the reference both filterRows variants must equal.
    Totals expected;
    for (const NoteRecord &r : t.records) {
        if (f.match(t, r)) {
            ids << t.nrNota(r).toString().right(1);
            ++expected.quantidade;
            expected.totalCents += r.valorCents;
        }
    }
    // A pass over the notes, and one over the text columns (a filter of text boxes only), in the
    // reverse order too: the same rows and totals as the notes' own answers.
    QVector<int> order(t.size());
    std::iota(order.begin(), order.end(), 0);
    FilterColumns columns;
    // Round 0 uses ascending row order and round 1 the same order reversed; filterRows must return
    // rows in the order it is given.
    for (int round = 0; round < 2; ++round) {
        QVector<int> expectedRows;
        for (int i : order) {
            if (f.match(t, t.records[i]))
                expectedRows << i;
        }
        // nullptr runs filterRows without columns. The same columns object serves both rounds, so
        // the second round reuses what the first filled in.
        for (FilterColumns *c : {static_cast<FilterColumns *>(nullptr), &columns}) {
            Totals totals;
            const QVector<int> rows = filterRows(t, order, f, &totals, {}, c);
            // On any difference it returns a message instead of names, so the caller's comparison
            // fails and shows which pass differed.
            if (rows != expectedRows || totals.quantidade != expected.quantidade || totals.totalCents != expected.totalCents)
                return QStringLiteral("a pass %1 columns differs").arg(c ? QStringLiteral("with") : QStringLiteral("without"));
        }
        std::reverse(order.begin(), order.end());
    }
    return ids.join(QLatin1Char(','));
}

} // namespace

class TestNoteFilter : public QObject
{
    Q_OBJECT
private slots:
    void conditions_data();
    void conditions();
    void conciliationHasNoBatchAndItsOwnOrder();
    void totalsInExactCents();
    void sortByColumn();
    void narrowing_data();
    void narrowing();
    void textsReadOnLater();
};

void TestNoteFilter::conditions_data()
{
    QTest::addColumn<QString>("settings");
    QTest::addColumn<QString>("expected");

    // CPFCNPJ > 0 holds whatever else is chosen: B (0) and C (null) never pass.
    QTest::newRow("nothing chosen") << "" << "A,D,E,F";
    QTest::newRow("all Todos") << "rgXML=2;rgTipoImportacao=2;rgManifestado=2;rgTipoManifestacao=5;rgDownloadXML=3" << "A,D,E,F";
    QTest::newRow("sem XML") << "rgXML=0" << "D,E,F";
    QTest::newRow("com XML") << "rgXML=1" << "A";
    QTest::newRow("resumo SEFAZ") << "rgTipoImportacao=0" << "A,E,F";
    QTest::newRow("importado XML") << "rgTipoImportacao=1" << "D";
    // Manifested here means having a manifestation date: A and F have one, D and E do not, despite
    // E's type 0.
    QTest::newRow("manifestada sim") << "rgManifestado=0" << "A,F";
    QTest::newRow("manifestada nao") << "rgManifestado=1" << "D,E";
    // In this data the radio index is one below the stored type: index 0 selects A's type 1 and
    // index 3 selects F's type 4; index 4 takes null or 0.
    QTest::newRow("ciencia") << "rgTipoManifestacao=0" << "A";
    QTest::newRow("desconhecimento") << "rgTipoManifestacao=3" << "F";
    QTest::newRow("nao manifestada: null or 0") << "rgTipoManifestacao=4" << "D,E";
    QTest::newRow("nao manifestada with issuer") << "rgTipoManifestacao=4;edFRAZAO_SOCIAL=alfa" << "E";
    QTest::newRow("download M") << "rgDownloadXML=0" << "A";
    QTest::newRow("download S") << "rgDownloadXML=1" << "E";
    QTest::newRow("download A") << "rgDownloadXML=2" << "D";
    // CPF/CNPJ boxes match a prefix of the stored text, so 2233 finds E but not A, which contains
    // it only in the middle.
    QTest::newRow("cpf/cnpj prefix") << "edFCpfCnpj=1122" << "A,F";
    QTest::newRow("cpf/cnpj padded CPF prefix") << "edFCpfCnpj=0123" << "D";
    QTest::newRow("cpf/cnpj not a prefix") << "edFCpfCnpj=2233" << "E";
    // Name boxes match anywhere and in any case, accented letters included; quote and percent are
    // literal, so "a%l" matches nothing.
    QTest::newRow("issuer contains, any case") << "edFRAZAO_SOCIAL=ALFA" << "A,E,F";
    QTest::newRow("issuer accented upper") << "edFRAZAO_SOCIAL=comércio" << "A,F";
    QTest::newRow("issuer quote literal") << "edFRAZAO_SOCIAL=o'brien" << "D";
    QTest::newRow("issuer percent literal") << "edFRAZAO_SOCIAL=100%" << "D";
    QTest::newRow("issuer percent is no wildcard") << "edFRAZAO_SOCIAL=a%l" << "";
    QTest::newRow("recipient cpf/cnpj prefix") << "edFCPFCNPJ_CLIENTE=9876" << "D,F";
    QTest::newRow("recipient name") << "edFNOME_CLIENTE=outra" << "D,F";
    // Emission bounds cover whole days: from 01/02 keeps A at 00:00:00, and until 31/01 keeps D at
    // 23:59:59.
    QTest::newRow("emission from, whole day") << "edFEmissao=01/02/2023" << "A,E";
    QTest::newRow("emission until, whole day") << "edFEmissaoFIM=31/01/2023" << "D";
    QTest::newRow("emission one day") << "edFEmissao=28/02/2023;edFEmissaoFIM=28/02/2023" << "E";
    // A date box that is partly typed, impossible, or in 1900 yields no rows at all, while a blank
    // mask adds no condition; 01/01/1901 acts as an ordinary bound.
    QTest::newRow("emission half typed") << "edFEmissao=01/0 /    " << "";
    QTest::newRow("emission year half typed") << "edFEmissao=01/02/202 " << "";
    QTest::newRow("emission end half typed") << "edFEmissaoFIM=3 /  /    " << "";
    QTest::newRow("year 1900") << "edFEmissaoFIM=31/12/1900" << "";
    QTest::newRow("year 1901") << "edFEmissao=01/01/1901" << "A,D,E";
    QTest::newRow("impossible date") << "edFEmissao=31/02/2023" << "";
    QTest::newRow("empty mask adds nothing") << "edFEmissao=  /  /    ;edFEntregaFIM=  /  /    " << "A,D,E,F";
    QTest::newRow("delivery from, included") << "edFEntregaINI=15/03/2023" << "A,E";
    QTest::newRow("delivery until, included") << "edFEntregaFIM=15/03/2023" << "A";
    QTest::newRow("delivery year 1900") << "edFEntregaINI=01/01/1900" << "";
    QTest::newRow("accounting range") << "edFContabilizacaoINI=31/03/2023;edFContabilizacaoFIM=01/04/2023" << "D,E";
    // A null accounting date fails even a far upper bound, so only D and E pass.
    QTest::newRow("accounting until, null fails") << "edFContabilizacaoFIM=31/12/2099" << "D,E";
    QTest::newRow("batch") << "Lote=3" << "A,E";
    QTest::newRow("batch and XML") << "Lote=3;rgXML=0" << "E";
}

void TestNoteFilter::conditions()
{
    QFETCH(QString, settings);
    QFETCH(QString, expected);
    const NoteTable t = fixture();
    NoteFilter f;
    apply(f, settings);
    QCOMPARE(passing(t, f), expected);
    // Whatever is chosen, the description begins with the fixed CPFCNPJ > 0 clause.
    QCOMPARE(f.describe().first(), QStringLiteral("CPFCNPJ > 0"));
}

void TestNoteFilter::conciliationHasNoBatchAndItsOwnOrder()
{
    NoteFilter notas(NoteFilter::Layout::Notas);
    NoteFilter conc(NoteFilter::Layout::Conciliacao);
    for (NoteFilter *f : {&notas, &conc}) {
        f->setXml(NoteFilter::Xml::SemXml);
        f->setManifestado(NoteFilter::Manifestado::Nao);
        f->setDownloadXml(NoteFilter::DownloadXml::SiteSefaz);
        f->setLote(3);
    }
    // Notas puts manifestation before download and ends with the batch; Conciliacao puts download
    // first and drops the batch clause.
    QCOMPARE(notas.describe(), (QStringList{QStringLiteral("CPFCNPJ > 0"), QStringLiteral(" AND XML <> 'S'"), QStringLiteral(" AND DATA_MANIFESTACAO IS NULL"),
                                            QStringLiteral(" AND DOWNLOAD_XML = 'S'"), QStringLiteral(" AND LOTE = 3")}));
    QCOMPARE(conc.describe(), (QStringList{QStringLiteral("CPFCNPJ > 0"), QStringLiteral(" AND XML <> 'S'"), QStringLiteral(" AND DOWNLOAD_XML = 'S'"),
                                           QStringLiteral(" AND DATA_MANIFESTACAO IS NULL")}));
    const NoteTable t = fixture();
    // Only E has no XML, no manifestation date and download 'S'.
    QCOMPARE(passing(t, conc), QStringLiteral("E"));
}

void TestNoteFilter::totalsInExactCents()
{
    // 100,000 notes of 0,10 each sum to exactly 10.000,00 (in doubles this drifts).
    NoteTable t;
    NoteRow r;
    r.cpfcnpj = CpfCnpj::fromNumber(11222333000181LL);
    r.cpfcnpjNull = false;
    r.valorCents = 10;
    r.valorNull = false;
    for (int i = 0; i < 100000; ++i)
        t.append(r);
    QVector<int> order(t.size());
    std::iota(order.begin(), order.end(), 0);
    Totals totals;
    // A default filter passes every row here, since each has a non-zero CPF/CNPJ.
    const QVector<int> rows = filterRows(t, order, NoteFilter(), &totals);
    QCOMPARE(rows.size(), 100000);
    QCOMPARE(totals.quantidade, 100000);
    // 100,000 × 10 cents = 1,000,000 cents, compared as an exact integer.
    QCOMPARE(totals.totalCents, qint64(1000000));
    // totalsOf sums only the listed rows, with no filter: rows 0 and 5 give 2 notes and 20 cents.
    const Totals marked = totalsOf(t, {0, 5});
    QCOMPARE(marked.quantidade, 2);
    QCOMPARE(marked.totalCents, qint64(20));
}

void TestNoteFilter::sortByColumn()
{
    const NoteTable t = fixture();
    NoteSorter sorter(&t);
    const auto ids = [&t](const QVector<int> &order) {
        QStringList out;
        for (int i : order)
            out << t.nrNota(t.records[i]).toString().right(1);
        return out.join(QLatin1Char(','));
    };
    // Portuguese order, any case; equal names keep the query's order (A before F both ways).
    QCOMPARE(ids(sorter.sorted(NoteField::RAZAO_SOCIAL, Qt::AscendingOrder)), QStringLiteral("A,F,D,E,C,B"));
    QCOMPARE(ids(sorter.sorted(NoteField::RAZAO_SOCIAL, Qt::DescendingOrder)), QStringLiteral("B,C,E,D,A,F"));
    // Null emission first when ascending.
    QCOMPARE(ids(sorter.sorted(NoteField::DATA_EMISSAO, Qt::AscendingOrder)), QStringLiteral("F,D,A,B,C,E"));
    // Values are 10050, 250, 100, 100, 7 and 1 cents, with B and C tied.
    QCOMPARE(ids(sorter.sorted(NoteField::VALOR, Qt::DescendingOrder)), QStringLiteral("A,D,B,C,F,E"));

    // Many equal keys (past the sizes a sort handles by insertion), with a list order of their own:
    // both ways, equal names keep the list's order.
    NoteTable many;
    const QStringList names = {QStringLiteral("beta"), QStringLiteral("Alfa"), QStringLiteral("gama")};
    for (int i = 0; i < 5000; ++i) {
        NoteRow r;
        r.chave = QString::number(i);
        // (i * 7) % 3 equals i % 3, so the names cycle beta, Alfa, gama.
        r.razaoSocial = names[(i * 7) % 3];
        many.append(r);
    }
    QVector<int> listOrder(5000);
    for (int i = 0; i < 5000; ++i)
        listOrder[i] = (i * 2003) % 5000; // a permutation: 2003 and 5000 share no factor
    NoteSorter manySorter(&many);
    for (const Qt::SortOrder way : {Qt::AscendingOrder, Qt::DescendingOrder}) {
        QVector<int> expected = listOrder;
        const auto rank = [&](int row) { return names.indexOf(many.razaoSocial(many.records[row])); };
        const int byName[] = {1, 0, 2}; // Alfa, beta, gama
        // std::stable_sort over listOrder gives the reference: equal names keep listOrder's
        // sequence in both directions.
        std::stable_sort(expected.begin(), expected.end(), [&](int a, int b) {
            return way == Qt::AscendingOrder ? byName[rank(a)] < byName[rank(b)] : byName[rank(a)] > byName[rank(b)];
        });
        // The third argument makes the sorter start from listOrder instead of row order.
        QCOMPARE(manySorter.sorted(NoteField::RAZAO_SOCIAL, way, &listOrder), expected);
    }
}

void TestNoteFilter::narrowing_data()
{
    QTest::addColumn<QString>("before");
    QTest::addColumn<QString>("after");
    QTest::addColumn<bool>("narrows");
    QTest::newRow("issuer typed on") << "edFRAZAO_SOCIAL=al" << "edFRAZAO_SOCIAL=alf" << true;
    // Matching is contains-in-any-case, and every name containing "alfa" contains "lf", so this
    // narrows.
    QTest::newRow("issuer typed in the middle, other case") << "edFRAZAO_SOCIAL=LF" << "edFRAZAO_SOCIAL=alfa" << true;
    QTest::newRow("from nothing") << "" << "edFNOME_CLIENTE=a;edFCpfCnpj=1" << true;
    QTest::newRow("issuer erased") << "edFRAZAO_SOCIAL=alfa" << "edFRAZAO_SOCIAL=alf" << false;
    QTest::newRow("issuer replaced") << "edFRAZAO_SOCIAL=alfa" << "edFRAZAO_SOCIAL=beta" << false;
    QTest::newRow("cpf grows at the end") << "edFCpfCnpj=1" << "edFCpfCnpj=11" << true;
    // CPF/CNPJ boxes are prefixes, so only growth at the end narrows.
    QTest::newRow("cpf grows at the start") << "edFCpfCnpj=1" << "edFCpfCnpj=21" << false;
    QTest::newRow("a choice changed") << "rgXML=0" << "rgXML=1" << false;
    // A change to a choice or a date never counts as narrowing, even one that only adds a
    // condition.
    QTest::newRow("a choice made") << "" << "rgXML=1" << false;
    QTest::newRow("a date changed") << "edFEmissao=01/01/2023" << "edFEmissao=02/01/2023;edFRAZAO_SOCIAL=a" << false;
}

void TestNoteFilter::narrowing()
{
    QFETCH(QString, before);
    QFETCH(QString, after);
    QFETCH(bool, narrows);
    NoteFilter a, b;
    apply(a, before);
    apply(b, after);
    QCOMPARE(b.narrows(a), narrows);
    if (!narrows)
        return;
    // A pass over the earlier pass's rows gives what a pass over every row gives.
    const NoteTable t = fixture();
    QVector<int> all(t.size());
    std::iota(all.begin(), all.end(), 0);
    // The rows the earlier filter kept, which the later filter is then run over.
    const QVector<int> earlier = filterRows(t, all, a, nullptr);
    Totals fromEarlier, fromAll, fromColumns;
    QCOMPARE(filterRows(t, earlier, b, &fromEarlier), filterRows(t, all, b, &fromAll));
    // The same over the text columns (a pass over some of the notes reads their values).
    FilterColumns columns;
    // The columns pass over the earlier rows must equal a plain pass over all rows.
    QCOMPARE(filterRows(t, earlier, b, &fromColumns, {}, &columns), filterRows(t, all, b, nullptr));
    QCOMPARE(fromEarlier.totalCents, fromAll.totalCents);
    QCOMPARE(fromColumns.totalCents, fromAll.totalCents);
    QCOMPARE(fromColumns.quantidade, fromAll.quantidade);
}

void TestNoteFilter::textsReadOnLater()
{
    // A filter kept while the list is read on: a name first seen later is asked when it comes, also
    // by a pass over the columns (whose "no document" id may since have become that name's).
    NoteTable t = fixture();
    NoteFilter f;
    f.setText(NoteFilter::Text::RazaoSocial, QStringLiteral("ltda"));
    FilterColumns columns;
    QVector<int> order(t.size());
    std::iota(order.begin(), order.end(), 0);
    // "ltda" matches A, D and F (B and C fail CPFCNPJ > 0), so before is 3.
    const int before = int(filterRows(t, order, f, nullptr, {}, &columns).size());
    // A copy of row A under a new name, so it passes CPFCNPJ > 0 and only its name is new to the
    // table.
    NoteRow later = t.row(0);
    later.razaoSocial = QStringLiteral("Nova Distribuidora Ltda");
    t.append(later);
    // The columns are cleared and the new row's index is added before the second pass; both the
    // columns pass and the plain pass must count the new row.
    columns.clear();
    order.append(t.size() - 1);
    QCOMPARE(filterRows(t, order, f, nullptr, {}, &columns).size(), before + 1);
    QCOMPARE(filterRows(t, order, f, nullptr).size(), before + 1);
}

QTEST_GUILESS_MAIN(TestNoteFilter)
#include "tst_notefilter.moc"
