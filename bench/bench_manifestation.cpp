// Signing and validating one batch of 20 manifestation events, the work done before each send:
// build envEvento, sign each event (xmlsec1 library, RSA-SHA1, the loaded certificate's key), check
// the whole message against envEvento and each detEvento against its detail schema. Prints the
// median of many batches beside a bare `xmlsec1 --sign` of the same 20 events (one process per
// event, as the tool signs one signature per run), and the ratio. Target: <= 20 ms per batch.
#include "support/testcerts.h"

#include "retrieval/eventmessages.h"
#include "retrieval/eventservice.h"

#include "common/paths.h"
#include "companies/certificatestore.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace kesta;

namespace {

// Takes the vector by value, so sorting leaves the caller's copy alone; with an even count it
// picks the upper of the two middle values, e.g. sorted [1, 2, 3, 4] gives v[2] = 3.
double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The signature xmlsec1 fills in: DigestValue, SignatureValue and X509Certificate are left empty
// for the tool to fill. %1 becomes the event's Id, so the Reference points at that infEvento. The
// algorithms are enveloped-signature and C14N transforms with RSA-SHA1 and SHA-1, as in the
// library signing.
const char kTemplate[] = "<Signature xmlns=\"http://www.w3.org/2000/09/xmldsig#\"><SignedInfo>"
                         "<CanonicalizationMethod Algorithm=\"http://www.w3.org/TR/2001/REC-xml-c14n-20010315\"/>"
                         "<SignatureMethod Algorithm=\"http://www.w3.org/2000/09/xmldsig#rsa-sha1\"/><Reference URI=\"#%1\"><Transforms>"
                         "<Transform Algorithm=\"http://www.w3.org/2000/09/xmldsig#enveloped-signature\"/>"
                         "<Transform Algorithm=\"http://www.w3.org/TR/2001/REC-xml-c14n-20010315\"/></Transforms>"
                         "<DigestMethod Algorithm=\"http://www.w3.org/2000/09/xmldsig#sha1\"/><DigestValue/></Reference></SignedInfo>"
                         "<SignatureValue/><KeyInfo><X509Data><X509Certificate/></X509Data></KeyInfo></Signature>";

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    // A given round count is raised to at least 5; atoi yields 0 for text that is not a number,
    // which also becomes 5.
    const int rounds = argc > 1 ? std::max(5, atoi(argv[1])) : 50;

