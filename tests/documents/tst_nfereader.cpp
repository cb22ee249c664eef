/*
 * Tests readNFeText and readNFeFile, which turn a file's bytes into a list of NFeDocument values
 * or an error with a code and a message. Each case builds its input with the test generator,
 * passing an NFeRecipe to nfeFile or nfeElement, and often edits the bytes by string replacement.
 * It then checks the parsed fields, the kept originalXml text, or the error code. The bad-input
 * rows show which inputs the reader reports as NoNFe, Malformed, Forbidden, Invalid or TooLarge,
 * and a missing path gives Io.
 */
#include "documents/nfereader.h"
#include "support/nfegen.h"
#include "support/testenv.h"

#include <QFile>
#include <QTest>

using namespace kesta;
using namespace kesta::documents;
using kesta::test::NFeRecipe;

// QTest runs each private slot as one test, and a slot ending in _data supplies the rows for the
// slot of the same name, so column names and types must match the QFETCH calls.
class TestNFeReader : public QObject
{
    Q_OBJECT

private slots:
    // Layouts 4.00 and 3.10 write date-times with an offset, while 2.00 and 1.10 write a bare
    // date. In 2.00 the exit time comes separately in hSaiEnt and is joined to the dhSaiEnt date.
    // An empty exit date must read as an invalid QDateTime.
    void layouts_data()
    {
        QTest::addColumn<QString>("layout");
        QTest::addColumn<QString>("dhEmi");
        QTest::addColumn<QString>("dhSaiEnt");
        QTest::addColumn<QString>("hSaiEnt");
        QTest::addColumn<QDateTime>("emitted");
        QTest::addColumn<QDateTime>("exited");
        // -3 * 3600 = -10800 seconds matches the "-03:00" suffix, so the parsed value keeps the
        // file's offset rather than being moved to local time.
        const QDateTime withOffset(QDate(2023, 5, 10), QTime(14, 30), Qt::OffsetFromUTC, -3 * 3600);
        QTest::newRow("4.00") << "4.00" << "2023-05-10T14:30:00-03:00" << "2023-05-11T08:00:00-03:00" << ""
                              << withOffset << QDateTime(QDate(2023, 5, 11), QTime(8, 0), Qt::OffsetFromUTC, -3 * 3600);
        QTest::newRow("3.10 no exit date") << "3.10" << "2023-05-10T14:30:00-03:00" << "" << "" << withOffset << QDateTime();
        // A bare date reads as midnight with the default time spec: 2012-02-29 gives 00:00, and
        // the exit "2012-03-01" plus "17:45:30" gives 17:45:30 on that day. The leap day also
        // checks that the date is validated for the year.
        QTest::newRow("2.00 date and time apart") << "2.00" << "2012-02-29" << "2012-03-01" << "17:45:30"
                                                  << QDateTime(QDate(2012, 2, 29), QTime(0, 0)) << QDateTime(QDate(2012, 3, 1), QTime(17, 45, 30));
        QTest::newRow("1.10") << "1.10" << "2009-07-01" << "" << "" << QDateTime(QDate(2009, 7, 1), QTime(0, 0)) << QDateTime();
    }

