// Takes the user manual's screenshots (data/manual/img) from the program's own windows, offscreen,
// over a throwaway database with a few example recipients and notes, each window as a 1366×768 screen
// shows it (the large windows filling the screen, the others at their own size), never scaled.
//   manual_screenshots OUTDIR
#include "../browsing/notedata.h"
#include "support/dbfixture.h"
#include "support/testcerts.h"

#include "companies/certificatecontext.h"
#include "companies/certificatesearch.h"
#include "companies/certificatestore.h"
#include "companies/passwordsource.h"
#include "ui/appcontext.h"
#include "danfe/danfenote.h"
#include "documents/nfereader.h"
#include "mail/notemail.h"
#include "support/nfegen.h"
#include "ui/conciliacaowindow.h"
#include "ui/danfeprint.h"
#include "ui/enviaemail.h"
#include "ui/destinatarioswindow.h"
#include "ui/logwindow.h"
#include "ui/mainwindow.h"
#include "ui/manualwindow.h"
#include "ui/messagebox.h"
#include "ui/notaswindow.h"

#include <QApplication>
#include <QDir>
#include <QLocale>
#include <QPrintPreviewDialog>
#include <QPrintPreviewWidget>
#include <QTimer>
#include <QTest>

#include <cstdio>

using namespace kesta;