    const QString certs = test::testCertsDir();
    if (certs.isEmpty()) {
        std::fprintf(stderr, "no test certificates\n");
        return 1;
    }
    QFile pfx(test::testCert(QStringLiteral("ecnpj.pfx")));
    if (!pfx.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "ecnpj.pfx not readable\n");
        return 1;
    }
    auto cert = companies::loadPkcs12(pfx.readAll(), QString::fromLatin1(test::kTestCertPassword));
    if (!cert) {
        std::fprintf(stderr, "certificate: %s\n", qPrintable(cert.error().fullText()));
        return 1;
    }
    // The same key and DER certificate serve the whole batch call and the signing half timed
    // alone.
    const documents::SigningIdentity identity { cert.value()->privateKey(), cert.value()->der() };

    QList<retrieval::EventItem> events;
    // Each event's key differs only in a four-digit number, 1000 + i zero-padded (i = 3 gives
    // 1003), so every event gets its own Id.
    for (int i = 0; i < retrieval::kMaxEventsPerBatch; ++i) {
        retrieval::EventItem e;
        e.chNFe = QStringLiteral("352405112223330001815500100000%1").arg(1000 + i, 4, 10, QLatin1Char('0')) + QStringLiteral("1000012345");
        e.cnpjCpf = QStringLiteral("11222333000181");
        e.dhEvento = QDateTime::currentDateTime();
        e.tpEvento = QStringLiteral("210210");
        e.nSeqEvento = 1;
        e.descEvento = QStringLiteral("Ciencia da Operacao");
        e.tpAmb = 1;
        events << e;
    }
    const QString schemas = paths::schemaDir();

    // The first batch compiles and keeps the schemas: it is timed apart.
    QElapsedTimer t;
    t.start();
    // Timed apart because this call compiles the schemas and keeps them; the later batches reuse
    // them.
    auto first = retrieval::EventService::signAndValidate(events, 1, QStringLiteral("1.00"), schemas, identity);
    const double firstMs = t.nsecsElapsed() / 1e6;
    if (!first) {
        std::fprintf(stderr, "sign/validate: %s\n", qPrintable(first.error().fullText()));
        return 1;
    }
    std::vector<double> times;
    // Every round signs and checks the same 20 events, and the first failure ends the run.
    for (int r = 0; r < rounds; ++r) {
        t.restart();
        auto again = retrieval::EventService::signAndValidate(events, 1, QStringLiteral("1.00"), schemas, identity);
        times.push_back(t.nsecsElapsed() / 1e6);
        if (!again) {
            std::fprintf(stderr, "sign/validate: %s\n", qPrintable(again.error().fullText()));
            return 1;
        }
    }
    const double ours = median(times);

    // The two halves apart: signing the 20 events, and the schema checks of the signed message.
    auto unsignedMessage = retrieval::buildEnvEvento(events, 1);
    std::vector<double> signTimes, checkTimes;
    // The message is built once, outside the timing; the loop runs only if that build succeeded.
    for (int r = 0; r < rounds && unsignedMessage; ++r) {
        t.restart();
        auto signedMessage = documents::signEnveloped(*unsignedMessage, "infEvento", identity);
        signTimes.push_back(t.nsecsElapsed() / 1e6);
        t.restart();
        QStringList details;
        // The same e210210 detail schema is listed once per event, one entry for each detEvento in
        // the message.
        for (int i = 0; i < events.size(); ++i)
            details << schemas + QStringLiteral("/e210210_v1.00.xsd");
        auto whole = documents::schemaErrors(*signedMessage, schemas + QStringLiteral("/envEvento_v1.00.xsd"));
        auto parts = documents::elementSchemaErrors(*signedMessage, "detEvento", details);
        checkTimes.push_back(t.nsecsElapsed() / 1e6);
        // Both a failed check and any schema error reported by it end the run with 1.
        if (!whole || !parts || !whole->isEmpty() || !parts->isEmpty()) {
            std::fprintf(stderr, "the signed message does not validate\n");
            return 1;
        }
    }

    // The bare tool on the same events: one envEvento per event with its signature template.
    QTemporaryDir dir;
    QStringList files;
    // Each event gets its own file because the tool signs one signature per run.
    for (const retrieval::EventItem &e : std::as_const(events)) {
        auto one = retrieval::buildEnvEvento({ e }, 1);
        if (!one) {
            std::fprintf(stderr, "build: %s\n", qPrintable(one.error().fullText()));
            return 1;
        }
        QByteArray text = *one;
        const QString id = retrieval::eventId(e.tpEvento, e.chNFe, 1);
        const QByteArray signature = QString::fromLatin1(kTemplate).arg(id).toUtf8();
        // The template goes inside evento, right after the closing infEvento. Each message holds a
        // single event, so there is only one such pair to replace.
        text.replace(QByteArray("</infEvento></evento>"), QByteArray(QByteArray("</infEvento>") + signature + "</evento>"));
        const QString path = dir.filePath(QStringLiteral("ev%1.xml").arg(files.size()));
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly) || f.write(text) != text.size()) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
            return 1;
        }
        files << path;
    }
    // Key and certificate paths are joined by a comma for --privkey-pem, which lets xmlsec1 read
    // the certificate beside the key.
    const QString keyArg = test::testCert(QStringLiteral("ecnpj.key")) + QLatin1Char(',') + test::testCert(QStringLiteral("ecnpj.crt"));
    std::vector<double> bare;
    // The bare runs are costlier, so there are a tenth as many rounds, at least 3; the default of
    // 50 gives 5.
    const int bareRounds = std::max(3, rounds / 10);
    for (int r = 0; r < bareRounds; ++r) {
        t.restart();
        for (const QString &file : std::as_const(files)) {
            QProcess p;
            // --id-attr declares Id on the namespaced infEvento element as an ID attribute, so the
            // reference #Id in the template resolves.
            p.start(QStringLiteral("xmlsec1"),
                    { QStringLiteral("--sign"), QStringLiteral("--privkey-pem"), keyArg, QStringLiteral("--id-attr:Id"),
                      QStringLiteral("http://www.portalfiscal.inf.br/nfe:infEvento"), QStringLiteral("--output"),
                      file + QStringLiteral(".signed"), file });
            // Each process gets up to 30 s; a timeout or a non-zero exit stops the run with the
            // tool's error output.
            if (!p.waitForFinished(30000) || p.exitCode() != 0) {
                std::fprintf(stderr, "xmlsec1 --sign failed: %s\n", p.readAllStandardError().constData());
                return 1;
            }
        }
        bare.push_back(t.nsecsElapsed() / 1e6);
    }
    // The median covers 20 process starts and signing only, while the in-process figure also
    // includes building and the schema checks.
    const double tool = median(bare);

    std::printf("manifestation batch of %d events, median of %d batches\n", int(events.size()), rounds);
    std::printf("  first batch (schemas compiled):     %8.2f ms\n", firstMs);
    std::printf("  sign + validate (library, in-process): %6.2f ms   target <= 20 ms: %s\n", ours, ours <= 20.0 ? "met" : "NOT MET");
    std::printf("    of which signing 20 events:       %8.2f ms\n", median(signTimes));
    std::printf("    of which the schema checks:       %8.2f ms\n", median(checkTimes));
    std::printf("  bare xmlsec1 --sign, 20 processes:  %8.2f ms   (%.2f ms per event, sign only)\n", tool, tool / events.size());
    std::printf("  ratio ours / bare xmlsec1:          %8.3f\n", ours / tool);
    // Returns 2 when the 20 ms target is missed, apart from 1 for setup, signing or validation
    // failures.
    return ours <= 20.0 ? 0 : 2;
}
