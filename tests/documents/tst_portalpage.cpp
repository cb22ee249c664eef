/*
 * Tests how a tax-portal result page is turned into NF-e XML. Notes made by the test generator are
 * rendered as portal HTML and flattened by portalPageText. readPortalPage then parses the text
 * into a PortalNFe, which holds the model document plus one extras record per item. portalNFeXml
 * or convertPortalPage writes that out, and the program's own NF-e reader reads it back. The
 * pageText rows fix the flattening rules and roundTrip compares every field the page carries,
 * while the other slots cover fields the model lacks, damaged pages, the item limit and the size
 * limit.
 */
#include "documents/nfereader.h"
#include "documents/portalpage.h"
#include "support/nfegen.h"
#include "support/portalpagegen.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace kesta;
using namespace kesta::documents;
using kesta::test::NFeRecipe;

namespace {

// Builds a note by generating its XML from the recipe and parsing it with readNFeText. Stops the
// whole test run through qFatal when parsing fails or gives no note, and returns only the first
// note.
NFeDocument generated(const NFeRecipe &recipe)
{
    auto r = readNFeText(test::nfeFile(recipe));
    if (!r.ok() || r->isEmpty())
        qFatal("generator gave no note");
    return r->first();
}

// Renders the note as the portal's HTML result page with the given options, then flattens it into
// the text that readPortalPage and convertPortalPage take.
QString pageOf(const NFeDocument &doc, const test::PortalPageOptions &o = {})
{
    return portalPageText(test::portalResultHtml(doc, o));
}

Decimal dec(const char *s)
{
    // Turns a dotted literal such as "12.00" into a Decimal for comparison with values the reader
    // parsed.
    return *Decimal::parse(QString::fromLatin1(s), 4);
}

} // namespace

class TestPortalPage : public QObject
{
    Q_OBJECT

private slots:
    // Each row pairs raw HTML with the exact text portalPageText must give. Tags vanish with
    // nothing put in their place, blank or whitespace-only lines are dropped, &nbsp; is removed in
    // any letter case, script contents go, common entities are decoded and CRLF becomes a bare
    // newline with no trailing one.
    void pageText_data()
    {
        QTest::addColumn<QString>("html");
        QTest::addColumn<QString>("text");
        // Label and value from separate tags run together, which is the form later label lookups
        // rely on, e.g. "Versão XML4.00" and "Valor Total dos Produtos999,00" in edgeCases.
        QTest::newRow("label and value glued") << "<td><b>CNPJ</b><span>11.222</span></td>"
                                               << "CNPJ11.222";
        QTest::newRow("leading blank lines, first one included") << "\n   \n<p>\n</p>\nA\n\t\nB"
                                                                 << "A\nB";
        QTest::newRow("nbsp in any case") << "Valor&nbsp;Total&NBSP;da&Nbsp;Nota"
                                          << "ValorTotaldaNota";
        // Every line from <script> to </script> is removed, including the function body, and the
        // line after it stays.
        QTest::newRow("script lines") << "<script>\nfunction f() {\n document.x = 1;\n}\n</script>\nkept"
                                      << "kept";
        // Decoding &amp;, &lt; and &gt; is what lets roundTrip's issuer name with "&" and "<>"
        // come back intact.
        QTest::newRow("entities the browser writes back") << "<td>A &amp; B &lt;C&gt;</td>"
                                                          << "A & B <C>";
        QTest::newRow("CRLF") << "a\r\nb\r\n"
                              << "a\nb";
    }

    void pageText()
    {
        QFETCH(QString, html);
        QFETCH(QString, text);
        // The comparison is exact, so one stray space or trailing newline fails the row.
        QCOMPARE(portalPageText(html), text);
    }

    // A generated note, laid out as the portal shows it, converted and read back by the
    // program's reader: every value the page carries comes back as in the original.
    void roundTrip_data()
    {
        QTest::addColumn<int>("items");
        QTest::addColumn<QString>("destCpf");
        QTest::addColumn<QString>("layout");
        // An empty destCpf keeps the recipe's default addressee, and layout goes straight into the
        // recipe.
        QTest::newRow("one item") << 1 << QString() << "4.00";
        QTest::newRow("twelve items") << 12 << QString() << "4.00";
        QTest::newRow("person as addressee, layout 3.10") << 3 << "12345678909"
                                                          << "3.10";
    }