    void layouts()
    {
        QFETCH(QString, layout);
        QFETCH(QString, dhEmi);
        QFETCH(QString, dhSaiEnt);
        QFETCH(QString, hSaiEnt);
        QFETCH(QDateTime, emitted);
        QFETCH(QDateTime, exited);
        NFeRecipe recipe;
        recipe.layout = layout;
        recipe.dhEmi = dhEmi;
        recipe.dhSaiEnt = dhSaiEnt;
        recipe.hSaiEnt = hSaiEnt;
        // With three items the total checked below is 10.99 + 20.99 + 30.99 = 62.97, i.e. 6297
        // cents, and items[2] is the third item, nItem 3.
        recipe.items = 3;
        // "0" must give tpNFNumber() 0, while valuesExactAndForeignBuyer uses "X" to get -1.
        recipe.tpNF = QStringLiteral("0");
        auto r = readNFeText(test::nfeFile(recipe));
        QVERIFY2(r.ok(), qPrintable(r.ok() ? QString() : r.error().message));
        QCOMPARE(r->size(), 1);
        const NFeDocument &d = r->first();
        QCOMPARE(d.versao, layout);
        QCOMPARE(d.chave, test::nfeKey(recipe));
        QCOMPARE(d.emitente.cpfCnpj(), QStringLiteral("11222333000181"));
        QCOMPARE(d.emitente.xNome, QStringLiteral("FORNECEDOR EXEMPLO LTDA"));
        QCOMPARE(d.emitente.IE, QStringLiteral("123456789012"));
        QCOMPARE(d.emitente.ender.xMun, QStringLiteral("SAO PAULO"));
        QCOMPARE(d.destinatario.cpfCnpj(), QStringLiteral("11444777000161"));
        QCOMPARE(d.destinatario.ender.UF, QStringLiteral("RJ"));
        QCOMPARE(d.ide.dhEmi, emitted);
        QCOMPARE(d.ide.dhSaiEnt, exited);
        QCOMPARE(d.tpNFNumber(), 0);
        // 10.99 + 20.99 + 30.99
        QCOMPARE(d.total.vNF, Decimal::fromCents(6297));
        QCOMPARE(d.items.size(), 3);
        QCOMPARE(d.items[2].nItem, 3);
        QCOMPARE(d.items[2].xProd, QStringLiteral("PRODUTO DE TESTE 3"));
        // The unit price is compared with its full scale, like the gross weight below at scale 3,
        // so equality depends on the scale as well as the digits.
        QCOMPARE(d.items[2].vUnCom, (Decimal{309900000000, 10}));
        QCOMPARE(d.items[2].imposto.icmsCst, QStringLiteral("00"));
        QCOMPARE(d.items[2].imposto.icmsVICMS, Decimal::fromCents(557));
        QCOMPARE(d.transp.vol.size(), 1);
        QCOMPARE(d.transp.vol[0].pesoB, (Decimal{13000, 3}));
        QCOMPARE(d.cobr.dup.size(), 1);
        QCOMPARE(d.cobr.dup[0].dVenc, QDate(2023, 6, 10));
        QVERIFY(d.infCpl.startsWith(QStringLiteral("PEDIDO 4321")));
        QVERIFY(d.protocol.present);
        QCOMPARE(d.protocol.cStat, QStringLiteral("100"));
        // The protocol's chNFe must equal the key read from infNFe, so a protocol is tied to its
        // own note.
        QCOMPARE(d.protocol.chNFe, d.chave);
        QVERIFY(d.protocol.dhRecbto.isValid());
    }

    // 1234567890123456.78 is 123456789012345678 cents. That is above 2^53 (about 9.007e15), where
    // a double stops holding every integer, but well under the int64 maximum, so only an exact
    // decimal parse gives back these cents.
    void valuesExactAndForeignBuyer()
    {
        NFeRecipe recipe;
        recipe.vNF = QStringLiteral("1234567890123456.78");
        // With no CNPJ for the buyer, cpfCnpj() must be empty and the buyer is known by
        // idEstrangeiro.
        recipe.destCnpj.clear();
        recipe.tpNF = QStringLiteral("X");
        recipe.withProtocol = false;
        auto r = readNFeText(test::nfeFile(recipe));
        QVERIFY(r.ok());
        const NFeDocument &d = r->first();
        QCOMPARE(d.total.vNF.cents(), Q_INT64_C(123456789012345678));
        QVERIFY(d.destinatario.cpfCnpj().isEmpty());
        QCOMPARE(d.destinatario.idEstrangeiro, QStringLiteral("X12345"));
        QCOMPARE(d.tpNFNumber(), -1);
        QVERIFY(!d.protocol.present);
        // Without a protocol there is no nfeProc, so the kept text starts at the NFe element
        // itself.
        QVERIFY(d.originalXml.startsWith("<NFe xmlns="));
    }

