#include "danfe/danfepdf.h"
#include "danfe/danferenderer.h"
#include "danfe/danfesource.h"
#include "documents/nfereader.h"

#include "pdftools.h"
#include "support/nfegen.h"
#include "support/testenv.h"

#include <QFile>
#include <QImage>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

using namespace kesta;
using namespace kesta::test;

namespace {

danfe::DanfeNote noteOf(const NFeRecipe &recipe)
{
    auto docs = documents::readNFeText(nfeFile(recipe));
    if (!docs || docs->isEmpty())
        qFatal("generated NF-e does not read: %s", docs ? "empty" : qPrintable(docs.error().message));
    danfe::DanfeNote n;
    n.doc = docs->first();
    n.situacao = danfe::situacaoOfDocument(n.doc);
    return n;
}

// Where the pages of a case are kept for a person to look at.
QString keepFolder(const QString &name)
{
    return QDir(buildDir()).filePath(QStringLiteral("danfe-pages/") + name);
}

// A key whose issuer CNPJ (12.ABC.345/01DE-35) has letters.
const QString kAlphanumericKey = QStringLiteral("12261112ABC34501DE35550010000013361714407494");

QString groups(const QString &key)
{
    QStringList g;
    for (int i = 0; i < key.size(); i += 4)
        g << key.mid(i, 4);
    return g.join(QLatin1Char(' '));
}

// Text as pdftotext gives it, with runs of blanks made one.
QString flat(const QString &t)
{
    return QString(t).replace(QRegularExpression(QStringLiteral("\\s+")), QStringLiteral(" "));
}

danfe::SummaryRow summaryRow()
{
    danfe::SummaryRow r;
    r.cpfcnpjCliente = CpfCnpj::fromNumber(11444777000161LL);
    r.chave = QStringLiteral("35230511222333000181550010000099991100009999");
    r.cpfcnpj = CpfCnpj::fromNumber(11222333000181LL);
    r.cpfcnpjNull = false;
    r.razaoSocial = QStringLiteral("FORNECEDOR DO RESUMO LTDA");
    r.ie = QStringLiteral("111222333444");
    r.emissao = QDateTime(QDate(2023, 5, 10), QTime(14, 30));
    r.recebimento = QDateTime(QDate(2023, 5, 10), QTime(14, 35, 12));
    r.tpNF = 1;
    r.valor = Decimal::fromCents(123456);
    r.digVal = QStringLiteral("q1w2e3r4t5y6u7i8o9p0a1s2d3f=");
    r.protocolo = QStringLiteral("135230000999999");
    r.situacao = QStringLiteral("1");
    r.nomeCliente = QStringLiteral("CLIENTE REGISTRADO SA");
    return r;
}

} // namespace

class TestDanfe : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { QVERIFY(danfe::DanfeRenderer::loadFonts()); }

    void pagesReadAndBarcodeDecodes_data();
    void pagesReadAndBarcodeDecodes();
    void partialDanfeFromTheRow();
    void badInputPrintsWhole_data();
    void badInputPrintsWhole();
    void manyNotesInOnePdfAndBytes();
    void unwritablePathFailsAndLeavesNothing();
};

// The DANFEs a person must recognise: each sheet renders, every sheet's barcode reads back as the key.
void TestDanfe::pagesReadAndBarcodeDecodes_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("items");
    QTest::addColumn<QString>("destCpf");
    QTest::addColumn<bool>("summary");
    QTest::addColumn<int>("minPages");
    QTest::addColumn<QString>("issuer"); // empty: the generator's numeric CNPJ
    QTest::newRow("1 item") << QStringLiteral("one-item") << 1 << QString() << false << 1 << QString();
    QTest::newRow("41 items") << QStringLiteral("items-41") << 41 << QString() << false << 2 << QString();
    QTest::newRow("CPF addressee") << QStringLiteral("cpf-addressee") << 3 << QStringLiteral("52998224725") << false << 1 << QString();
    QTest::newRow("summary only") << QStringLiteral("summary-only") << 0 << QString() << true << 1 << QString();
    // Keys with letters in the issuer's CNPJ: the barcode switches code sets for them and must still
    // read back as exactly the key on every sheet.
    QTest::newRow("alphanumeric issuer, 41 items") << QStringLiteral("alfa-items-41") << 41 << QString() << false << 2 << kAlphanumericCnpj;
    QTest::newRow("alphanumeric issuer, summary only") << QStringLiteral("alfa-summary-only") << 0 << QString() << true << 1 << kAlphanumericCnpj;
}