    void roundTrip()
    {
        QFETCH(int, items);
        QFETCH(QString, destCpf);
        QFETCH(QString, layout);
        NFeRecipe recipe;
        recipe.items = items;
        recipe.layout = layout;
        // For a CPF addressee the CNPJ is cleared so the note carries only the CPF, which makes
        // the destinatario.CPF comparison below meaningful.
        if (!destCpf.isEmpty()) {
            recipe.destCnpj.clear();
            recipe.destCpf = destCpf;
        }
        // The ampersand and angle brackets must survive being put into the HTML page, flattened to
        // text and written out as XML.
        recipe.emitName = QStringLiteral("FORNECEDOR & FILHOS <LTDA>");
        const NFeDocument original = generated(recipe);

        QTemporaryDir dir;
        // A target file is named and the folder argument is empty. The result holds either the
        // path actually written or an error.
        auto written = convertPortalPage(pageOf(original), dir.filePath(QStringLiteral("out.xml")), QString());
        // error() is read only when the result failed, so the message is built only on failure.
        QVERIFY2(written.ok(), qPrintable(written.ok() ? QString() : written.error().fullText()));
        QFile f(*written);
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QByteArray xml = f.readAll();
        // The written file must start with a UTF-8 declaration followed at once by a comment, hold
        // the phrase "sem assinatura" somewhere, and end with the closing nfeProc tag and one
        // newline.
        QVERIFY(xml.startsWith("<?xml version=\"1.0\" encoding=\"UTF-8\"?><!--"));
        QVERIFY(xml.contains("sem assinatura"));
        QVERIFY2(xml.endsWith("</nfeProc>\n"), xml.right(40).constData());

        // The converted file goes through the same reader a real note takes, and exactly one note
        // is expected.
        auto back = readNFeFile(*written);
        QVERIFY2(back.ok(), qPrintable(back.ok() ? QString() : back.error().fullText()));
        QCOMPARE(back->size(), 1);
        const NFeDocument &d = back->first();
        // What a NOTA row takes.
        QCOMPARE(d.chave, original.chave);
        QCOMPARE(d.emitente.cpfCnpj(), original.emitente.cpfCnpj());
        QCOMPARE(d.emitente.xNome, original.emitente.xNome);
        QCOMPARE(d.emitente.IE, original.emitente.IE);
        QCOMPARE(d.ide.dhEmi, original.ide.dhEmi);
        QCOMPARE(d.total.vNF, original.total.vNF);
        QCOMPARE(d.total.vProd, original.total.vProd);
        QCOMPARE(d.destinatario.cpfCnpj(), original.destinatario.cpfCnpj());
        QCOMPARE(d.destinatario.CPF, original.destinatario.CPF);
        // What the DANFE prints.
        QCOMPARE(d.ide.nNF, original.ide.nNF);
        QCOMPARE(d.ide.serie, original.ide.serie);
        QCOMPARE(d.ide.natOp, original.ide.natOp);
        QCOMPARE(d.ide.cNF, original.ide.cNF);
        QCOMPARE(d.ide.cUF, original.ide.cUF);
        QCOMPARE(d.ide.cMunFG, original.ide.cMunFG);
        QCOMPARE(d.emitente.xFant, original.emitente.xFant);
        // The issuer and addressee addresses are compared through pairs of pointers, so one loop
        // checks the same fields for both.
        for (auto [got, want] :
             { std::pair { &d.emitente.ender, &original.emitente.ender }, { &d.destinatario.ender, &original.destinatario.ender } }) {
            QCOMPARE(got->xLgr, want->xLgr);
            QCOMPARE(got->nro, want->nro);
            QCOMPARE(got->xBairro, want->xBairro);
            QCOMPARE(got->cMun, want->cMun);
            QCOMPARE(got->xMun, want->xMun);
            QCOMPARE(got->UF, want->UF);
            QCOMPARE(got->CEP, want->CEP);
            QCOMPARE(got->cPais, want->cPais);
            QCOMPARE(got->xPais, want->xPais);
            QCOMPARE(got->fone, want->fone);
        }
        QCOMPARE(d.destinatario.IE, original.destinatario.IE);
        QCOMPARE(d.total.vBC, original.total.vBC);
        QCOMPARE(d.total.vICMS, original.total.vICMS);
        QCOMPARE(d.protocol.nProt, original.protocol.nProt);
        QCOMPARE(d.protocol.digVal, original.protocol.digVal);
        QCOMPARE(d.protocol.dhRecbto, original.protocol.dhRecbto);
        QCOMPARE(d.items.size(), original.items.size());
        // Items are compared by position, so the page must keep the original item order.
        for (qsizetype i = 0; i < d.items.size(); ++i) {
            const NFeItem &a = d.items[i], &b = original.items[i];
            QCOMPARE(a.nItem, b.nItem);
            QCOMPARE(a.xProd, b.xProd);
            QCOMPARE(a.cProd, b.cProd);
            QCOMPARE(a.NCM, b.NCM);
            QCOMPARE(a.CFOP, b.CFOP);
            QCOMPARE(a.uCom, b.uCom);
            QCOMPARE(a.qCom, b.qCom);
            QCOMPARE(a.vProd, b.vProd);
            QCOMPARE(a.vUnCom, b.vUnCom);
            QCOMPARE(a.imposto.icmsOrig, b.imposto.icmsOrig);
            QCOMPARE(a.imposto.icmsCst, b.imposto.icmsCst);
            QCOMPARE(a.imposto.icmsVBC, b.imposto.icmsVBC);
            QCOMPARE(a.imposto.icmsPICMS, b.imposto.icmsPICMS);
            QCOMPARE(a.imposto.icmsVICMS, b.imposto.icmsVICMS);
        }
        QCOMPARE(d.transp.modFrete, original.transp.modFrete);
        QCOMPARE(d.transp.CNPJ, original.transp.CNPJ);
        QCOMPARE(d.transp.xNome, original.transp.xNome);
        // Index 0 of the original's volume and instalment lists is read without a size check, so
        // the generated note is taken to have at least one of each.
        QCOMPARE(d.transp.vol.size(), 1);
        QCOMPARE(d.transp.vol[0].qVol, original.transp.vol[0].qVol);
        QCOMPARE(d.transp.vol[0].pesoB, original.transp.vol[0].pesoB);
        QCOMPARE(d.cobr.nFat, original.cobr.nFat);
        QCOMPARE(d.cobr.vLiq, original.cobr.vLiq);
        QCOMPARE(d.cobr.dup.size(), original.cobr.dup.size());
        QCOMPARE(d.cobr.dup[0].dVenc, original.cobr.dup[0].dVenc);
        QCOMPARE(d.cobr.dup[0].vDup, original.cobr.dup[0].vDup);
        QCOMPARE(d.infCpl, original.infCpl);
    }