    // The kept text is the file's own bytes for the nfeProc (or the NFe), whatever surrounds it.
    void severalDocumentsKeepTheirText_data()
    {
        // Each row pairs the whole file with the kept text expected for each document, in file
        // order.
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<QList<QByteArray>>("expected");
        NFeRecipe a;
        NFeRecipe b;
        b.nNF = 99;
        b.destCnpj = QStringLiteral("22333444000172");
        b.withProtocol = false;
        // mid(38) drops the 38 bytes of the declaration <?xml version="1.0" encoding="UTF-8"?>,
        // leaving the bytes that the reader must keep for the nfeProc.
        const QByteArray procA = test::nfeFile(a).mid(38);
        const QByteArray nfeB = test::nfeElement(b);
        // The comment holds "<NFe>" and must not count as a document, so exactly two are found:
        // the signed-protocol proc of a and the bare NFe of b.
        QTest::newRow("under an arbitrary root") << QByteArray("<?xml version=\"1.0\"?>\n<lote>\n  <!-- <NFe> in a comment -->\n  ") + procA + "\n  " + nfeB + "\n</lote>\n"
                                                 << QList<QByteArray>{procA, nfeB};
        // Two complete files are joined, so a second XML declaration appears mid-text. The kept
        // texts must match the previous row.
        QTest::newRow("one after the other") << test::nfeFile(a) + "\n" + test::nfeFile(b) << QList<QByteArray>{procA, nfeB};
        // The '>' inside the quoted attribute value must not be taken as the end of the <x> tag.
        QTest::newRow("nfeProc, attributes with '>'") << QByteArray("<x a=\"1>2\">") + procA + "</x>" << QList<QByteArray>{procA};
    }

    // Checks the document count, byte-exact kept text, that the first document carries a protocol,
    // and when there is a second one, that its buyer CNPJ came from recipe b.
    void severalDocumentsKeepTheirText()
    {
        QFETCH(QByteArray, file);
        QFETCH(QList<QByteArray>, expected);
        auto r = readNFeText(file);
        QVERIFY2(r.ok(), qPrintable(r.ok() ? QString() : r.error().message));
        QCOMPARE(r->size(), expected.size());
        for (int i = 0; i < expected.size(); ++i)
            QCOMPARE(r->at(i).originalXml, expected[i]);
        QCOMPARE(r->first().protocol.present, true);
        if (r->size() > 1)
            QCOMPARE(r->at(1).destinatario.CNPJ, QStringLiteral("22333444000172"));
    }

    // A wrapper that declared the namespace for its NFe: the kept text declares it itself.
    void namespaceFromWrapper()
    {
        // Three ways the namespace reaches the NFe: declared only by the wrapper, declared on the
        // NFe with a blank before "=", and bound to a prefix by the wrapper.
        NFeRecipe recipe;
        QByteArray nfe = test::nfeElement(recipe);
        // Removing the NFe's own declaration leaves only enviNFe to declare the namespace.
        nfe.replace(" xmlns=\"http://www.portalfiscal.inf.br/nfe\"", "");
        auto r = readNFeText("<enviNFe xmlns=\"http://www.portalfiscal.inf.br/nfe\">" + nfe + "</enviNFe>");
        QVERIFY(r.ok());
        // The reader writes the inherited declaration onto the kept root, and parseOnly must
        // accept the kept text on its own.
        QVERIFY(r->first().originalXml.startsWith("<NFe xmlns=\"http://www.portalfiscal.inf.br/nfe\"><infNFe"));
        QVERIFY(parseOnly(r->first().originalXml));

        // Declared on the element itself, written with a blank before "=": nothing is added.
        QByteArray spaced = nfe;
        // "xmlns =" still counts as a declaration, so the kept text must equal the input byte for
        // byte.
        spaced.replace("<NFe", "<NFe xmlns =\"http://www.portalfiscal.inf.br/nfe\"");
        auto s = readNFeText("<enviNFe xmlns=\"http://www.portalfiscal.inf.br/nfe\">" + spaced + "</enviNFe>");
        QVERIFY(s.ok());
        QCOMPARE(s->first().originalXml, spaced);

        // A prefix the wrapper declared: the kept text declares the prefix.
        QByteArray prefixed = nfe;
        // Every '<' gets "x:", then "<x:/" is turned back into a closing tag: "</NFe>" becomes
        // "<x:/NFe>" and then "</x:NFe>".
        prefixed.replace("<", "<x:").replace("<x:/", "</x:");
        auto p = readNFeText("<enviNFe xmlns:x=\"http://www.portalfiscal.inf.br/nfe\">" + prefixed + "</enviNFe>");
        QVERIFY(p.ok());
        QVERIFY(p->first().originalXml.startsWith("<x:NFe xmlns:x=\"http://www.portalfiscal.inf.br/nfe\"><x:infNFe"));
        QVERIFY(parseOnly(p->first().originalXml));
    }

