/*
 * Checks that a note signed with xmlsec1 still verifies after readNFeText parses it and
 * storeNoteXml saves it. For that to hold, the reader and the store must keep the signed bytes as
 * they were. A generated template is signed with the test key and certificate, then embedded with
 * a second note in a hand-made wrapper. It is read back, stored and verified against the test CA,
 * and finally changed by one character to show that verification then fails.
 */
#include "documents/nfereader.h"
#include "documents/xmlstore.h"
#include "support/nfegen.h"
#include "support/testcerts.h"
#include "support/testenv.h"

#include <QFile>
#include <QProcess>
#include <QTest>

using namespace kesta;

namespace {

struct Run
{
    int code = -1;
    QString output;
};

// Runs xmlsec1 with stdout and stderr merged so a failure shows the tool's own message. A run that
// does not finish in 30 seconds gives the default Run with code -1, and so does a crash.
Run xmlsec(const QStringList &args)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(QStringLiteral("xmlsec1"), args);
    if (!p.waitForFinished(30000))
        return {};
    return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, QString::fromLocal8Bit(p.readAll())};
}

// Tells xmlsec1 to treat Id attributes on infNFe elements in the NF-e namespace as IDs, so the
// signature reference resolves to them.
const QString kIdAttr = QStringLiteral("--id-attr:Id");
const QString kInfNFe = QStringLiteral("http://www.portalfiscal.inf.br/nfe:infNFe");

bool writeFile(const QString &path, const QByteArray &data)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(data) == data.size();
}

} // namespace

// An NF-e signed with the test CA goes through the reader and the store and still verifies.
class TestSignedStore : public QObject
{
    Q_OBJECT

private slots:
    void signedNoteStillVerifiesAfterImport()
    {
        const QString certs = test::testCertsDir();
        QVERIFY2(!certs.isEmpty(), "test certificates not available");
        test::TestEnv env;

        test::NFeRecipe recipe;
        recipe.items = 4;
        // xmlsec1 --sign fills in a signature template that must already be present in the note.
        recipe.signatureTemplate = true;
        recipe.emitName = QStringLiteral("EMPRESA TESTE LTDA / FILIAL ..");
        const QString tmpl = env.path(QStringLiteral("tmpl.xml"));
        const QString signedPath = env.path(QStringLiteral("signed.xml"));
        QVERIFY(writeFile(tmpl, test::nfeFile(recipe)));
        // --privkey-pem takes the key file and the certificate file as one comma-joined argument.
        Run sign = xmlsec({QStringLiteral("--sign"), QStringLiteral("--privkey-pem"),
                           test::testCert(QStringLiteral("ecnpj.key")) + QLatin1Char(',') + test::testCert(QStringLiteral("ecnpj.crt")),
                           kIdAttr, kInfNFe, QStringLiteral("--output"), signedPath, tmpl});
        QVERIFY2(sign.code == 0, qPrintable(sign.output));

        // The signed nfeProc arrives with a second note, under a wrapper, indented by hand.
        QFile signedFile(signedPath);
        QVERIFY(signedFile.open(QIODevice::ReadOnly));
        QByteArray signedProc = signedFile.readAll();
        // Drops everything before nfeProc, the declaration included, so the signed note can sit
        // inside the wrapper.
        signedProc = signedProc.mid(signedProc.indexOf("<nfeProc"));
        test::NFeRecipe other;
        other.nNF = 77;
        const QByteArray file = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<lote>\n    " + signedProc.trimmed() + "\n    "
                                + test::nfeFile(other).mid(38) + "\n</lote>\n";
        auto docs = documents::readNFeText(file);
        QVERIFY2(docs.ok(), qPrintable(docs.ok() ? QString() : docs.error().message));
        QCOMPARE(docs->size(), 2);
        const documents::NFeDocument &d = docs->first();
        // A non-empty digestValue shows the reader found the signature.
        QVERIFY(!d.digestValue.isEmpty());

        // originalXml is what gets stored, so it must hold the signed text byte for byte for
        // verification to pass.
        auto stored = documents::storeNoteXml(d.emitente.xNome, d.emitente.cpfCnpj(), d.chave, d.originalXml);
        QVERIFY2(stored.ok(), qPrintable(stored.ok() ? QString() : stored.error().message));
        const QStringList verifyArgs{QStringLiteral("--verify"), kIdAttr, kInfNFe, QStringLiteral("--trusted-pem"),
                                     test::testCert(QStringLiteral("ca.crt"))};
        Run verify = xmlsec(verifyArgs + QStringList{*stored});
        QVERIFY2(verify.code == 0, qPrintable(verify.output));

        // The check is real: one changed character and the stored file no longer verifies.
        QFile storedFile(*stored);
        QVERIFY(storedFile.open(QIODevice::ReadOnly));
        QByteArray tampered = storedFile.readAll();
        storedFile.close();
        // Putting a 1 at the start of vNF's content changes a signed value, so the digest no
        // longer matches.
        tampered.replace("<vNF>", "<vNF>1");
        const QString tamperedPath = env.path(QStringLiteral("tampered.xml"));
        QVERIFY(writeFile(tamperedPath, tampered));
        QVERIFY(xmlsec(verifyArgs + QStringList{tamperedPath}).code != 0);
    }
};

QTEST_GUILESS_MAIN(TestSignedStore)
#include "tst_signedstore.moc"