    // What the program's model does not read back: vehicle, ICMS 70, IPI, written into the XML.
    void vehicleIcms70Ipi()
    {
        NFeDocument doc = generated(NFeRecipe {});
        NFeItem &it = doc.items[0];
        // The item's tax fields are overwritten after generation, so the page is rendered from
        // these values and not from the generator's.
        it.imposto.icmsCst = QStringLiteral("70");
        it.imposto.icmsVBC = dec("80.00");
        it.imposto.icmsPICMS = dec("12.00");
        it.imposto.icmsVICMS = dec("9.60");
        it.imposto.icmsVBCST = dec("120.00");
        it.imposto.icmsPICMSST = dec("18.00");
        it.imposto.icmsVICMSST = dec("12.00");
        it.imposto.ipiCst = QStringLiteral("50");
        it.imposto.ipiVBC = dec("10.99");
        it.imposto.ipiPIPI = dec("5.00");
        it.imposto.ipiVIPI = dec("0.55");
        // Values with no place in NFeItem travel as a PortalItemExtra. It is handed to the page
        // generator through the options and expected back in PortalNFe::extras at the same index
        // as its item.
        PortalItemExtra x;
        x.pRedBC = dec("20.00");
        x.pMVAST = dec("40.00");
        x.pRedBCST = dec("10.00");
        x.hasIpi = true;
        x.cEnq = QStringLiteral("999");
        x.hasVehicle = true;
        // Initialisation is positional, so this order must match PortalVehicle's fields; the last
        // two come back below as anoMod 2023 and anoFab 2022.
        x.vehicle = PortalVehicle { QStringLiteral("9BWZZZ377VT004251"),
                                    QStringLiteral("01"),
                                    QStringLiteral("BRANCO"),
                                    QStringLiteral("123"),
                                    QStringLiteral("02"),
                                    QStringLiteral("MOTOR123"),
                                    2023,
                                    2022 };
        test::PortalPageOptions o;
        o.extras = { x };
        // The text is parsed directly, with no file written. got.doc holds what the model has and
        // got.extras the rest.
        const PortalNFe got = readPortalPage(pageOf(doc, o));
        QCOMPARE(got.doc.items.size(), 1);
        const NFeItem &a = got.doc.items[0];
        const PortalItemExtra &e = got.extras[0];
        QCOMPARE(a.imposto.icmsCst, QStringLiteral("70"));
        QCOMPARE(e.pRedBC, x.pRedBC);
        QCOMPARE(a.imposto.icmsVBC, it.imposto.icmsVBC);
        QCOMPARE(a.imposto.icmsPICMS, it.imposto.icmsPICMS);
        QCOMPARE(a.imposto.icmsVICMS, it.imposto.icmsVICMS);
        QCOMPARE(e.pMVAST, x.pMVAST);
        QCOMPARE(e.pRedBCST, x.pRedBCST);
        QCOMPARE(a.imposto.icmsVBCST, it.imposto.icmsVBCST);
        QCOMPARE(a.imposto.icmsPICMSST, it.imposto.icmsPICMSST);
        QCOMPARE(a.imposto.icmsVICMSST, it.imposto.icmsVICMSST);
        QVERIFY(e.hasIpi);
        QCOMPARE(e.cEnq, x.cEnq);
        QCOMPARE(a.imposto.ipiCst, QStringLiteral("50"));
        QCOMPARE(a.imposto.ipiVBC, it.imposto.ipiVBC);
        QCOMPARE(a.imposto.ipiPIPI, it.imposto.ipiPIPI);
        QCOMPARE(a.imposto.ipiVIPI, it.imposto.ipiVIPI);
        QVERIFY(e.hasVehicle);
        QCOMPARE(e.vehicle.chassi, x.vehicle.chassi);
        QCOMPARE(e.vehicle.xCor, x.vehicle.xCor);
        QCOMPARE(e.vehicle.nMotor, x.vehicle.nMotor);
        QCOMPARE(e.vehicle.anoMod, 2023);
        QCOMPARE(e.vehicle.anoFab, 2022);

        // portalNFeXml merges the model fields and the extras into one item. Percentages are
        // written with four decimals (20.0000) and amounts with two (80.00).
        const QByteArray xml = portalNFeXml(got);
        QVERIFY(xml.contains("<ICMS70><orig>0</orig><CST>70</CST><pRedBC>20.0000</pRedBC><vBC>80.00</vBC>"));
        QVERIFY(xml.contains(
            "<IPI><cEnq>999</cEnq><IPITrib><CST>50</CST><vBC>10.99</vBC><pIPI>5.0000</pIPI><vIPI>0.55</vIPI></IPITrib></IPI>"));
        QVERIFY(xml.contains("<veicProd><chassi>9BWZZZ377VT004251</chassi>"));
        // The reader reads the taxes back too.
        auto back = readNFeText(xml);
        QVERIFY(back.ok());
        // The IPI and ICMS-ST amounts survive a write and a read through readNFeText, even though
        // the extras themselves are not in the model.
        QCOMPARE(back->first().items[0].imposto.ipiVIPI, it.imposto.ipiVIPI);
        QCOMPARE(back->first().items[0].imposto.icmsVICMSST, it.imposto.icmsVICMSST);
    }