void TestDanfe::pagesReadAndBarcodeDecodes()
{
    QFETCH(QString, name);
    QFETCH(int, items);
    QFETCH(QString, destCpf);
    QFETCH(bool, summary);
    QFETCH(int, minPages);
    QFETCH(QString, issuer);

    danfe::DanfeNote note;
    if (summary) {
        danfe::SummaryRow row = summaryRow();
        if (!issuer.isEmpty()) {
            row.chave = kAlphanumericKey;
            row.cpfcnpj = CpfCnpj::fromText(issuer);
        }
        note = danfe::partialDanfe(row);
    } else {
        NFeRecipe r;
        r.items = items;
        r.nNF = 1000 + items;
        if (!issuer.isEmpty()) {
            r.emitCnpj = issuer;
            r.destCnpj = QStringLiteral("AB1CD2EF000170"); // alphanumeric too
            r.aamm = QStringLiteral("2611");
        }
        if (!destCpf.isEmpty()) {
            r.destCnpj.clear();
            r.destCpf = destCpf;
            r.destName = QStringLiteral("JOSÉ DA SILVA");
            r.destIE.clear();
        }
        note = noteOf(r);
    }
    const QString folder = keepFolder(name);
    QDir().mkpath(folder);
    const QString pdf = QDir(folder).filePath(QStringLiteral("danfe.pdf"));
    QVERIFY(danfe::writePdf({ note }, pdf).ok());

    const danfe::DanfeRenderer renderer(note);
    QVERIFY(renderer.pageCount() >= minPages);
    QCOMPARE(pdfPages(pdf), renderer.pageCount());
    // A key with letters takes 354 modules against the 277 of a numeric one in the same width (0.25 mm
    // a module against 0.31 mm): read as a printer prints it (300 dpi); at 150 dpi zbar misses its bars.
    const QStringList pngs = pdfToPngs(pdf, folder, issuer.isEmpty() ? 150 : 300);
    QCOMPARE(pngs.size(), renderer.pageCount());
    for (const QString &png : pngs)
        QCOMPARE(barcodes(png), QStringList { note.doc.chave });

    const QString text = flat(pdfText(pdf));
    QVERIFY(text.contains(QStringLiteral("DANFE")));
    QVERIFY(text.contains(groups(note.doc.chave)));
    QVERIFY(text.contains(QStringLiteral("FOLHA 1/%1").arg(renderer.pageCount())));
    if (renderer.pageCount() > 1)
        QVERIFY(text.contains(QStringLiteral("FOLHA %1/%1").arg(renderer.pageCount())));
    for (int i = 1; i <= items; ++i)
        QVERIFY2(text.contains(QStringLiteral("PRODUTO DE TESTE %1 ").arg(i)), qPrintable(QString::number(i)));
    if (!destCpf.isEmpty())
        QVERIFY(text.contains(QStringLiteral("529.982.247-25")) && text.contains(QStringLiteral("JOSÉ DA SILVA")));
    if (!issuer.isEmpty()) {
        QVERIFY2(text.contains(QStringLiteral("12.ABC.345/01DE-35")), qPrintable(text));
        if (!summary)
            QVERIFY2(text.contains(QStringLiteral("AB.1CD.2EF/0001-70")), qPrintable(text));
    }
    // The fonts travel inside the file.
    const QString fonts = runTool(QStringLiteral("pdffonts"), { pdf });
    QVERIFY2(fonts.contains(QStringLiteral("LiberationSans")), qPrintable(fonts));
    for (const QString &line : fonts.split(QLatin1Char('\n')).mid(2, -1)) {
        if (!line.trimmed().isEmpty())
            QVERIFY2(line.contains(QStringLiteral(" yes ")), qPrintable(line));
    }
}

