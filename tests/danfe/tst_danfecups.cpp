#include "danfe/danferenderer.h"
#include "documents/xmlstore.h"

#include "pdfraster.h"
#include "pdftools.h"
#include "support/clirun.h"
#include "support/nfegen.h"
#include "support/testenv.h"

#include <QElapsedTimer>
#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QRegularExpression>
#include <QThread>

using namespace kesta;
using namespace kesta::test;

namespace {

// The queue's unprintable margins: 10 mm on every side (28.35 pt), wider than the DANFE's own, so the
// job must be laid out for the printer.
constexpr double kPrinterMarginPt = 28.35;

// A PDF printer for the queue: takes the PDF the print system makes of a job (application/vnd.cups-pdf,
// the output of cups-filters' pdftopdf) as it is, A4 only, with the margins above.
const char kPpd[] = R"ppd(*PPD-Adobe: "4.3"
*FormatVersion: "4.3"
*FileVersion: "1.0"
*LanguageVersion: English
*LanguageEncoding: ISOLatin1
*PCFileName: "KESTAPDF.PPD"
*Manufacturer: "KESTA"
*Product: "(KESTA PDF)"
*ModelName: "KESTA PDF de teste"
*ShortNickName: "KESTA PDF de teste"
*NickName: "KESTA PDF de teste"
*PSVersion: "(3010.000) 0"
*LanguageLevel: "3"
*ColorDevice: False
*DefaultColorSpace: Gray
*FileSystem: False
*Throughput: "1"
*TTRasterizer: Type42
*cupsVersion: 2.4
*cupsFilter2: "application/vnd.cups-pdf application/pdf 0 -"
*OpenUI *PageSize/Media Size: PickOne
*OrderDependency: 10 AnySetup *PageSize
*DefaultPageSize: A4
*PageSize A4/A4: "<</PageSize[595 842]>>setpagedevice"
*CloseUI: *PageSize
*OpenUI *PageRegion: PickOne
*OrderDependency: 10 AnySetup *PageRegion
*DefaultPageRegion: A4
*PageRegion A4/A4: "<</PageSize[595 842]>>setpagedevice"
*CloseUI: *PageRegion
*DefaultImageableArea: A4
*ImageableArea A4/A4: "28.35 28.35 566.65 813.65"
*DefaultPaperDimension: A4
*PaperDimension A4/A4: "595 842"
)ppd";

// A CUPS scheduler of the test's own: its configuration, spool, state and logs in a temporary folder,
// listening on a socket there (CUPS_SERVER names it for the programs the test runs), stopped with the
// test. No system service is started or touched.
class Scheduler
{
public:
    ~Scheduler() { stop(); }