    void edgeCases()
    {
        NFeRecipe recipe;
        recipe.items = 2;
        NFeDocument doc = generated(recipe);
        // Adds instalments 002 to 005, due on the 10th of months 8 to 11 of 2023. i=4 gives
        // 10/10/2023, the fourth instalment after the generated one.
        for (int i = 2; i <= 5; ++i)
            doc.cobr.dup.append(NFeDuplicata { QStringLiteral("00%1").arg(i), QDate(2023, 6 + i, 10), dec("1.00") });

        // The fourth instalment's date unreadable: three instalments.
        QString page = pageOf(doc);
        QVERIFY(page.contains(QStringLiteral("10/10/2023")));
        // The letter O in place of zero makes that date unreadable. Reading of instalments stops
        // there, so the fifth, whose date is fine, is dropped as well.
        PortalNFe got = readPortalPage(QString(page).replace(QStringLiteral("10/10/2023"), QStringLiteral("1O/1O/2O23")));
        QCOMPARE(got.doc.cobr.dup.size(), 3);
        // The last one kept is instalment 003, from i=3, due on 10 September.
        QCOMPARE(got.doc.cobr.dup[2].dVenc, QDate(2023, 9, 10));
        QCOMPARE(readPortalPage(page).doc.cobr.dup.size(), 5);

        // The products total by the page's version: "2.00" reads "Valor Total dos Produtos".
        QString both = page;
        // Puts a second products-total label before the usual one. On a 4.00 page the reader still
        // takes "Valor dos Produtos".
        both.replace(QStringLiteral("Valor dos Produtos"), QStringLiteral("Valor Total dos Produtos999,00\nValor dos Produtos"));
        QCOMPARE(readPortalPage(both).doc.total.vProd, doc.total.vProd);
        // Marking the page as version 2.00 makes the reader take "Valor Total dos Produtos"
        // instead. Its value 999,00 uses a decimal comma and reads as 999.00.
        both.replace(QStringLiteral("Versão XML4.00"), QStringLiteral("Versão XML2.00"));
        got = readPortalPage(both);
        QCOMPARE(got.versaoPagina, QStringLiteral("2.00"));
        QCOMPARE(got.doc.total.vProd, dec("999.00"));

        // Labels missing, numbers unreadable: empty or zero, and the reading goes on.
        QString broken = page;
        // The renamed label leaves xFant empty. The text glued after the NFe total label makes its
        // value unreadable, so vNF falls to zero, while vProd and both items still come through.
        broken.replace(QStringLiteral("Nome Fantasia"), QStringLiteral("Apelido"));
        broken.replace(QStringLiteral("Valor Total da NFe"), QStringLiteral("Valor Total da NFeXX,YY"));
        got = readPortalPage(broken);
        QCOMPARE(got.doc.emitente.xFant, QString());
        QCOMPARE(got.doc.total.vNF, dec("0"));
        QCOMPARE(got.doc.total.vProd, doc.total.vProd);
        QCOMPARE(got.doc.items.size(), 2);

        // A page with none of the sections still gives a document, and a file.
        got = readPortalPage(QStringLiteral("qualquer coisa\nsem rótulos"));
        // A text with no known label gives a document with no items, not an error.
        QVERIFY(got.doc.items.isEmpty());
        QTemporaryDir dir;
        // Only a key label and one section heading are present, yet the converter still writes a
        // file.
        auto w = convertPortalPage(QStringLiteral("Chave de acesso 1234\nDados da NF-e"), dir.filePath(QStringLiteral("x.xml")), QString());
        QVERIFY(w.ok());
        QVERIFY(QFile::exists(*w));
        // Not an NF-e of ours: the reader says so, the caller decides.
        QVERIFY(!readNFeFile(*w).ok());

        // No target file: the folder given + the key + "-nfe.xml".
        w = convertPortalPage(page, QString(), dir.path());
        QVERIFY(w.ok());
        // The file name uses the key read from the page, which equals the generated note's chave.
        QCOMPARE(*w, dir.filePath(doc.chave + QStringLiteral("-nfe.xml")));
        QVERIFY(readNFeFile(*w).ok());
    }