    // The name holds Latin-1 letters and an '&'. The file is re-encoded to Latin-1 and its
    // declaration changed to match. The name must read back unchanged, and the kept text must be
    // UTF-8 with the ampersand escaped as &amp;.
    void otherEncoding()
    {
        NFeRecipe recipe;
        recipe.emitName = QStringLiteral("AÇÚCAR & CAFÉ LTDA");
        recipe.withProtocol = false;
        QByteArray latin1 = QString::fromUtf8(test::nfeFile(recipe)).toLatin1();
        latin1.replace("encoding=\"UTF-8\"", "encoding=\"ISO-8859-1\"");
        auto r = readNFeText(latin1);
        QVERIFY2(r.ok(), qPrintable(r.ok() ? QString() : r.error().message));
        QCOMPARE(r->first().emitente.xNome, recipe.emitName);
        QVERIFY(r->first().originalXml.contains(QStringLiteral("AÇÚCAR &amp; CAFÉ").toUtf8()));
    }

    // Each row pairs bad input with the error code readNFeText must report.
    void badInput_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QString>("code");
        NFeRecipe recipe;
        const QByteArray good = test::nfeFile(recipe);
        QTest::newRow("empty") << QByteArray() << nfeerror::NoNFe;
        QTest::newRow("not xml") << QByteArray("%PDF-1.4\n<</Type/Catalog>>\nstream\x00\x01\x02", 26) << nfeerror::NoNFe;
        QTest::newRow("xml, not an nf-e") << QByteArray("<?xml version=\"1.0\"?><pedido><item>1</item></pedido>") << nfeerror::NoNFe;
        // Cut before </NFe>, no NFe is ever complete, which gives NoNFe. In the next row the NFe
        // is closed and the cut lands 5 bytes before </nfeProc>, which gives Malformed.
        QTest::newRow("nfe never closed") << good.left(good.indexOf("</NFe>")) << nfeerror::NoNFe;
        QTest::newRow("truncated after the NFe") << good.left(good.indexOf("</nfeProc>") - 5) << nfeerror::Malformed;
        QByteArray mismatched = good;
        // replace() changes every "</xNome>", so each closing tag no longer matches its opening
        // tag.
        mismatched.replace("</xNome>", "</xNom>");
        QTest::newRow("mismatched tag") << mismatched << nfeerror::Malformed;
        QByteArray badChar = good;
        // 0xC3 starts a two-byte UTF-8 sequence, and '(' (0x28) is not a continuation byte (0x80
        // to 0xBF), so the text is not valid UTF-8.
        badChar.replace("FORNECEDOR", "FORNE\xC3" "(CEDOR");
        QTest::newRow("invalid utf-8") << badChar << nfeerror::Malformed;
        QByteArray externalEntity = good;
        // A DOCTYPE that declares an external entity, and a reference to it in the emitter's name,
        // must be refused as Forbidden rather than resolved.
        externalEntity.replace("<?xml version=\"1.0\" encoding=\"UTF-8\"?>",
                               "<?xml version=\"1.0\"?><!DOCTYPE nfeProc [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>");
        externalEntity.replace("FORNECEDOR EXEMPLO LTDA", "&x;");
        QTest::newRow("external entity") << externalEntity << nfeerror::Forbidden;
        // Entity a is 10 characters, and each of b to k references the one before 10 times. So b
        // expands to 100 characters and k to 10 × 10^10 = 10^11. Its one reference in the name
        // must be refused as Forbidden.
        QByteArray bomb = "<?xml version=\"1.0\"?><!DOCTYPE lolz [<!ENTITY a \"aaaaaaaaaa\">";
        for (char c = 'b'; c <= 'k'; ++c)
        {
            QByteArray refs;
            for (int i = 0; i < 10; ++i)
                refs += QByteArray("&") + char(c - 1) + ";";
            bomb += QByteArray("<!ENTITY ") + c + " \"" + refs + "\">";
        }
        bomb += "]>" + good.mid(38).replace("FORNECEDOR EXEMPLO LTDA", "&k;");
        QTest::newRow("entity bomb") << bomb << nfeerror::Forbidden;
        NFeRecipe shortKey;
        // Only 43 of the key's 44 digits are kept, which gives Invalid.
        shortKey.keyOverride = nfeKey(recipe).left(43);
        QTest::newRow("key of 43 digits") << test::nfeFile(shortKey) << nfeerror::Invalid;
        NFeRecipe letterKey;
        letterKey.keyOverride = QStringLiteral("../../../etc/passwd");
        QTest::newRow("key with a path") << test::nfeFile(letterKey) << nfeerror::Invalid;
        NFeRecipe badTotal;
        badTotal.vNF = QStringLiteral("12,34.5");
        QTest::newRow("vNF not a number") << test::nfeFile(badTotal) << nfeerror::Invalid;
        // An NFe element with no infNFe is reported as Invalid, not NoNFe.
        QTest::newRow("NFe without infNFe") << QByteArray("<NFe xmlns=\"http://www.portalfiscal.inf.br/nfe\"></NFe>") << nfeerror::Invalid;
        QByteArray deep;
        // 300 unclosed <a> elements wrap the document, nesting it too deep, which must give
        // Malformed.
        for (int i = 0; i < 300; ++i)
            deep += "<a>";
        QTest::newRow("deep nesting") << deep + good.mid(38) << nfeerror::Malformed;