    bool start(QString *why)
    {
        if (!m_dir.isValid()) {
            *why = QStringLiteral("pasta temporária");
            return false;
        }
        // The filters run as the scheduler's user for jobs (lp when it runs as root): the folders must
        // be readable by it.
        QFile::setPermissions(m_dir.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                                                | QFileDevice::ReadGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther
                                                | QFileDevice::ExeOther);
        for (const char *sub : { "etc/ppd", "spool/tmp", "cache", "state", "log", "out" })
            QDir().mkpath(path(QString::fromLatin1(sub)));
        const QString cupsd = QStandardPaths::findExecutable(QStringLiteral("cupsd"), { QStringLiteral("/usr/sbin"), QStringLiteral("/sbin") });
        if (cupsd.isEmpty()) {
            *why = QStringLiteral("cupsd não instalado (pacote cups-daemon, .ci/install-deps)");
            return false;
        }
        write(QStringLiteral("cupsd.conf"),
              QStringLiteral("Listen %1\nLogLevel info\nWebInterface No\nBrowsing No\nDefaultPolicy teste\n"
                             "<Policy teste>\n<Limit All>\nOrder deny,allow\n</Limit>\n</Policy>\n"
                             "<Location />\nOrder allow,deny\nAllow all\n</Location>\n")
                  .arg(socket()));
        write(QStringLiteral("cups-files.conf"),
              QStringLiteral("ServerRoot %1\nRequestRoot %2\nTempDir %3\nCacheDir %4\nStateDir %5\nErrorLog %6\nAccessLog %7\n"
                             "PageLog %8\nFileDevice Yes\n")
                  .arg(path(QStringLiteral("etc")), path(QStringLiteral("spool")), path(QStringLiteral("spool/tmp")),
                       path(QStringLiteral("cache")), path(QStringLiteral("state")), path(QStringLiteral("log/error_log")),
                       path(QStringLiteral("log/access_log")), path(QStringLiteral("log/page_log"))));
        write(QStringLiteral("kestapdf.ppd"), QString::fromLatin1(kPpd));
        m_process.setProgram(cupsd);
        m_process.setArguments({ QStringLiteral("-f"), QStringLiteral("-c"), path(QStringLiteral("cupsd.conf")), QStringLiteral("-s"),
                                 path(QStringLiteral("cups-files.conf")) });
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        m_process.start();
        if (!m_process.waitForStarted(10000)) {
            *why = QStringLiteral("cupsd não iniciou: ") + m_process.errorString();
            return false;
        }
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < 20000) {
            if (run(QStringLiteral("lpstat"), { QStringLiteral("-r") }).contains(QLatin1String("scheduler is running")))
                return true;
            if (m_process.state() != QProcess::Running)
                break;
            QThread::msleep(100);
        }
        *why = QStringLiteral("cupsd não respondeu: ") + QString::fromLocal8Bit(m_process.readAll()) + log();
        return false;
    }

    void stop()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        m_process.terminate();
        if (!m_process.waitForFinished(15000)) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }

    QString path(const QString &relative) const { return m_dir.filePath(relative); }
    QString socket() const { return path(QStringLiteral("cups.sock")); }
    QString log() const
    {
        QFile f(path(QStringLiteral("log/error_log")));
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }

    QProcessEnvironment env() const
    {
        QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
        e.insert(QStringLiteral("CUPS_SERVER"), socket());
        return e;
    }

    // Runs a CUPS tool against this scheduler; its output (stdout and stderr).
    QString run(const QString &program, const QStringList &args, int *code = nullptr) const
    {
        QProcess p;
        p.setProcessEnvironment(env());
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.start(program, args);
        p.waitForFinished(60000);
        if (code)
            *code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
        return QString::fromLocal8Bit(p.readAll());
    }

private:
    void write(const QString &name, const QString &text) const
    {
        QFile f(path(name));
        if (f.open(QIODevice::WriteOnly))
            f.write(text.toUtf8());
    }

    QTemporaryDir m_dir;
    QProcess m_process;
};

} // namespace

class TestDanfeCups : public QObject
{
    Q_OBJECT

private slots:
    void commandLinePrintsThroughCups();
};