namespace {

// The output folder taken from argv[1]. main sets it before any call to save or write, which join
// file names onto it.
QString g_out;

// The screen the pictures are taken for.
constexpr QSize kScreen(1366, 768);

// Converts to an 8-bit palette and saves as PNG. It prints one "saved" or "FAILED" line with the
// path and pixel size for every file, and returns the save result so main can fold it into the
// exit status.
bool write(QImage image, const QString &name)
{
    // A palette keeps the files small; the windows use few colours.
    image = image.convertToFormat(QImage::Format_Indexed8, Qt::ThresholdDither);
    const QString path = QDir(g_out).filePath(name);
    const bool ok = image.save(path, "PNG", 9);
    std::printf("%s %s (%dx%d)\n", ok ? "saved" : "FAILED", qPrintable(path), image.width(), image.height());
    return ok;
}

// size: the window's size; empty: the whole screen less the taskbar.
bool save(QWidget &w, const QString &name, QSize size = {})
{
    // An empty size gives the full screen width and 40 px less height (1366×728). Any given size
    // is clipped to 1366×768, so no picture is larger than the screen.
    w.resize(size.isEmpty() ? QSize(kScreen.width(), kScreen.height() - 40) : size.boundedTo(kScreen));
    w.show();
    // A window that is never exposed yields no picture and counts as a failure.
    if (!QTest::qWaitForWindowExposed(&w))
        return false;
    // qWait processes events for 200 ms so layout and painting finish before the grab.
    QTest::qWait(200);
    const bool ok = write(w.grab().toImage(), name);
    // Hidden again so the next window is pictured alone.
    w.hide();
    return ok;
}

} // namespace

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    // Brazilian Portuguese becomes the default locale, so windows format numbers, dates and money
    // that way.
    QLocale::setDefault(QLocale(QLocale::Portuguese, QLocale::Brazil));
    // Exit code 2 means usage. Code 1 below means a setup step or a picture failed.
    if (argc < 2) {
        std::fprintf(stderr, "usage: manual_screenshots OUTDIR\n");
        return 2;
    }
    g_out = QString::fromLocal8Bit(argv[1]);
    // The result is not checked. A folder that cannot be created shows up later as FAILED lines.
    QDir().mkpath(g_out);
    ui::MessageBox::setTestMode(true);

    // A throwaway database. If it cannot be opened, its error is printed and the run exits with 1.
    test::DbFixture fx;
    if (!fx.ok()) {
        std::fprintf(stderr, "no database: %s\n", qPrintable(fx.error()));
        return 1;
    }
    // The same password source goes to the certificate store and later to the AppContext.
    auto passwords = std::make_shared<companies::SessionPasswordSource>();
    companies::FolderCertificateStore store(passwords);
    // Imports three test PKCS#12 files with the test password. Any failure ends the run with 1.
    for (const char *name : {"ecnpj", "ecpf", "ecnpj-zeros"}) {
        if (!store.importPkcs12(test::testCert(QString::fromLatin1(name) + QStringLiteral(".pfx")), QString::fromLatin1(test::kTestCertPassword)))
            return 1;
    }
    if (!companies::ProcuraCertificados(store, fx.dm()))
        return 1;
    (void)companies::alteraDestinatario(fx.dm(), test::doc(11222333000181LL), std::nullopt, QStringLiteral("SP"));
    (void)companies::alteraDestinatario(fx.dm(), test::doc(11144477735LL), false, QStringLiteral("MG"));
    (void)companies::alteraDestinatario(fx.dm(), test::doc(12345000165LL), std::nullopt, QStringLiteral("RJ"));

    // The recipient every example note is inserted under. It is also the first document given to
    // alteraDestinatario.
    const qint64 client = 11222333000181LL;
    struct Example
    {
        qint64 issuer;
        const char *name;
        QDate date;
        // Hundredths, through Decimal::fromCents: 1543270 becomes 15432.70.
        qint64 cents;
        // A delivered note gets DATA_ENTREGA two days after its issue date.
        bool delivered;
    };
    const Example examples[] = {
        {33000167000101LL, "PETROLEO BRASILEIRO S A", QDate(2026, 11, 3), 1543270, true},
        {60746948000112LL, "BANCO EXEMPLO S A", QDate(2026, 11, 12), 89900, true},
        {47960950000121LL, "MAGAZINE EXEMPLO S A", QDate(2026, 11, 25), 239990, false},
        {45543915000181LL, "DISTRIBUIDORA PAULISTA LTDA", QDate(2026, 12, 2), 1250000, false},
        {61585865000151LL, "INDUSTRIA DE PAPEL LTDA", QDate(2026, 12, 9), 48730, false},
    };
    // Pre-incremented before each insert, so the five notes get numbers 101 to 105. The e-mail
    // picture later uses 101 of the first issuer.
    int number = 100;
    for (const Example &e : examples) {
        QVariantMap cols{{QStringLiteral("CPFCNPJ"), QVariant::fromValue(qlonglong(e.issuer))},
                         {QStringLiteral("RAZAO_SOCIAL"), QString::fromLatin1(e.name)},
                         {QStringLiteral("DATA_EMISSAO"), QDateTime(e.date, QTime(10, 30))},
                         {QStringLiteral("VALOR"), QVariant::fromValue(Decimal::fromCents(e.cents))},
                         {QStringLiteral("LOTE"), 1}};
        if (e.delivered)
            cols.insert(QStringLiteral("DATA_ENTREGA"), e.date.addDays(2));
        if (!test::insertNote(fx.conn(), client, test::noteKey(e.issuer, ++number), cols))
            return 1;
    }

    ui::AppContext context(fx.dm(), passwords);
    // Combined with &=, so every picture is attempted even after one fails, and the exit code is 1
    // if any failed.
    bool ok = true;
    {
        ui::TKESTA_PRINCIPAL w;
        const auto certs = store.list();
        for (const companies::CertificateInfo &c : *certs) {
            // Only the certificate with this serial labels the main window. If none matches, the
            // label is left as it is.
            if (c.serial == QLatin1String("0A1B2C3D4E5F6071"))
                w.setCertificateText(companies::certificateLabelText(c));
        }
        w.setStatusText(QStringLiteral("5 nota(s) adicionada(s)"));
        // The main window's size hint, grown to at least 820×460.
        ok &= save(w, QStringLiteral("principal.png"), w.sizeHint().expandedTo(QSize(820, 460)));
    }
    {
        ui::TKESTA_DESTINATARIOS w(context);
        ok &= save(w, QStringLiteral("destinatarios.png"), QSize(1000, 480));
    }
    {
        ui::TKESTA_NOTAS w(fx.dm());
        // No size is given, so the window fills the screen less the taskbar.
        ok &= save(w, QStringLiteral("notas.png"));
    }
    {
        ui::TKESTA_CONCILIACAO w(fx.dm());
        // Mode 0 is the one pictured.
        w.setModo(0);
        ok &= save(w, QStringLiteral("conciliacao.png"));
    }
    {
        ui::TKESTA_LOG w;
        // Set before the InsertMSG calls, which add the two rows shown.
        w.setFNewLote(1);
        w.InsertMSG(QStringLiteral("11.222.333/0001-81"), QStringLiteral("EMPRESA TESTE LTDA"), QStringLiteral("0A1B2C3D4E5F6071"),
                    QStringLiteral("5 nota(s) baixada(s)"), QStringLiteral("N"));
        w.InsertMSG(QStringLiteral("00.012.345/0001-65"), QStringLiteral("EMPRESA ANTIGA S A"), QStringLiteral("3C00000000000003"),
                    QStringLiteral("Nenhum documento localizado"), QStringLiteral("N"));
        ok &= save(w, QStringLiteral("log.png"), QSize(640, 420));
    }
    {
        // The DANFE preview of a note with a few items, as "Imprimir" shows it.
        test::NFeRecipe r;
        r.items = 6;
        r.emitName = QStringLiteral("DISTRIBUIDORA PAULISTA LTDA");
        r.destName = QStringLiteral("EMPRESA TESTE LTDA");
        // Reads the generated NF-e text. If it yields no document, the run exits with 1.
        auto docs = documents::readNFeText(test::nfeFile(r));
        if (!docs.ok())
            return 1;
        danfe::DanfeNote note;
        note.doc = docs->first();
        // The preview is modal and blocks inside previewDanfes, so the capture is queued
        // beforehand. It runs in the dialog's event loop: it sizes the dialog to the screen less
        // the taskbar, fits the page, grabs it, and rejects it so previewDanfes returns.
        QTimer::singleShot(0, [&ok] {
            auto *preview = qobject_cast<QPrintPreviewDialog *>(QApplication::activeModalWidget());
            // If no print preview is the active modal widget at that moment, the run counts as
            // failed.
            if (!preview) {
                ok = false;
                return;
            }
            preview->resize(kScreen.width(), kScreen.height() - 40);
            if (auto *widget = preview->findChild<QPrintPreviewWidget *>())
                widget->fitInView();
            QTest::qWait(300);
            ok &= write(preview->grab().toImage(), QStringLiteral("danfe.png"));
            preview->reject();
        });
        ui::previewDanfes(nullptr, {note});
    }
    {
        ui::TKESTA_ENVIA_EMAIL w(fx.dm(), *passwords);
        // The note key uses the first example's issuer and number 101, matching a note inserted
        // above.
        w.setNotes({mail::NoteToMail{test::noteKey(33000167000101LL, 101), QStringLiteral("Arquivos_de_Notas/nota.xml"), QStringLiteral("101")}});
        ok &= save(w, QStringLiteral("email.png"), QSize(560, 720));
    }
    {
        // This manual in the program's own window (a computer without a browser for local files).
        ui::TKESTA_MANUAL w;
        ok &= save(w, QStringLiteral("manual.png"), QSize(960, 640));
    }
    return ok ? 0 : 1;
}