        // A 44-digit key whose check digit is wrong.
        NFeRecipe wrongDigit;
        const QString key = nfeKey(recipe);
        // The last digit is moved up by one modulo 10, so 7 becomes 8 and 9 becomes 0, and it
        // always differs from the generated check digit.
        wrongDigit.keyOverride = key.left(43) + QString::number((key.right(1).toInt() + 1) % 10);
        QTest::newRow("key with a wrong check digit") << test::nfeFile(wrongDigit) << nfeerror::Invalid;

        // The same names in another namespace are someone else's document.
        const QByteArray nfeNs = "xmlns=\"http://www.portalfiscal.inf.br/nfe\"";
        QByteArray foreign = good;
        // Every default-namespace declaration moves to another URI, so the element names match but
        // belong to another namespace, which gives Invalid.
        foreign.replace(nfeNs, "xmlns=\"http://example.invalid/nfe\"");
        QTest::newRow("foreign namespace") << foreign << nfeerror::Invalid;
        QByteArray foreignProc = good;
        foreignProc.replace(QByteArray("<nfeProc " + nfeNs), QByteArray("<nfeProc xmlns=\"http://example.invalid/nfe\""));
        QTest::newRow("nfeProc in a foreign namespace") << foreignProc << nfeerror::Invalid;
        QByteArray foreignInf = good;
        // Only infNFe is moved to the other namespace, inside an NFe that is still in the NFe
        // namespace.
        foreignInf.replace("<infNFe ", "<infNFe xmlns=\"http://example.invalid/nfe\" ");
        QTest::newRow("infNFe in a foreign namespace") << foreignInf << nfeerror::Invalid;
        QByteArray bare = test::nfeElement(recipe);
        bare.replace(nfeNs, "");
        // The bare NFe inherits the wrapper's foreign default namespace.
        QTest::newRow("wrapper's foreign namespace") << "<lote xmlns=\"http://example.invalid/nfe\">" + bare + "</lote>" << nfeerror::Invalid;
        QByteArray prefixed = test::nfeElement(recipe);
        prefixed.replace(nfeNs, "xmlns:x=\"http://example.invalid/nfe\"");
        prefixed.replace("<", "<x:").replace("<x:/", "</x:");
        QTest::newRow("foreign prefix") << prefixed << nfeerror::Invalid;

