// Peak memory of `kesta-cli importar` over a set of hostile files, each imported by a run of its own
// and measured by the kernel (the child's maximum resident set), against a run over one ordinary
// NF-e in the same session. The files are made here, in a temporary folder, and removed after.
//   bench_hostile [folder for the files (default: a temporary one)]
// Target: every run below 300 MB, each file refused or read.
#include "documents/nfereader.h"
#include "support/clirun.h"
#include "support/dbfixture.h"
#include "support/nfegen.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>

#include <cstdio>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace kesta;

namespace {

const QString kRecipient = QStringLiteral("11444777000161");

struct Run
{
    int code = -1;
    double peakMb = 0;
    double seconds = 0;
    QByteArray firstErrorLine;
};

// Runs kesta-cli importar on the given paths; its peak resident set comes from wait4.
Run importar(const QStringList &paths)
{
    Run run;
    QByteArray errFile = QDir::temp().filePath(QStringLiteral("bench_hostile_err_%1").arg(::getpid())).toLocal8Bit();
    QList<QByteArray> args{QFile::encodeName(test::cliPath()), "importar"};
    for (const QString &p : paths)
        args << QFile::encodeName(p);
    std::vector<char *> argv;
    for (QByteArray &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    QElapsedTimer t;
    t.start();
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (!std::freopen("/dev/null", "w", stdout) || !std::freopen(errFile.constData(), "w", stderr))
            ::_exit(126);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    run.seconds = double(t.nsecsElapsed()) / 1e9;
    run.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.peakMb = double(usage.ru_maxrss) / 1024.0;
    QFile err(QString::fromLocal8Bit(errFile));
    if (err.open(QIODevice::ReadOnly))
        run.firstErrorLine = err.readLine().trimmed().right(110);
    QFile::remove(QString::fromLocal8Bit(errFile));
    return run;
}

bool write(const QString &path, const QByteArray &data)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(data) == data.size();
}

test::NFeRecipe recipe(int nNF)
{
    test::NFeRecipe r;
    r.destCnpj = kRecipient;
    r.nNF = nNF;
    return r;
}

// A valid NF-e whose infNFe holds `extra` before its first det.
QByteArray withInside(int nNF, const QByteArray &extra)
{
    QByteArray x = test::nfeFile(recipe(nNF));
    x.replace(QByteArray("<det "), QByteArray(extra + "<det "));
    return x;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    test::DbFixture fixture;
    if (!fixture.ok()) {
        std::fprintf(stderr, "database: %s\n", qPrintable(fixture.error()));
        return 1;
    }
    if (const Status s = test::DbFixture::addRecipient(fixture.conn(), kRecipient.toLongLong(), QStringLiteral("BENCH")); !s) {
        std::fprintf(stderr, "database: %s\n", qPrintable(s.error().fullText()));
        return 1;
    }
    fixture.closeDataModule();
    const QDir dir(argc > 1 ? QString::fromLocal8Bit(argv[1]) : fixture.env().path(QStringLiteral("hostile")));
    dir.mkpath(QStringLiteral("."));

    struct Case
    {
        const char *name;
        QStringList paths;
    };
    QList<Case> cases;
    auto add = [&](const char *name, const QString &file, const QByteArray &data) {
        const QString path = dir.filePath(file);
        if (!write(path, data)) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
            std::exit(1);
        }
        cases.append({name, {path}});
    };

    add("baseline: one ordinary NF-e", QStringLiteral("ordinary.xml"), test::nfeFile(recipe(1)));

    // 3.5 million empty det elements in an otherwise valid NF-e (about 20 MB).
    add("3.5 million <det/> (20 MB)", QStringLiteral("det-flood.xml"), withInside(2, QByteArray("<det/>").repeated(3500000)));

