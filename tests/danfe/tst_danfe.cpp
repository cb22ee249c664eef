/*
 * Renders DANFE PDFs from generated NF-e files and from summary rows, then checks the files with
 * poppler and zbar tools run for real: page counts, barcodes that read back as the access key,
 * extracted text, embedded fonts, margins and font sizes. Each case builds a danfe::DanfeNote,
 * either through noteOf (generator XML read by documents::readNFeText) or through
 * partialDanfe(summaryRow()), and writes it with writePdf, pdfBytes or PdfWriter. What pdftotext,
 * pdftoppm, pdfinfo and pdffonts report is then compared with what DanfeRenderer says, such as its
 * page count. Text checks go through flat, so a line break in the extracted text does not split a
 * searched phrase. initTestCase must load the fonts before any case renders.
 */
#include "danfe/danfepdf.h"
#include "danfe/danferenderer.h"
#include "danfe/danfesource.h"
#include "documents/nfereader.h"

#include "pdfraster.h"
#include "pdftools.h"
#include "support/nfegen.h"
#include "support/testenv.h"

#include <QFile>
#include <QDate>
#include <QImage>
#include <QMap>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <cmath>
#include <iterator>

using namespace kesta;
using namespace kesta::test;

namespace {

// Builds a note the way a user's file is read: the recipe's XML goes through
// documents::readNFeText and the first document is kept. Its situation is derived from the
// document itself rather than set by the caller.
danfe::DanfeNote noteOf(const NFeRecipe &recipe)
{
    auto docs = documents::readNFeText(nfeFile(recipe));
    // A generator or reader failure aborts the whole run with qFatal instead of failing one case,
    // since no later check means anything without the note.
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
    // Not a temporary folder: the PDFs and PNGs stay under the build folder after the run, one
    // subfolder per case name, and pdfToPngs clears old PNGs there before each render.
    return QDir(buildDir()).filePath(QStringLiteral("danfe-pages/") + name);
}

// A key whose issuer CNPJ (12.ABC.345/01DE-35) has letters.
const QString kAlphanumericKey = QStringLiteral("12261112ABC34501DE35550010000013361714407494");

// Splits a key into blocks of four joined by single spaces. For example
// "35230511222333000181550010000099991100009999" becomes "3523 0511 2223 3300 0181 5500 1000 0099
// 9911 0000 9999"; a length not divisible by four leaves a shorter last block.
QString groups(const QString &key)
{
    QStringList g;
    for (int i = 0; i < key.size(); i += 4)
        g << key.mid(i, 4);
    return g.join(QLatin1Char(' '));
}

// Text as pdftotext gives it, with runs of blanks made one.
// pt-BR money as the DANFE prints it.
QString num(const Decimal &d)
{
    // Works in cents: the whole part gets a dot every three digits counted from the right, and the
    // remainder is padded to two digits. So 123456 cents gives "1234", then "1.234", then
    // "1.234,56"; 5985533 cents gives "59.855,33".
    const qint64 c = d.cents();
    QString whole = QString::number(c / 100);
    for (int i = int(whole.size()) - 3; i > 0; i -= 3)
        whole.insert(i, QLatin1Char('.'));
    return whole + QLatin1Char(',') + QStringLiteral("%1").arg(c % 100, 2, 10, QLatin1Char('0'));
}

QString flat(const QString &t)
{
    // Every run of whitespace, line breaks included, becomes one space, so a phrase that pdftotext
    // wraps over two lines still matches a single-spaced search string.
    return QString(t).replace(QRegularExpression(QStringLiteral("\\s+")), QStringLiteral(" "));
}

danfe::SummaryRow summaryRow()
{
    // A fixed row whose values reappear verbatim in the checks: valor 123456 cents is looked for
    // as "1.234,56", recebimento as "14:35:12", and both CNPJs in their punctuated forms.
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
    // Fonts must be loaded before any DanfeRenderer or writePdf call; if loading fails, QtTest
    // runs none of the cases.
    void initTestCase() { QVERIFY(danfe::DanfeRenderer::loadFonts()); }

    void pagesReadAndBarcodeDecodes_data();
    void pagesReadAndBarcodeDecodes();
    void partialDanfeFromTheRow();
    void badInputPrintsWhole_data();
    void badInputPrintsWhole();
    void manyNotesInOnePdfAndBytes();
    void unwritablePathFailsAndLeavesNothing();
    void exactQuantitiesAndUnitValues();
    void cancellationInTheFile_data();
    void cancellationInTheFile();
    void marginsAndMinimumSizes();
    void phonesAsWritten_data();
    void phonesAsWritten();
    void absentWeightsAreBlank();
    void instalmentsWithTheSetting();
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
    // Each row gives a folder name, an item count, an addressee CPF (empty keeps the generator's
    // CNPJ addressee), whether to print from a summary row, the fewest sheets expected and the
    // issuer CNPJ. With 41 items the note is expected to spill onto a second sheet.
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
        // For a summary row with letters in the issuer, both the key and the CNPJ are swapped, so
        // the row stays consistent with kAlphanumericKey.
        if (!issuer.isEmpty()) {
            row.chave = kAlphanumericKey;
            row.cpfcnpj = CpfCnpj::fromText(issuer);
        }
        note = danfe::partialDanfe(row);
    } else {
        NFeRecipe r;
        r.items = items;
        // nNF follows the item count (1041 for 41 items), so each row's note carries its own
        // number.
        r.nNF = 1000 + items;
        if (!issuer.isEmpty()) {
            r.emitCnpj = issuer;
            r.destCnpj = QStringLiteral("AB1CD2EF000170"); // alphanumeric too
            // An alphanumeric issuer also gets an alphanumeric addressee and its own aamm value.
            r.aamm = QStringLiteral("2611");
        }
        if (!destCpf.isEmpty()) {
            // A CPF addressee replaces the CNPJ one: CNPJ and IE are cleared so the document names
            // only the person, whose CPF is later looked for as "529.982.247-25".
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
    // The renderer's page count is the reference: pdfinfo must report the same number, and
    // pdftoppm must produce exactly one PNG per page.
    QVERIFY(renderer.pageCount() >= minPages);
    QCOMPARE(pdfPages(pdf), renderer.pageCount());
    // A key with letters takes 354 modules against the 277 of a numeric one in the same width (0.25 mm
    // a module against 0.31 mm): read as a printer prints it (300 dpi); at 150 dpi zbar misses its bars.
    const QStringList pngs = pdfToPngs(pdf, folder, issuer.isEmpty() ? 150 : 300);
    QCOMPARE(pngs.size(), renderer.pageCount());
    // zbarimg must find exactly one barcode per sheet, and its raw text must equal the whole key,
    // so a misread digit and a second symbol both fail.
    for (const QString &png : pngs)
        QCOMPARE(barcodes(png), QStringList { note.doc.chave });

    const QString text = flat(pdfText(pdf));
    QVERIFY(text.contains(QStringLiteral("DANFE")));
    QVERIFY(text.contains(groups(note.doc.chave)));
    // Expects "FOLHA 1/n" and, when there is more than one sheet, "FOLHA n/n", with n taken from
    // the renderer; for 2 sheets that is "FOLHA 1/2" and "FOLHA 2/2".
    QVERIFY(text.contains(QStringLiteral("FOLHA 1/%1").arg(renderer.pageCount())));
    if (renderer.pageCount() > 1)
        QVERIFY(text.contains(QStringLiteral("FOLHA %1/%1").arg(renderer.pageCount())));
    // The trailing space keeps "PRODUTO DE TESTE 1 " from being satisfied by item 10 or item 41.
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
    // pdffonts prints a header and a dashed rule before its font rows, hence mid(2); each
    // remaining non-empty row must have a " yes " column.
    for (const QString &line : fonts.split(QLatin1Char('\n')).mid(2, -1)) {
        if (!line.trimmed().isEmpty())
            QVERIFY2(line.contains(QStringLiteral(" yes ")), qPrintable(line));
    }
}

// Only the row's values, as the partial document takes them; the page says it is a summary.
void TestDanfe::partialDanfeFromTheRow()
{
    // partialDanfe is expected to copy each field of the row into the matching NF-e field and to
    // leave items, nNF, infCpl and the carrier empty.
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
    // The total is stored at scale 4: the row's 123456 cents become 12345600 units, that is
    // 1234.5600.
    QCOMPARE(n.doc.total.vNF.scale, 4);
    QCOMPARE(n.doc.total.vNF.units, qint64(12345600));
    QVERIFY(n.doc.items.isEmpty() && n.doc.ide.nNF.isEmpty() && n.doc.infCpl.isEmpty() && n.doc.transp.xNome.isEmpty());

    // Empty digest, protocol and IE, an unknown recipient and an unknown tpNF still make a document.
    danfe::SummaryRow bare = row;
    bare.digVal.clear();
    bare.protocolo.clear();
    bare.ie.clear();
    bare.nomeCliente.clear();
    // A tpNF of -1 leaves the document's tpNF empty, and a person's CPF in the row lands in
    // emitente.CPF instead of CNPJ.
    bare.tpNF = -1;
    bare.cpfcnpj = CpfCnpj::fromNumber(52998224725LL); // a person
    const danfe::DanfeNote b = danfe::partialDanfe(bare);
    QCOMPARE(b.doc.emitente.CPF, QStringLiteral("52998224725"));
    QVERIFY(b.doc.ide.tpNF.isEmpty());

    QTemporaryDir tmp;
    const QString pdf = tmp.filePath(QStringLiteral("p.pdf"));
    // Both partial notes go in one PDF, so the summary banner must appear exactly twice.
    QVERIFY(danfe::writePdf({ n, b }, pdf).ok());
    const QString text = flat(pdfText(pdf));
    QCOMPARE(text.count(QStringLiteral("DANFE PARCIAL - IMPRESSO A PARTIR DO RESUMO DA NF-e")), 2);
    for (const QString &expected :
         { QStringLiteral("11.222.333/0001-81"), QStringLiteral("FORNECEDOR DO RESUMO LTDA"), QStringLiteral("111222333444"),
           QStringLiteral("11.444.777/0001-61"), QStringLiteral("CLIENTE REGISTRADO SA"), QStringLiteral("10/05/2023"),
           QStringLiteral("14:35:12"), QStringLiteral("135230000999999"), QStringLiteral("1.234,56"), QStringLiteral("529.982.247-25"),
           QStringLiteral("000.009.999") })
        QVERIFY2(text.contains(expected), qPrintable(expected));
    // A summary carries no items, so no product line may appear.
    QVERIFY(!text.contains(QStringLiteral("PRODUTO DE TESTE")));
}

// Hostile and unusual notes: every sheet prints, nothing is lost from what must show.
void TestDanfe::badInputPrintsWhole_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("minPages");
    QTest::addColumn<QStringList>("mustShow");

    // Each row gives a name, which also selects the recipe changes in badInputPrintsWhole, the
    // fewest sheets, and strings the extracted text must contain; 990 items must take at least 10
    // sheets.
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
    // The row name chooses what to change on a two-item default recipe; a name not listed keeps
    // the recipe unchanged.
    if (name == QLatin1String("items-990")) {
        r.items = 990;
    } else if (name.startsWith(QLatin1String("infcpl-"))) {
        // "infcpl-" is seven characters, so mid(7) yields the wanted length, 5000 or 12000.
        const int size = name.mid(7).toInt();
        QString t = QStringLiteral("INICIO-DO-TEXTO ");
        while (t.size() < size)
            t += QStringLiteral("Mercadoria entregue conforme pedido, conferir volumes & lacres; ");
        // Room is kept for the 13 characters of " FIM-DO-TEXTO", and the cut then goes back to the
        // last space so no word is split. For 5000 the text is cut to 4987 characters, then to the
        // last blank, before the end marker is added, so the result never exceeds 5000.
        t.truncate(size - 13);
        t.truncate(t.lastIndexOf(QLatin1Char(' ')));
        r.infCpl = t + QStringLiteral(" FIM-DO-TEXTO");
        // Twenty items make the long text share the sheet with a real items table.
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
        // The generated XML holds no cancellation, so it is forced on the note after reading;
        // denial instead comes from cStat 302 in the file and must be found by the reader.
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
    // situacao is overridden only for the cancelled row, so this compares the reader's own result
    // for cStat 302.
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
        // (A phrase may break across two sheets: its last word is counted.)
        QCOMPARE(text.count(QStringLiteral("lacres;")), expected.count(QStringLiteral("lacres;")));
    }
    if (name == QLatin1String("items-990")) {
        // The 990-item case is rasterised at 110 dpi and its PNG count checked against pdfinfo;
        // the other rows are rasterised at 150 dpi only for the kept folder.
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
    // Five notes with 1, 21, 41, 61 and 81 items and numbers 700 to 704. The expected count adds
    // each renderer's page count, plus one sheet for the partial note appended after them.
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
    // The bytes must begin with a PDF header; they are then written to a file so that pdfinfo and
    // pdftotext can read them.
    QVERIFY(bytes->startsWith("%PDF-"));
    QTemporaryDir tmp;
    const QString pdf = tmp.filePath(QStringLiteral("lote.pdf"));
    QFile f(pdf);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(*bytes);
    f.close();
    QCOMPARE(pdfPages(pdf), expected);
    const QString text = flat(pdfText(pdf));
    // Each note's grouped key must appear, the partial note's included, so no note of the batch is
    // lost.
    for (const danfe::DanfeNote &n : notes)
        QVERIFY(text.contains(groups(n.doc.chave)));
    // Nothing to print is an error, not an empty file.
    QVERIFY(!danfe::pdfBytes({}).ok());
}

void TestDanfe::unwritablePathFailsAndLeavesNothing()
{
    QTemporaryDir tmp;
    // The path lies in two folders that do not exist, so the write must fail, name the path in its
    // message and create nothing.
    const QString missing = tmp.filePath(QStringLiteral("nao/existe/x.pdf"));
    const Status s = danfe::writePdf({ danfe::partialDanfe(summaryRow()) }, missing);
    QVERIFY(!s.ok());
    QVERIFY(s.error().message.contains(missing));
    QVERIFY(!QFileInfo::exists(missing));
    // An abandoned batch leaves no file behind.
    const QString path = tmp.filePath(QStringLiteral("abandonado.pdf"));
    {
        // A PdfWriter given one note and destroyed without finishing must leave neither the target
        // nor any other file in the folder.
        danfe::PdfWriter w(path);
        QVERIFY(w.add(danfe::partialDanfe(summaryRow())).ok());
    }
    QVERIFY(!QFileInfo::exists(path));
    QVERIFY(QDir(tmp.path()).entryList(QDir::Files).isEmpty());
}

// Quantity and unit value exactly as the XML has them, so each line's quantity x unit value is its total.
void TestDanfe::exactQuantitiesAndUnitValues()
{
    struct Line
    {
        // Per item: the XML's qCom, vUnCom and vProd, then the quantity and the unit value the
        // page is expected to print.
        const char *qCom, *vUnCom, *vProd, *shownQ, *shownV;
    };
    // By default at least two decimals are printed and trailing zeros beyond them are dropped. So
    // "3.0000" shows as "3,00" and "13.0390200000" as "13,03902", and the integer part takes
    // thousand dots, as in "23.942,1312".
    const Line lines[] = {
        { "1.2345", "55.7455000000", "68.82", "1,2345", "55,7455" },
        { "3.0000", "13.0390200000", "39.12", "3,00", "13,03902" },
        { "2.5000", "23942.1312", "59855.33", "2,50", "23.942,1312" },
        { "10.0000", "1.5000000000", "15.00", "10,00", "1,50" },
        { "7.0000", "0.1234567891", "0.86", "7,00", "0,1234567891" },
    };
    NFeRecipe r;
    r.items = int(std::size(lines));
    danfe::DanfeNote note = noteOf(r);
    for (int i = 0; i < r.items; ++i) {
        documents::NFeItem &it = note.doc.items[i];
        const QString q = QString::fromLatin1(lines[i].qCom), v = QString::fromLatin1(lines[i].vUnCom);
        // The scale is the count of digits after the point: "55.7455000000" (13 characters, point
        // at index 2) parses with 10 decimals and keeps its trailing zeros as written.
        it.qCom = *Decimal::parse(q, int(q.size() - q.indexOf(QLatin1Char('.')) - 1));
        it.vUnCom = *Decimal::parse(v, int(v.size() - v.indexOf(QLatin1Char('.')) - 1));
        it.vProd = *Decimal::parse(QString::fromLatin1(lines[i].vProd));
        it.xProd = QStringLiteral("ITEM%1").arg(i);
    }
    const QString folder = keepFolder(QStringLiteral("exact-values"));
    QDir().mkpath(folder);
    const QString pdf = QDir(folder).filePath(QStringLiteral("danfe.pdf"));
    QVERIFY(danfe::writePdf({ note }, pdf, danfe::DanfeSettings {}).ok());
    pdfToPngs(pdf, folder);
    // Each item's line: ... UN quantity unit-value total ...
    const QStringList text = pdfText(pdf, true).split(QLatin1Char('\n'));
    // Turns the printed pt-BR form back into parseable text: "23.942,1312" becomes "23942.1312".
    const auto value = [](QString t) { return t.remove(QLatin1Char('.')).replace(QLatin1Char(','), QLatin1Char('.')); };
    for (int i = 0; i < r.items; ++i) {
        const QString name = QStringLiteral("ITEM%1").arg(i);
        // Layout mode keeps a table row on one line, so the line naming the item holds, after
        // "UN", its quantity, unit value and total in that order.
        const auto line = std::find_if(text.begin(), text.end(), [&](const QString &l) { return l.contains(name + QLatin1Char(' ')); });
        QVERIFY2(line != text.end(), qPrintable(name));
        const QStringList cells = line->simplified().split(QLatin1Char(' '));
        const qsizetype un = cells.indexOf(QStringLiteral("UN"));
        QVERIFY2(un > 0 && un + 3 < cells.size(), qPrintable(*line));
        QCOMPARE(cells[un + 1], QString::fromLatin1(lines[i].shownQ));
        QCOMPARE(cells[un + 2], QString::fromLatin1(lines[i].shownV));
        // The total must be the XML's vProd formatted by num; for example 59855.33 prints as
        // "59.855,33".
        QCOMPARE(cells[un + 3], num(*Decimal::parse(QString::fromLatin1(lines[i].vProd))));
        // What the page says multiplies out to what the page says.
        const auto q = Decimal::parse(value(cells[un + 1]), 4);
        const auto v = Decimal::parse(value(cells[un + 2]), 10);
        QVERIFY(q && v);
        // The units at scales 4 and 10 are scaled back and multiplied, and the product rounded to
        // hundredths must equal the printed total. For example, 1,2345 x 55,7455 = 68,8178...,
        // which rounds to 6882, the 68,82 on the page.
        const long double product = (long double)q->units / 1e4L * (long double)v->units / 1e10L;
        QCOMPARE(qint64(std::llround(product * 100)), Decimal::parse(value(cells[un + 3]))->units);
    }
    // The setting is the least: four decimals everywhere when asked for.
    danfe::DanfeSettings four;
    // With four decimals asked for, shorter values are padded ("3,0000", "1,5000"), while longer
    // ones keep all their digits ("13,03902", "0,1234567891").
    four.casasQCom = 4;
    four.casasVUnCom = 4;
    const QString pdf4 = QDir(folder).filePath(QStringLiteral("danfe-4.pdf"));
    QVERIFY(danfe::writePdf({ note }, pdf4, four).ok());
    const QString t4 = flat(pdfText(pdf4));
    for (const QString &s : { QStringLiteral("3,0000"), QStringLiteral("13,03902"), QStringLiteral("1,5000"), QStringLiteral("0,1234567891") })
        QVERIFY2(t4.contains(s), qPrintable(s));
}

// A cancellation the issuer appended to the note's own file marks the DANFE; an event that is not a
// registered cancellation of this key does not.
void TestDanfe::cancellationInTheFile_data()
{
    QTest::addColumn<QString>("appended"); // %1: the key
    QTest::addColumn<QString>("mark");     // what the page must say; empty: no mark
    // The answer template takes %1 for the key, %2 for cStat and %3 for the event type, which also
    // fills the Id.
    const QString ret = QStringLiteral("<retEvento versao=\"1.00\"><infEvento Id=\"ID%3\"><tpAmb>1</tpAmb><verAplic>SP</verAplic>"
                                       "<cOrgao>35</cOrgao><cStat>%2</cStat><xMotivo>Evento registrado</xMotivo><chNFe>%1</chNFe>"
                                       "<tpEvento>%3</tpEvento><nSeqEvento>1</nSeqEvento><nProt>135230000888888</nProt>"
                                       "</infEvento></retEvento>");
    const QString proc = QStringLiteral("<procEventoNFe versao=\"1.00\"><evento versao=\"1.00\"><infEvento Id=\"ID%3\"><cOrgao>35</cOrgao>"
                                        "<tpAmb>1</tpAmb><chNFe>%1</chNFe><tpEvento>%3</tpEvento><nSeqEvento>1</nSeqEvento>"
                                        "<detEvento versao=\"1.00\"><descEvento>Cancelamento</descEvento></detEvento></infEvento></evento>")
        + ret + QStringLiteral("</procEventoNFe>");
    // A three-argument arg fills %1, %2 and %3 in one pass. Passing "%1" as the first value leaves
    // a fresh %1 in place, so cancellationInTheFile can put the note's own key there later.
    QTest::newRow("retEvento 110111 cStat 135") << ret.arg(QStringLiteral("%1"), QStringLiteral("135"), QStringLiteral("110111"))
                                                << QStringLiteral("NF-e CANCELADA");
    QTest::newRow("procEventoNFe 110112 cStat 155") << proc.arg(QStringLiteral("%1"), QStringLiteral("155"), QStringLiteral("110112"))
                                                    << QStringLiteral("NF-e CANCELADA");
    QTest::newRow("retEvento 110111 cStat 136") << ret.arg(QStringLiteral("%1"), QStringLiteral("136"), QStringLiteral("110111"))
                                                << QStringLiteral("NF-e CANCELADA");
    // The rows from here on are expected to stay unmarked: a refused cStat, a confirmation event,
    // a cancellation naming another key, and an event with no answer at all.
    QTest::newRow("refused cancellation (573)") << ret.arg(QStringLiteral("%1"), QStringLiteral("573"), QStringLiteral("110111")) << QString();
    QTest::newRow("confirmation (210200)") << ret.arg(QStringLiteral("%1"), QStringLiteral("135"), QStringLiteral("210200")) << QString();
    // This row's key is already filled in, so its text holds no %1.
    QTest::newRow("another note's cancellation")
        << ret.arg(QStringLiteral("35230511222333000181550010000099991100009999"), QStringLiteral("135"), QStringLiteral("110111")) << QString();
    QTest::newRow("event without its answer") << QStringLiteral("<evento><infEvento><chNFe>%1</chNFe><tpEvento>110111</tpEvento></infEvento></evento>")
                                              << QString();
}

void TestDanfe::cancellationInTheFile()
{
    QFETCH(QString, appended);
    QFETCH(QString, mark);
    NFeRecipe r;
    r.nNF = 3131;
    QByteArray xml = nfeFile(r);
    // Rows with a %1 get the recipe's own key; the row for another note's key has none and goes in
    // as written.
    const QString events = appended.contains(QLatin1String("%1")) ? appended.arg(nfeKey(r)) : appended;
    // The events go inside nfeProc, right before its closing tag, in the same file as the note.
    xml.replace("</nfeProc>", QByteArray(events.toUtf8() + "</nfeProc>"));
    QTemporaryDir tmp;
    const QString path = tmp.filePath(QStringLiteral("nota.xml"));
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(xml);
    f.close();
    // Read through notesFromFile, the path that is expected to see the appended events, rather
    // than through noteOf.
    auto notes = danfe::notesFromFile(path);
    QVERIFY2(notes.ok(), notes.ok() ? "" : qPrintable(notes.error().message));
    QCOMPARE(notes->size(), 1);
    // The situation and the printed mark must agree: Cancelada with "NF-e CANCELADA" for the
    // marked rows, Normal without it for the rest.
    QCOMPARE(notes->first().situacao, mark.isEmpty() ? danfe::Situacao::Normal : danfe::Situacao::Cancelada);
    const QString pdf = tmp.filePath(QStringLiteral("danfe.pdf"));
    QVERIFY(danfe::writePdf(*notes, pdf).ok());
    const QString text = flat(pdfText(pdf));
    QCOMPARE(text.contains(QStringLiteral("NF-e CANCELADA")), !mark.isEmpty());
}

// The margins a printer can print, and the sizes the DANFE rules ask for: read off the PDF itself.
void TestDanfe::marginsAndMinimumSizes()
{
    NFeRecipe r;
    r.items = 41;
    // Forty-one items, the IBS/CBS block, a long issuer name and 60 repetitions of a long sentence
    // push the frame toward every edge and onto at least two sheets.
    r.withReform = true;
    r.emitName = QStringLiteral("AÇÚCAR & ÁLCOOL INDÚSTRIA E COMÉRCIO DE PRODUTOS ALIMENTÍCIOS");
    danfe::DanfeNote note = noteOf(r);
    note.doc.infCpl = QString(QStringLiteral("Texto adicional bem longo para chegar perto das bordas. ")).repeated(60);
    danfe::DanfeSettings withFatura;
    withFatura.exibeCampoFatura = true;
    const QString folder = keepFolder(QStringLiteral("margins"));
    QDir().mkpath(folder);

    struct Case
    {
        QString name;
        danfe::DanfeSettings settings;
        double minMm; // from every edge
    };
    // minMm is the least gap to every edge: the default settings must keep 5 mm, and printer
    // margins of 10 mm on each side must keep 10 mm.
    const QList<Case> cases = {
        { QStringLiteral("default"), withFatura, 5.0 },
        { QStringLiteral("printer-10mm"), withFatura.withPrinterMargins(10, 10, 10, 10), 10.0 },
    };
    for (const Case &c : cases) {
        const QString pdf = QDir(folder).filePath(c.name + QStringLiteral(".pdf"));
        QVERIFY(danfe::writePdf({ note }, pdf, c.settings).ok());
        const int dpi = 150;
        const QStringList pngs = pdfToPngs(pdf, QDir(folder).filePath(c.name), dpi);
        QVERIFY(pngs.size() >= 2);
        // At 150 dpi, 5 mm is 5 / 25.4 x 150, about 29.5 pixels, and 10 mm about 59.1; a
        // half-pixel tolerance absorbs the rounding of the raster.
        const double minPx = c.minMm / 25.4 * dpi;
        for (const QString &png : pngs) {
            const QRect ink = inkBounds(png);
            const QImage img(png);
            QVERIFY(!ink.isNull());
            // The right and bottom gaps are measured to the last pixel column and row, hence width
            // - 1 - right and height - 1 - bottom.
            const double gaps[4] = { double(ink.left()), double(ink.top()), double(img.width() - 1 - ink.right()),
                                     double(img.height() - 1 - ink.bottom()) };
            for (double g : gaps)
                QVERIFY2(g >= minPx - 0.5, qPrintable(QStringLiteral("%1: %2 mm da borda").arg(png).arg(g / dpi * 25.4)));
            // The frame reaches close to the margins: the sheet is used, not shrunk.
            QVERIFY2(gaps[0] / dpi * 25.4 <= c.settings.margemEsquerda + 0.3 && gaps[2] / dpi * 25.4 <= c.settings.margemDireita + 0.3,
                     qPrintable(QStringLiteral("%1: %2 / %3 mm").arg(png).arg(gaps[0] / dpi * 25.4).arg(gaps[2] / dpi * 25.4)));
        }
        // Words too (pdftotext's boxes, in points).
        const double minPt = c.minMm / 25.4 * 72;
        // 595.28 x 841.89 points is the A4 sheet, and 5 mm is about 14.17 points, so every word
        // box must lie at least that far inside each edge, within 0.3 pt.
        for (const PdfWord &w : pdfWords(pdf)) {
            QVERIFY2(w.xMin >= minPt - 0.3 && w.yMin >= minPt - 0.3 && w.xMax <= 595.28 - minPt + 0.3 && w.yMax <= 841.89 - minPt + 0.3,
                     qPrintable(w.text));
        }
    }

    // Sizes: nothing outside the items table under 6 pt; "Nº", "SÉRIE", "FOLHA" 10 pt or more; the
    // items' headers 5 pt or more; "DANFE" 12 pt or more.
    const QString pdf = QDir(folder).filePath(QStringLiteral("default.pdf"));
    const QList<PdfWord> words = pdfWords(pdf);
    QList<PdfWord> firstSheet;
    std::copy_if(words.begin(), words.end(), std::back_inserter(firstSheet), [](const PdfWord &w) { return w.page == 0; });
    const auto find = [&](const QString &t) {
        return std::find_if(firstSheet.begin(), firstSheet.end(), [&](const PdfWord &w) { return w.text == t; });
    };
    // The items' title, "DADOS DOS PRODUTOS / SERVIÇOS".
    auto headers = firstSheet.end();
    // pdftotext gives one box per word, so the title is found as "DADOS" followed at once by
    // "DOS"; its bottom edge marks the top of the items table.
    for (auto w = firstSheet.begin(); w + 1 != firstSheet.end(); ++w) {
        if (w->text == QLatin1String("DADOS") && (w + 1)->text == QLatin1String("DOS")) {
            headers = w;
            break;
        }
    }
    const auto adic = find(QStringLiteral("ADICIONAIS"));
    QVERIFY(headers != firstSheet.end() && adic != firstSheet.end());
    int numbers = 0;
    QMap<int, double> danfeTitle;
    QMap<int, double> identBottom; // the number boxes lie above the nature of the operation
    // Per page, the top of "NATUREZA" bounds the header area, where the number boxes and the title
    // lie.
    for (const PdfWord &w : words) {
        if (w.text == QStringLiteral("NATUREZA"))
            identBottom[w.page] = w.yMin;
    }
    for (const PdfWord &w : words) {
        // Only words above that bound count; on a page without "NATUREZA" the bound is 0, so every
        // word of that page is skipped.
        if (w.yMin >= identBottom.value(w.page))
            continue;
        if (w.text == QStringLiteral("Nº") || w.text == QStringLiteral("SÉRIE") || w.text == QStringLiteral("FOLHA")) {
            // 9.95, 11.95, 4.95 and 5.95 stand for 10, 12, 5 and 6 points, with a margin for the
            // rounding of poppler's boxes.
            QVERIFY2(w.points() >= 9.95, qPrintable(QStringLiteral("%1: %2 pt").arg(w.text).arg(w.points())));
            ++numbers;
        }
        if (w.text == QLatin1String("DANFE")) // the title, not the footer's "DANFE gerado pelo..."
            danfeTitle[w.page] = qMax(danfeTitle.value(w.page), w.points());
    }
    // The largest "DANFE" above the bound is kept for each page, and it must be found on at least
    // two sheets.
    QVERIFY(danfeTitle.size() >= 2);
    for (double pt : std::as_const(danfeTitle))
        QVERIFY2(pt >= 11.95, qPrintable(QString::number(pt)));
    QVERIFY(numbers >= 5 + 3); // stub and sheet 1, then sheet 2
    for (const PdfWord &w : firstSheet) {
        // A word lies in the items table when it is below the title and more than 1 pt above
        // "ADICIONAIS"; there 5 pt is enough, and elsewhere on the first sheet 6 pt is required.
        const bool items = w.yMin > headers->yMax && w.yMax < adic->yMin - 1;
        const double least = items ? 4.95 : 5.95;
        QVERIFY2(w.points() >= least, qPrintable(QStringLiteral("%1: %2 pt").arg(w.text).arg(w.points())));
    }
}

void TestDanfe::phonesAsWritten_data()
{
    QTest::addColumn<QString>("fone");
    QTest::addColumn<QString>("shown");
    // Each row gives the digits as written in the XML and the form the page must show after "Fone:
    // ". Prefixes before the area code are dropped, and a number too short to format is shown as
    // written.
    QTest::newRow("trunk prefix") << QStringLiteral("04431414900") << QStringLiteral("(44) 3141-4900");
    QTest::newRow("country code") << QStringLiteral("554431414900") << QStringLiteral("(44) 3141-4900");
    QTest::newRow("country code, mobile") << QStringLiteral("5544991234567") << QStringLiteral("(44) 99123-4567");
    QTest::newRow("trunk and carrier") << QStringLiteral("0154431414900") << QStringLiteral("(44) 3141-4900");
    QTest::newRow("area code 55") << QStringLiteral("5532221234") << QStringLiteral("(55) 3222-1234");
    QTest::newRow("10 digits") << QStringLiteral("1133334444") << QStringLiteral("(11) 3333-4444");
    QTest::newRow("11 digits") << QStringLiteral("11987654321") << QStringLiteral("(11) 98765-4321");
    QTest::newRow("8 digits") << QStringLiteral("31414900") << QStringLiteral("3141-4900");
    QTest::newRow("9 digits") << QStringLiteral("991234567") << QStringLiteral("99123-4567");
    QTest::newRow("toll-free") << QStringLiteral("08007654321") << QStringLiteral("0800 765 4321");
    QTest::newRow("too short: as written") << QStringLiteral("75319") << QStringLiteral("75319");
}

void TestDanfe::phonesAsWritten()
{
    QFETCH(QString, fone);
    QFETCH(QString, shown);
    danfe::DanfeNote note = noteOf(NFeRecipe {});
    // The same number goes to the issuer and to the addressee, so its formatted form must appear
    // exactly twice.
    note.doc.emitente.ender.fone = fone;
    note.doc.destinatario.ender.fone = fone;
    QTemporaryDir tmp;
    const QString pdf = tmp.filePath(QStringLiteral("f.pdf"));
    QVERIFY(danfe::writePdf({ note }, pdf).ok());
    const QString text = flat(pdfText(pdf));
    QVERIFY2(text.contains(QStringLiteral("Fone: ") + shown), qPrintable(text.left(600)));
    QCOMPARE(text.count(shown), 2); // the issuer's and the addressee's
}

// A weight the XML does not give is blank; one it gives is printed, zero included.
void TestDanfe::absentWeightsAreBlank()
{
    NFeRecipe r;
    QByteArray xml = nfeFile(r);
    // Confirms that the generator writes both weights, so the replacements below really remove or
    // change them.
    QVERIFY(xml.contains("<pesoL>12.500</pesoL><pesoB>13.000</pesoB>"));
    QTemporaryDir tmp;
    // Reads and renders one variant and returns its layout text; any read or write failure gives
    // an empty string, which makes the contains checks below fail.
    const auto render = [&](const QByteArray &text) {
        auto docs = documents::readNFeText(text);
        if (!docs || docs->isEmpty())
            return QString();
        danfe::DanfeNote n;
        n.doc = docs->first();
        const QString pdf = tmp.filePath(QStringLiteral("p.pdf"));
        if (!danfe::writePdf({ n }, pdf).ok())
            return QString();
        return pdfText(pdf, true);
    };
    // With both weights removed, the field title still prints, but no "0,000" stands in for the
    // missing values.
    const QString none = render(QByteArray(xml).replace("<pesoL>12.500</pesoL><pesoB>13.000</pesoB>", ""));
    QVERIFY(none.contains(QStringLiteral("PESO BRUTO")));
    QVERIFY2(!none.contains(QStringLiteral("0,000")), qPrintable(none));
    // With only the gross weight given, "13,000" prints and the net field stays blank.
    const QString gross = render(QByteArray(xml).replace("<pesoL>12.500</pesoL>", ""));
    QVERIFY(gross.contains(QStringLiteral("13,000")));
    QVERIFY(!gross.contains(QStringLiteral("0,000")));
    // A net weight written as zero is printed as "0,000" next to the gross weight.
    const QString zero = render(QByteArray(xml).replace("<pesoL>12.500</pesoL>", "<pesoL>0.000</pesoL>"));
    QVERIFY(zero.contains(QStringLiteral("0,000")) && zero.contains(QStringLiteral("13,000")));
}

// The invoice and its 12 instalments with the setting on (for the accountant's due dates); none by default.
void TestDanfe::instalmentsWithTheSetting()
{
    danfe::DanfeNote note = noteOf(NFeRecipe {});
    note.doc.cobr.nFat = QStringLiteral("FAT-777");
    note.doc.cobr.vOrig = note.doc.cobr.vLiq = Decimal::fromCents(1200000);
    note.doc.cobr.dup.clear();
    // Twelve duplicates numbered "001" to "012", due on the 10th of each month of 2024 and worth
    // 100000 + i cents, so the page must show "1.000,01" up to "1.000,12".
    for (int i = 1; i <= 12; ++i)
        note.doc.cobr.dup.append({ QStringLiteral("%1").arg(i, 3, 10, QLatin1Char('0')), QDate(2024, i, 10), Decimal::fromCents(100000 + i) });
    danfe::DanfeSettings on;
    on.exibeCampoFatura = true;
    const QString folder = keepFolder(QStringLiteral("fatura-12"));
    QDir().mkpath(folder);
    const QString pdf = QDir(folder).filePath(QStringLiteral("danfe.pdf"));
    QVERIFY(danfe::writePdf({ note }, pdf, on).ok());
    pdfToPngs(pdf, folder);
    const QString text = flat(pdfText(pdf));
    QVERIFY(text.contains(QStringLiteral("FATURA / DUPLICATAS")));
    QVERIFY(text.contains(QStringLiteral("FAT-777")));
    for (int i = 1; i <= 12; ++i) {
        const QString due = QStringLiteral("10/%1/2024").arg(i, 2, 10, QLatin1Char('0'));
        QVERIFY2(text.contains(due), qPrintable(due));
        QVERIFY(text.contains(QStringLiteral("1.000,%1").arg(i, 2, 10, QLatin1Char('0'))));
    }
    const QString off = QDir(folder).filePath(QStringLiteral("sem.pdf"));
    // With default settings the same note prints no invoice block; sem.pdf is then overwritten by
    // the next check.
    QVERIFY(danfe::writePdf({ note }, off, danfe::DanfeSettings {}).ok());
    QVERIFY(!pdfText(off).contains(QStringLiteral("FATURA / DUPLICATAS")));
    // A note without cobr has no empty block even with the setting on.
    danfe::DanfeNote bare = note;
    // An empty cobr with the setting on must not print an empty invoice block.
    bare.doc.cobr = {};
    QVERIFY(danfe::writePdf({ bare }, off, on).ok());
    QVERIFY(!pdfText(off).contains(QStringLiteral("FATURA / DUPLICATAS")));
}

QTEST_MAIN(TestDanfe)
#include "tst_danfe.moc"