// Only the row's values, as the partial document takes them; the page says it is a summary.
void TestDanfe::partialDanfeFromTheRow()
{
    const danfe::SummaryRow row = summaryRow();
    const danfe::DanfeNote n = danfe::partialDanfe(row);
    QVERIFY(n.resumida);
    QCOMPARE(n.doc.chave, row.chave);
    QCOMPARE(n.doc.protocol.digVal, row.digVal);
    QCOMPARE(n.doc.protocol.nProt, row.protocolo);
    QCOMPARE(n.doc.ide.dhEmi, row.emissao);
    QCOMPARE(n.doc.ide.dhSaiEnt, row.recebimento);
    QCOMPARE(n.doc.ide.tpNF, QStringLiteral("1"));
    QCOMPARE(n.doc.emitente.CNPJ, QStringLiteral("11222333000181"));
    QCOMPARE(n.doc.emitente.xNome, row.razaoSocial);
    QCOMPARE(n.doc.emitente.IE, row.ie);
    QCOMPARE(n.doc.destinatario.CNPJ, QStringLiteral("11444777000161"));
    QCOMPARE(n.doc.destinatario.xNome, row.nomeCliente);
    QCOMPARE(n.doc.total.vNF.scale, 4);
    QCOMPARE(n.doc.total.vNF.units, qint64(12345600));
    QVERIFY(n.doc.items.isEmpty() && n.doc.ide.nNF.isEmpty() && n.doc.infCpl.isEmpty() && n.doc.transp.xNome.isEmpty());

    // Empty digest, protocol and IE, an unknown recipient and an unknown tpNF still make a document.
    danfe::SummaryRow bare = row;
    bare.digVal.clear();
    bare.protocolo.clear();
    bare.ie.clear();
    bare.nomeCliente.clear();
    bare.tpNF = -1;
    bare.cpfcnpj = CpfCnpj::fromNumber(52998224725LL); // a person
    const danfe::DanfeNote b = danfe::partialDanfe(bare);
    QCOMPARE(b.doc.emitente.CPF, QStringLiteral("52998224725"));
    QVERIFY(b.doc.ide.tpNF.isEmpty());

    QTemporaryDir tmp;
    const QString pdf = tmp.filePath(QStringLiteral("p.pdf"));
    QVERIFY(danfe::writePdf({ n, b }, pdf).ok());
    const QString text = flat(pdfText(pdf));
    QCOMPARE(text.count(QStringLiteral("DANFE PARCIAL - IMPRESSO A PARTIR DO RESUMO DA NF-e")), 2);
    for (const QString &expected :
         { QStringLiteral("11.222.333/0001-81"), QStringLiteral("FORNECEDOR DO RESUMO LTDA"), QStringLiteral("111222333444"),
           QStringLiteral("11.444.777/0001-61"), QStringLiteral("CLIENTE REGISTRADO SA"), QStringLiteral("10/05/2023"),
           QStringLiteral("14:35:12"), QStringLiteral("135230000999999"), QStringLiteral("1.234,56"), QStringLiteral("529.982.247-25"),
           QStringLiteral("000.009.999") })
        QVERIFY2(text.contains(expected), qPrintable(expected));
    QVERIFY(!text.contains(QStringLiteral("PRODUTO DE TESTE")));
}