        // What one document may hold is bounded before it is parsed.
        QByteArray manyElements = good;
        // maxNFeDocumentElements empty elements before each "<det " push the document's element
        // count past the limit, which must give TooLarge.
        manyElements.replace(QByteArray("<det "), QByteArray(QByteArray("<obsCont/>").repeated(maxNFeDocumentElements) + "<det "));
        QTest::newRow("elements over the budget") << manyElements << nfeerror::TooLarge;
        QByteArray bigText = good;
        // The name alone is maxNFeDocumentBytes long, so one document's text exceeds its limit.
        bigText.replace("FORNECEDOR EXEMPLO LTDA", QByteArray(maxNFeDocumentBytes, 'A'));
        QTest::newRow("text over the budget") << bigText << nfeerror::TooLarge;
        // Documents small in text but many: what the file's documents take once read is bounded.
        QByteArray minimal = "<lote>";
        // Small NFe elements, each with its own key from a distinct nNF, are added until the text
        // reaches 24 × 1024 × 1024 = 25165824 bytes. No single document is large, but together
        // they must give TooLarge.
        for (int n = 1; minimal.size() < 24 * 1024 * 1024; ++n) {
            NFeRecipe r;
            r.nNF = n;
            minimal += "<NFe xmlns=\"http://www.portalfiscal.inf.br/nfe\"><infNFe Id=\"NFe" + nfeKey(r).toLatin1()
                       + "\"><ide/><total><ICMSTot><vNF>1</vNF></ICMSTot></total></infNFe></NFe>";
        }
        QTest::newRow("many minimal documents") << minimal + "</lote>" << nfeerror::TooLarge;
        NFeRecipe manyItems;
        manyItems.items = maxNFeItems + 1;
        // One item over maxNFeItems gives Invalid. noNamespaceAndFullDocument reads exactly
        // maxNFeItems.
        QTest::newRow("991 items") << test::nfeFile(manyItems) << nfeerror::Invalid;
    }

    // Besides the code, each failure must carry a non-empty message, and no message may contain
    // the text "root:".
    void badInput()
    {
        QFETCH(QByteArray, text);
        QFETCH(QString, code);
        auto r = readNFeText(text);
        QVERIFY(!r.ok());
        QCOMPARE(r.error().code, code);
        QVERIFY(!r.error().message.isEmpty());
        QVERIFY(!r.error().message.contains(QStringLiteral("root:")));
    }

    // The layouts that wrote no namespace still read, and the largest document the layout allows.
    void noNamespaceAndFullDocument()
    {
        NFeRecipe recipe;
        recipe.layout = QStringLiteral("1.10");
        QByteArray old = test::nfeFile(recipe);
        old.replace(" xmlns=\"http://www.portalfiscal.inf.br/nfe\"", "");
        auto r = readNFeText(old);
        QVERIFY2(r.ok(), qPrintable(r.ok() ? QString() : r.error().message));
        QCOMPARE(r->first().chave, nfeKey(recipe));

        NFeRecipe full;
        full.items = maxNFeItems;
        auto f = readNFeText(test::nfeFile(full));
        QVERIFY2(f.ok(), qPrintable(f.ok() ? QString() : f.error().message));
        QCOMPARE(f->first().items.size(), maxNFeItems);
    }

    // A sparse 2 GiB file must be refused as TooLarge by readNFeFile, and a missing path must give
    // Io.
    void hugeFileRefusedBeforeReading()
    {
        test::TestEnv env;
        const QString path = env.path(QStringLiteral("huge.xml"));
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        // The qint64 cast keeps 2 × 1024 × 1024 × 1024 = 2^31 from overflowing int, whose maximum
        // is 2^31 - 1.
        QVERIFY(f.resize(qint64(2) * 1024 * 1024 * 1024)); // sparse: takes no disk space
        f.close();
        auto r = readNFeFile(path);
        QVERIFY(!r.ok());
        QCOMPARE(r.error().code, QString::fromLatin1(nfeerror::TooLarge));
        auto missing = readNFeFile(env.path(QStringLiteral("missing.xml")));
        QCOMPARE(missing.error().code, QString::fromLatin1(nfeerror::Io));
    }

private:
    // Forwards to test::nfeKey, so the slots can call nfeKey without qualification.
    static QString nfeKey(const NFeRecipe &s) { return test::nfeKey(s); }
};

// QTEST_GUILESS_MAIN defines main with a QCoreApplication, and the .moc include is needed because
// the Q_OBJECT class is declared in this .cpp file.
QTEST_GUILESS_MAIN(TestNFeReader)
#include "tst_nfereader.moc"