    // 200 MB: a sparse file, refused by its size before anything is read.
    {
        const QString path = dir.filePath(QStringLiteral("200mb.xml"));
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly) || !f.resize(qint64(200) * 1024 * 1024))
            return 1;
        cases.append({"200 MB file", {path}});
    }

    // Billion laughs and an external entity.
    {
        QByteArray bomb = "<?xml version=\"1.0\"?><!DOCTYPE nfeProc [<!ENTITY a \"aaaaaaaaaa\">";
        for (char c = 'b'; c <= 'j'; ++c) {
            QByteArray refs;
            for (int i = 0; i < 10; ++i)
                refs += QByteArray("&") + char(c - 1) + ";";
            bomb += QByteArray("<!ENTITY ") + c + " \"" + refs + "\">";
        }
        QByteArray body = test::nfeFile(recipe(3)).mid(38);
        body.replace("FORNECEDOR EXEMPLO LTDA", "&j;");
        add("billion laughs", QStringLiteral("laughs.xml"), bomb + "]>" + body);
        QByteArray xxe = test::nfeFile(recipe(4)).mid(38);
        xxe.replace("FORNECEDOR EXEMPLO LTDA", "&x;");
        add("external entity (XXE)", QStringLiteral("xxe.xml"),
            "<?xml version=\"1.0\"?><!DOCTYPE nfeProc [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>" + xxe);
    }

    // The largest files the reader takes, full of what each document may hold: just under the
    // file limit, documents just under the element or the text budget, one after another.
    const qint64 fileBudget = documents::maxNFeFileSize - 64 * 1024;
    {
        const QByteArray elements = QByteArray("<obsCont/>").repeated(documents::maxNFeDocumentElements - 200);
        QByteArray big = "<lote>";
        for (int n = 10; big.size() + elements.size() + 4096 < fileBudget; ++n)
            big += withInside(n, elements).mid(38);
        add("49 MB of documents at the element budget", QStringLiteral("elements.xml"), big + "</lote>");
    }
    {
        QByteArray big = "<lote>";
        const qint64 textSize = documents::maxNFeDocumentBytes - 8192;
        for (int n = 100; big.size() + textSize + 8192 < fileBudget; ++n) {
            test::NFeRecipe r = recipe(n);
            r.emitName = QString(int(textSize), QLatin1Char('A'));
            big += test::nfeFile(r).mid(38);
        }
        add("49 MB of documents at the text budget", QStringLiteral("text.xml"), big + "</lote>");
    }
    {
        QByteArray big = "<lote>";
        for (int n = 1000; big.size() < fileBudget - 8192; ++n)
            big += test::nfeFile(recipe(n)).mid(38);
        add("49 MB of small documents", QStringLiteral("many.xml"), big + "</lote>");
    }
    {
        // The smallest documents the reader takes, as many as fit: each costs more once read than
        // its text does.
        QByteArray big = "<lote>";
        for (int n = 1; big.size() < fileBudget - 8192; ++n) {
            test::NFeRecipe r = recipe(n);
            big += "<NFe xmlns=\"http://www.portalfiscal.inf.br/nfe\"><infNFe Id=\"NFe" + test::nfeKey(r).toLatin1()
                   + "\"><ide/><total><ICMSTot><vNF>1</vNF></ICMSTot></total></infNFe></NFe>";
        }
        add("49 MB of minimal documents", QStringLiteral("minimal.xml"), big + "</lote>");
    }
    // Several such files in one run: what is read ahead stays bounded.
    {
        QStringList paths;
        for (const Case &c : std::as_const(cases)) {
            if (c.paths.first().endsWith(QLatin1String("text.xml")) || c.paths.first().endsWith(QLatin1String("elements.xml")))
                paths << c.paths.first() << c.paths.first();
        }
        cases.append({"4 files at the budgets in one run", paths});
    }

    std::printf("%-44s %5s %9s %8s  %s\n", "case", "exit", "peak MB", "seconds", "first message");
    double worst = 0;
    double baseline = 0;
    for (const Case &c : std::as_const(cases)) {
        const Run r = importar(c.paths);
        if (baseline == 0)
            baseline = r.peakMb;
        worst = qMax(worst, r.peakMb);
        std::printf("%-44s %5d %9.1f %8.2f  %s\n", c.name, r.code, r.peakMb, r.seconds, r.firstErrorLine.constData());
    }
    std::printf("\nworst peak: %.1f MB (%.1fx the ordinary run; target below 300 MB): %s\n", worst, worst / baseline,
                worst < 300 ? "ok" : "OVER");
    return worst < 300 ? 0 : 1;
}