// Hostile and unusual notes: every sheet prints, nothing is lost from what must show.
void TestDanfe::badInputPrintsWhole_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("minPages");
    QTest::addColumn<QStringList>("mustShow");

    QTest::newRow("990 items") << QStringLiteral("items-990") << 10
                               << QStringList { QStringLiteral("PRODUTO DE TESTE 990 "), QStringLiteral("PRODUTO DE TESTE 500 ") };
    QTest::newRow("5000-char infCpl") << QStringLiteral("infcpl-5000") << 1
                                      << QStringList { QStringLiteral("INICIO-DO-TEXTO"), QStringLiteral("FIM-DO-TEXTO") };
    QTest::newRow("12000-char infCpl") << QStringLiteral("infcpl-12000") << 2
                                       << QStringList { QStringLiteral("INICIO-DO-TEXTO"), QStringLiteral("FIM-DO-TEXTO"),
                                                        QStringLiteral("DADOS ADICIONAIS (CONTINUAÇÃO)"),
                                                        QStringLiteral("(continua na folha seguinte)") };
    QTest::newRow("long names") << QStringLiteral("long-names") << 1
                                << QStringList { QStringLiteral("AÇÚCAR & ÁLCOOL INDÚSTRIA E COMÉRCIO DE PRODUTOS ALIMENTÍCIOS"),
                                                 QStringLiteral("JOÃO & MARIA DISTRIBUIÇÃO DE ELETRÔNICOS E ELETRODOMÉSTICOS") };
    QTest::newRow("no transp, cobr, dest IE") << QStringLiteral("no-optional") << 1 << QStringList { QStringLiteral("CLIENTE EXEMPLO SA") };
    QTest::newRow("foreign addressee") << QStringLiteral("foreign") << 1
                                       << QStringList { QStringLiteral("ID ESTRANGEIRO"), QStringLiteral("X12345") };
    QTest::newRow("cancelled") << QStringLiteral("cancelled") << 1 << QStringList { QStringLiteral("NF-e CANCELADA") };
    QTest::newRow("denied") << QStringLiteral("denied") << 1
                            << QStringList { QStringLiteral("USO DENEGADO"), QStringLiteral("PROTOCOLO DE DENEGAÇÃO DE USO") };
    QTest::newRow("IBS/CBS") << QStringLiteral("reform") << 1
                             << QStringList { QStringLiteral("VALOR DA CBS"), QStringLiteral("0,90"), QStringLiteral("VALOR TOTAL DO IBS"),
                                              QStringLiteral("0,10") };
    QTest::newRow("ISSQN, layout 2.00") << QStringLiteral("issqn-2.00") << 1
                                        << QStringList { QStringLiteral("CÁLCULO DO ISSQN"), QStringLiteral("7,50") };
    QTest::newRow("layout 1.10") << QStringLiteral("layout-1.10") << 1 << QStringList { QStringLiteral("PRODUTO DE TESTE 2 ") };
}

void TestDanfe::badInputPrintsWhole()
{
    QFETCH(QString, name);
    QFETCH(int, minPages);
    QFETCH(QStringList, mustShow);

    NFeRecipe r;
    r.items = 2;
    danfe::Situacao situacao = danfe::Situacao::Normal;
    if (name == QLatin1String("items-990")) {
        r.items = 990;
    } else if (name.startsWith(QLatin1String("infcpl-"))) {
        const int size = name.mid(7).toInt();
        QString t = QStringLiteral("INICIO-DO-TEXTO ");
        while (t.size() < size)
            t += QStringLiteral("Mercadoria entregue conforme pedido, conferir volumes & lacres; ");
        t.truncate(size - 13);
        t.truncate(t.lastIndexOf(QLatin1Char(' ')));
        r.infCpl = t + QStringLiteral(" FIM-DO-TEXTO");
        r.items = 20;
    } else if (name == QLatin1String("long-names")) {
        r.emitName = QStringLiteral("AÇÚCAR & ÁLCOOL INDÚSTRIA E COMÉRCIO DE PRODUTOS ALIMENTÍCIOS");
        r.destName = QStringLiteral("JOÃO & MARIA DISTRIBUIÇÃO DE ELETRÔNICOS E ELETRODOMÉSTICOS");
        r.xProd = QStringLiteral(
            "DESCRIÇÃO LONGA DE PRODUTO COM ACENTUAÇÃO & SÍMBOLOS PARA OCUPAR A LARGURA TODA DA COLUNA DE DESCRIÇÃO DO ITEM");
        r.infAdProd = QStringLiteral("Lote 123; validade 12/2025 & outras informações adicionais do produto");
    } else if (name == QLatin1String("no-optional")) {
        r.withTransp = false;
        r.withCobr = false;
        r.destIE.clear();
        r.infCpl.clear();
    } else if (name == QLatin1String("foreign")) {
        r.destCnpj.clear();
        r.destCpf.clear();
        r.destIE.clear();
    } else if (name == QLatin1String("cancelled")) {
        situacao = danfe::Situacao::Cancelada;
    } else if (name == QLatin1String("denied")) {
        r.cStat = QStringLiteral("302");
    } else if (name == QLatin1String("reform")) {
        r.withReform = true;
    } else if (name == QLatin1String("issqn-2.00")) {
        r.layout = QStringLiteral("2.00");
        r.withIssqn = true;
    } else if (name == QLatin1String("layout-1.10")) {
        r.layout = QStringLiteral("1.10");
    }
    danfe::DanfeNote note = noteOf(r);
    if (situacao != danfe::Situacao::Normal)
        note.situacao = situacao;
    if (name == QLatin1String("denied"))
        QCOMPARE(note.situacao, danfe::Situacao::Denegada);

    const QString folder = keepFolder(name);
    QDir().mkpath(folder);
    const QString pdf = QDir(folder).filePath(QStringLiteral("danfe.pdf"));
    QVERIFY(danfe::writePdf({ note }, pdf).ok());
    const int pages = pdfPages(pdf);
    QVERIFY2(pages >= minPages, qPrintable(QString::number(pages)));
    QCOMPARE(danfe::DanfeRenderer(note).pageCount(), pages);
    const QString text = flat(pdfText(pdf));
    for (const QString &s : mustShow)
        QVERIFY2(text.contains(s), qPrintable(s));
    // Every item, once, on some sheet.
    if (name != QLatin1String("long-names")) {
        for (int i = 1; i <= r.items; ++i)
            QVERIFY2(text.contains(QStringLiteral("PRODUTO DE TESTE %1 ").arg(i)), qPrintable(QString::number(i)));
    }
    if (name.startsWith(QLatin1String("infcpl-"))) {
        // Word for word, across the sheets.
        const QString expected = flat(r.infCpl);
        QCOMPARE(text.count(QStringLiteral("conferir volumes & lacres;")), expected.count(QStringLiteral("conferir volumes & lacres;")));
    }
    if (name == QLatin1String("items-990")) {
        const QStringList pngs = pdfToPngs(pdf, folder, 110);
        QCOMPARE(pngs.size(), pages);
    } else {
        pdfToPngs(pdf, folder);
    }
}