    // 991 numbered items: 990 are read, the last one's text running to the end.
    void itemBound()
    {
        NFeRecipe recipe;
        recipe.items = 1;
        NFeDocument doc = generated(recipe);
        const NFeItem one = doc.items[0];
        doc.items.clear();
        // Each copy keeps the template's values except its number and name, so the name shows
        // which item the reader put where.
        for (int i = 1; i <= 991; ++i) {
            NFeItem it = one;
            it.nItem = i;
            it.xProd = QStringLiteral("ITEM %1").arg(i);
            doc.items.append(it);
        }
        const PortalNFe got = readPortalPage(pageOf(doc));
        QCOMPARE(got.doc.items.size(), 990);
        // Index 11 holds item 12, so two-digit numbering still lines up, and its value matches the
        // template's vProd.
        QCOMPARE(got.doc.items[11].xProd, QStringLiteral("ITEM 12"));
        QCOMPARE(got.doc.items[11].vProd, one.vProd);
        QCOMPARE(got.doc.items[989].xProd, QStringLiteral("ITEM 990"));
        // extras stay parallel to items, with one entry for each item read.
        QCOMPARE(got.extras.size(), 990);
    }

    void tooLarge()
    {
        QTemporaryDir dir;
        // One character over maxPortalPageChars is refused with the TooLarge code, and no file is
        // created.
        const QString huge(maxPortalPageChars + 1, QLatin1Char('x'));
        auto w = convertPortalPage(huge, dir.filePath(QStringLiteral("x.xml")), QString());
        QVERIFY(!w.ok());
        QCOMPARE(w.error().code, QString::fromLatin1(portalerror::TooLarge));
        QVERIFY(!QFile::exists(dir.filePath(QStringLiteral("x.xml"))));
    }
};

QTEST_GUILESS_MAIN(TestPortalPage)
#include "tst_portalpage.moc"