// kesta-cli danfe --imprimir to a PDF queue of a real scheduler: the PDF that comes out has every
// sheet, the barcode reads back on each, and nothing lies in the printer's unprintable margins.
void TestDanfeCups::commandLinePrintsThroughCups()
{
    TestEnv env; // no database: a file prints without one
    Scheduler cups;
    QString why;
    QVERIFY2(cups.start(&why), qPrintable(why));
    const QString output = cups.path(QStringLiteral("out/saida.pdf"));
    int code = -1;
    const QString added = cups.run(QStringLiteral("lpadmin"),
                                   { QStringLiteral("-p"), QStringLiteral("KestaPdf"), QStringLiteral("-E"), QStringLiteral("-v"),
                                     QStringLiteral("file://") + output, QStringLiteral("-P"), cups.path(QStringLiteral("kestapdf.ppd")) },
                                   &code);
    QVERIFY2(code == 0, qPrintable(added));

    NFeRecipe r;
    r.items = 41;
    r.nNF = 4141;
    QTemporaryDir tmp;
    const QString xml = tmp.filePath(QStringLiteral("nota.xml"));
    QVERIFY(documents::writeXmlFile(xml, nfeFile(r)).ok());

    // No queue of that name; no default queue.
    const CliRun unknown = runCli({ QStringLiteral("danfe"), xml, QStringLiteral("--imprimir"), QStringLiteral("--impressora"),
                                    QStringLiteral("NaoExiste") },
                                  {}, cups.env());
    QCOMPARE(unknown.code, 1);
    QVERIFY2(unknown.err.contains(QStringLiteral("Impressora não encontrada: NaoExiste")), qPrintable(unknown.err));
    const CliRun noDefault = runCli({ QStringLiteral("danfe"), xml, QStringLiteral("--imprimir") }, {}, cups.env());
    QCOMPARE(noDefault.code, 1);
    QVERIFY2(noDefault.err.contains(QStringLiteral("Nenhuma impressora padrão")), qPrintable(noDefault.err));

    const CliRun printed = runCli({ QStringLiteral("danfe"), xml, QStringLiteral("--imprimir"), QStringLiteral("--impressora"),
                                    QStringLiteral("KestaPdf") },
                                  {}, cups.env());
    QVERIFY2(printed.code == 0, qPrintable(printed.err));
    QVERIFY2(printed.out.startsWith(QStringLiteral("KestaPdf: trabalho ")), qPrintable(printed.out));
    const int sheets = QRegularExpression(QStringLiteral("(\\d+) folhas")).match(printed.out).captured(1).toInt();
    QVERIFY2(sheets >= 2, qPrintable(printed.out));

    // The job goes through the scheduler's filters into the queue's file.
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < 90000
           && (!cups.run(QStringLiteral("lpstat"), { QStringLiteral("-o"), QStringLiteral("KestaPdf") }).trimmed().isEmpty()
               || !QFileInfo::exists(output)))
        QThread::msleep(200);
    QVERIFY2(QFileInfo::exists(output), qPrintable(cups.log()));
    QVERIFY2(cups.run(QStringLiteral("lpstat"), { QStringLiteral("-W"), QStringLiteral("completed"), QStringLiteral("-o") })
                 .contains(QStringLiteral("KestaPdf-")),
             qPrintable(cups.log()));

    QCOMPARE(pdfPages(output), sheets);
    const QString folder = QDir(buildDir()).filePath(QStringLiteral("danfe-pages/cups"));
    // Read as a printer prints it (300 dpi): in the narrower sheet the printer leaves, a module of the
    // barcode is 0.27 mm.
    const QStringList pngs = pdfToPngs(output, folder, 300);
    QCOMPARE(pngs.size(), sheets);
    const double marginPx = kPrinterMarginPt / 72 * 300;
    for (const QString &png : pngs) {
        QCOMPARE(barcodes(png), QStringList { nfeKey(r) });
        const QRect ink = inkBounds(png);
        const QImage img(png);
        QVERIFY2(ink.left() >= marginPx - 0.5 && ink.top() >= marginPx - 0.5 && img.width() - 1 - ink.right() >= marginPx - 0.5
                     && img.height() - 1 - ink.bottom() >= marginPx - 0.5,
                 qPrintable(png));
    }
    const QString text = pdfText(output);
    for (int i = 1; i <= r.items; ++i)
        QVERIFY2(text.contains(QStringLiteral("PRODUTO DE TESTE %1\n").arg(i)) || text.contains(QStringLiteral("PRODUTO DE TESTE %1 ").arg(i)),
                 qPrintable(QString::number(i)));
    const QList<PdfWord> words = pdfWords(output);
    QVERIFY(words.size() > 100);
    for (const PdfWord &w : words) {
        QVERIFY2(w.xMin >= kPrinterMarginPt - 0.3 && w.yMin >= kPrinterMarginPt - 0.3 && w.xMax <= 595.28 - kPrinterMarginPt + 0.3
                     && w.yMax <= 841.89 - kPrinterMarginPt + 0.3,
                 qPrintable(QStringLiteral("%1 (%2, %3)").arg(w.text).arg(w.xMin).arg(w.yMin)));
    }
    cups.stop();
}

QTEST_MAIN(TestDanfeCups)
#include "tst_danfecups.moc"