// A batch in one file: the sheets of each note one after the other; and the same as bytes.
void TestDanfe::manyNotesInOnePdfAndBytes()
{
    QList<danfe::DanfeNote> notes;
    int expected = 0;
    for (int i = 0; i < 5; ++i) {
        NFeRecipe r;
        r.nNF = 700 + i;
        r.items = 1 + i * 20;
        notes << noteOf(r);
        expected += danfe::DanfeRenderer(notes.last()).pageCount();
    }
    notes << danfe::partialDanfe(summaryRow());
    ++expected;
    auto bytes = danfe::pdfBytes(notes);
    QVERIFY(bytes.ok());
    QVERIFY(bytes->startsWith("%PDF-"));
    QTemporaryDir tmp;
    const QString pdf = tmp.filePath(QStringLiteral("lote.pdf"));
    QFile f(pdf);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(*bytes);
    f.close();
    QCOMPARE(pdfPages(pdf), expected);
    const QString text = flat(pdfText(pdf));
    for (const danfe::DanfeNote &n : notes)
        QVERIFY(text.contains(groups(n.doc.chave)));
    // Nothing to print is an error, not an empty file.
    QVERIFY(!danfe::pdfBytes({}).ok());
}

void TestDanfe::unwritablePathFailsAndLeavesNothing()
{
    QTemporaryDir tmp;
    const QString missing = tmp.filePath(QStringLiteral("nao/existe/x.pdf"));
    const Status s = danfe::writePdf({ danfe::partialDanfe(summaryRow()) }, missing);
    QVERIFY(!s.ok());
    QVERIFY(s.error().message.contains(missing));
    QVERIFY(!QFileInfo::exists(missing));
    // An abandoned batch leaves no file behind.
    const QString path = tmp.filePath(QStringLiteral("abandonado.pdf"));
    {
        danfe::PdfWriter w(path);
        QVERIFY(w.add(danfe::partialDanfe(summaryRow())).ok());
    }
    QVERIFY(!QFileInfo::exists(path));
    QVERIFY(QDir(tmp.path()).entryList(QDir::Files).isEmpty());
}

QTEST_MAIN(TestDanfe)
#include "tst_danfe.moc"
