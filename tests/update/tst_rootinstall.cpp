// The update's root step: what kesta-instalar-atualizacao does with a package a user downloaded. The
// installing cases install into a throwaway dpkg root (as root, as CI runs); nothing here installs onto
// this machine or touches a kesta installed on it.
#include "support/updateserver.h"

#include "update/rootinstall.h"
#include "update/updatepackage.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

using namespace kesta;
using namespace kesta::test;
namespace ri = kesta::update::rootinstall;

// Test slots set up their own temporary folders. Only m_packages, m_work, m_otherKey and
// m_systemKesta are shared, and initTestCase fills them once before any slot runs.
class TestRootInstall : public QObject
{
    Q_OBJECT

    UpdateServer m_packages; // only its folder of signed packages; no server is started
    // Scratch folder for the other private key and for the genuine copies that the refusal rows
    // link to or move aside.
    QTemporaryDir m_work;
    // Path of an ed25519 private key made by openssl in initTestCase. A package signed with it has
    // a valid signature, but not one made by the key the root step is given.
    QString m_otherKey;
    QString m_systemKesta; // what dpkg says of kesta on this machine before the tests

    // Queries the real dpkg database, never the throwaway roots. The exit code is appended to the
    // status and version, so "not installed" (empty output, nonzero exit) also compares exactly
    // between start and end.
    static QString systemKestaState()
    {
        QProcess p;
        p.start(QStringLiteral("/usr/bin/dpkg-query"),
                { QStringLiteral("--show"), QStringLiteral("--showformat=${db:Status-Abbrev} ${Version}"), QStringLiteral("kesta") });
        p.waitForFinished(30000);
        return QString::fromUtf8(p.readAllStandardOutput()) + QString::number(p.exitCode());
    }

    // Returns an empty array when the file cannot be opened, so a missing file compares equal to
    // an empty one.
    static QByteArray readAll(const QString &path)
    {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    // A user's download folder holding the published package of `version` (as the program leaves it).
    update::PublishedPackage userCopy(const QString &version, const QString &dir)
    {
        // The published files live under programas/ in the server folder, named by
        // update::packageFileName, as in the user's folder.
        const QString published = QDir(m_packages.root()).filePath(QStringLiteral("programas/") + update::packageFileName(version));
        // Signature and checksum paths start empty and are derived from the package path on the
        // next two lines.
        update::PublishedPackage p { version, QDir(dir).filePath(update::packageFileName(version)), {}, {} };
        p.signaturePath = p.packagePath + QStringLiteral(".sig");
        p.checksumPath = p.packagePath + QStringLiteral(".sha256");
        QDir().mkpath(dir);
        // Copies the package, its .sig and its .sha256. Each target is removed first because
        // QFile::copy does not overwrite, and userCopy is called again on the same folder for new
        // versions.
        for (const QString &suffix : { QString(), QStringLiteral(".sig"), QStringLiteral(".sha256") }) {
            QFile::remove(p.packagePath + suffix);
            // Any failed copy returns a default package with an empty packagePath, which every
            // caller checks with QVERIFY.
            if (!QFile::copy(published + suffix, p.packagePath + suffix))
                return {};
        }
        return p;
    }

    // The root request carries only the package, its signature and the version. The .sha256 file
    // plays no part in it.
    static ri::Request requestFor(const update::PublishedPackage &p) { return { p.packagePath, p.signaturePath, p.version }; }

    // Hidden and system entries are included, so a leftover dotfile, fifo or staging folder still
    // counts as an entry.
    static QStringList entries(const QString &dir)
    {
        return QDir(dir).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_work.isValid());
        // Recorded before any package is published or installed, for the comparison in
        // cleanupTestCase.
        m_systemKesta = systemKestaState();
        for (const char *v : { "1.0.9.0", "1.1.0.0", "1.2.0.0", "1.3.0.0" })
            QVERIFY(!m_packages.publishPackage(QString::fromLatin1(v)).isEmpty());
        // Signed by the test key, but holding 1.0.0.0 under the name of 1.6.0.0.
        QVERIFY(!m_packages.publishPackage(QStringLiteral("1.6.0.0"), QStringLiteral("1.0.0.0")).isEmpty());
        // A fresh key per run. Nothing else trusts it, which is what the other-key refusal needs.
        m_otherKey = m_work.filePath(QStringLiteral("other.pem"));
        QCOMPARE(QProcess::execute(QStringLiteral("openssl"),
                                   { QStringLiteral("genpkey"), QStringLiteral("-algorithm"), QStringLiteral("ed25519"),
                                     QStringLiteral("-out"), m_otherKey }),
                 0);
    }

    void cleanupTestCase()
    {
        // Whatever ran, the machine's own kesta (or its absence) is as it was.
        QCOMPARE(systemKestaState(), m_systemKesta);
    }

    // Exactly PACOTE ASSINATURA VERSAO, absolute clean paths of the published names: no option, no
    // other folder, no other name.
    void arguments_data()
    {
        // Each row is a full argument list and whether parseArguments must accept it.
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<bool>("accepted");
        const QString pkg = QStringLiteral("/home/ana/.local/share/kesta/atualizacao/KESTA_1.1.0.0_amd64.deb");
        const QString sig = pkg + QStringLiteral(".sig");
        // The only accepted shape: absolute package path, the same path plus .sig, and the version
        // the file name carries.
        QTest::newRow("published names") << QStringList { pkg, sig, QStringLiteral("1.1.0.0") } << true;
        QTest::newRow("nothing") << QStringList {} << false;
        QTest::newRow("no version") << QStringList { pkg, sig } << false;
        // An option is refused in any position, before the three arguments or after them.
        QTest::newRow("a root option before") << QStringList { QStringLiteral("--root=/tmp/x"), pkg, sig, QStringLiteral("1.1.0.0") }
                                              << false;
        QTest::newRow("a root option after") << QStringList { pkg, sig, QStringLiteral("1.1.0.0"), QStringLiteral("--root=/tmp/x") }
                                             << false;
        QTest::newRow("an option in place of the package")
            << QStringList { QStringLiteral("--admindir=/tmp"), sig, QStringLiteral("1.1.0.0") } << false;
        QTest::newRow("relative path") << QStringList { QStringLiteral("KESTA_1.1.0.0_amd64.deb"),
                                                        QStringLiteral("KESTA_1.1.0.0_amd64.deb.sig"), QStringLiteral("1.1.0.0") }
                                       << false;
        // Absolute but not clean: a path that still holds ".." is refused even though it would
        // resolve elsewhere.
        QTest::newRow("dot-dot") << QStringList { QStringLiteral("/home/ana/../root/KESTA_1.1.0.0_amd64.deb"),
                                                  QStringLiteral("/home/ana/../root/KESTA_1.1.0.0_amd64.deb.sig"),
                                                  QStringLiteral("1.1.0.0") }
                                 << false;
        QTest::newRow("name of another version") << QStringList { pkg, sig, QStringLiteral("1.2.0.0") } << false;
        QTest::newRow("another file name") << QStringList { QStringLiteral("/tmp/kesta.deb"), QStringLiteral("/tmp/kesta.deb.sig"),
                                                            QStringLiteral("1.1.0.0") }
                                           << false;
        // The signature must sit next to the package as its path plus ".sig", not in another
        // folder.
        QTest::newRow("signature elsewhere") << QStringList { pkg, QStringLiteral("/tmp/KESTA_1.1.0.0_amd64.deb.sig"),
                                                              QStringLiteral("1.1.0.0") }
                                             << false;
        // A version holding ';' is refused, even though the names agree with it.
        QTest::newRow("not a version") << QStringList { QStringLiteral("/tmp/KESTA_1.1.0.0;x_amd64.deb"),
                                                        QStringLiteral("/tmp/KESTA_1.1.0.0;x_amd64.deb.sig"), QStringLiteral("1.1.0.0;x") }
                                       << false;
        QTest::newRow("line break in the path")
            << QStringList { QStringLiteral("/tmp/a\nb/KESTA_1.1.0.0_amd64.deb"), QStringLiteral("/tmp/a\nb/KESTA_1.1.0.0_amd64.deb.sig"),
                             QStringLiteral("1.1.0.0") }
            << false;
    }
    // On acceptance, the package path and version come back exactly as given. On any refusal, the
    // error code is the Arguments one, and exitCodeFor maps it to BadArguments.
    void arguments()
    {
        QFETCH(QStringList, args);
        QFETCH(bool, accepted);
        const auto r = ri::parseArguments(args);
        QCOMPARE(r.ok(), accepted);
        if (accepted) {
            QCOMPARE(r->packagePath, args[0]);
            QCOMPARE(r->version, args[2]);
        } else {
            QCOMPARE(r.error().code, QString::fromLatin1(ri::rooterror::Arguments));
            QCOMPARE(ri::exitCodeFor(Status(r.error())), int(ri::BadArguments));
        }
    }

    // A genuine package: copied into a new folder of this process's own (0700) and verified there; the
    // user's file is only read, and the copy goes with the staged package.
    void stagedCopy()
    {
        // "user" stands for the download folder; "parent" is where the staged folder must be
        // created.
        QTemporaryDir user, parent;
        const auto p = userCopy(QStringLiteral("1.1.0.0"), user.path());
        QVERIFY(!p.packagePath.isEmpty());
        QString folder;
        {
            auto staged = ri::stageVerifiedCopy(requestFor(p), UpdateServer::publicKeyPem(), parent.path());
            QVERIFY2(staged, staged ? "" : qPrintable(staged.error().fullText()));
            folder = staged->folder();
            // The staged folder is a direct child of the given parent, not nested deeper.
            QCOMPARE(QFileInfo(folder).absolutePath(), QFileInfo(parent.path()).absoluteFilePath());
            struct stat st
            {
            };
            // lstat rather than stat, so a symlink to a directory would fail S_ISDIR instead of
            // passing as one.
            QCOMPARE(::lstat(QFile::encodeName(folder).constData(), &st), 0);
            QVERIFY(S_ISDIR(st.st_mode));
            QCOMPARE(st.st_uid, ::geteuid());
            // Masking with 07777 keeps the setuid, setgid and sticky bits, so any of them set
            // would also fail the 0700 check.
            QCOMPARE(int(st.st_mode & 07777), 0700);
            QCOMPARE(QFileInfo(staged->packagePath()).absolutePath(), folder);
            QCOMPARE(readAll(staged->packagePath()), readAll(p.packagePath));
            // The user's folder still holds its three files (package, .sig, .sha256): staging
            // copies and leaves them in place.
            QCOMPARE(entries(user.path()).size(), 3);
        }
        // Once the staged object is gone, its folder is removed, and the parent is empty again.
        QVERIFY(!QFileInfo::exists(folder));
        QCOMPARE(entries(parent.path()), QStringList());
    }

    // What the user's file may have become after the program verified it (or was from the start): the
    // root step refuses each with its reason, installs nothing and leaves no copy behind.
    void refusals_data()
    {
        // version picks the published files; change names what is done to the user's copy; reason
        // is text the refusal must contain.
        QTest::addColumn<QString>("version");
        QTest::addColumn<QString>("change");
        QTest::addColumn<QString>("reason");
        QTest::newRow("swapped for a package signed by another key") << "1.1.0.0"
                                                                     << "other-key"
                                                                     << "assinatura";
        QTest::newRow("swapped for a changed package") << "1.1.0.0"
                                                       << "changed"
                                                       << "assinatura";
        // Swapping only the package leaves the genuine signature, which no longer matches, so the
        // signature check fails.
        QTest::newRow("swapped for an older package") << "1.1.0.0"
                                                      << "older"
                                                      << "assinatura";
        // With the older package's own signature as well, the signature passes. The refusal then
        // comes from the version inside the package.
        QTest::newRow("swapped for an older package and its signature") << "1.1.0.0"
                                                                        << "older-signed"
                                                                        << "não é o KESTA 1.1.0.0";
        QTest::newRow("swapped for a link to the genuine package") << "1.1.0.0"
                                                                   << "link"
                                                                   << "link simbólico";
        QTest::newRow("signature swapped for a link") << "1.1.0.0"
                                                      << "signature-link"
                                                      << "link simbólico";
        QTest::newRow("swapped for a fifo") << "1.1.0.0"
                                            << "fifo"
                                            << "não é um arquivo comum";
        QTest::newRow("swapped for a folder") << "1.1.0.0"
                                              << "folder"
                                              << "não é um arquivo comum";
        QTest::newRow("removed") << "1.1.0.0"
                                 << "removed"
                                 << "Não foi possível abrir";
        QTest::newRow("an older package under a newer name") << "1.6.0.0"
                                                             << ""
                                                             << "não é o KESTA 1.6.0.0";
        // An empty key is passed to verifyAndInstall for this row.
        QTest::newRow("a helper without a key") << "1.1.0.0"
                                                << "no-key"
                                                << "sem a chave";
        QTest::newRow("a work folder others can write") << "1.1.0.0"
                                                        << "open-parent"
                                                        << "outros usuários";
    }
    // Unlike installsIntoThrowawayRoot, this does not skip when not root. Each row checks
    // afterwards that the throwaway root still has no kesta.
    void refusals()
    {
        QFETCH(QString, version);
        QFETCH(QString, change);
        QFETCH(QString, reason);
        QTemporaryDir user, parent, dpkgRoot;
        // A fresh dpkg root per row, so one row's outcome cannot leak into the next.
        QVERIFY(makeDpkgRoot(dpkgRoot.path()));
        const auto p = userCopy(version, user.path());
        QVERIFY(!p.packagePath.isEmpty());
        // The program's own check passed when the file was still the published one.
        if (version == QLatin1String("1.1.0.0"))
            QVERIFY(update::verifyPackage(p, UpdateServer::publicKeyPem()));

        // A second copy of the genuine package outside the user's folder, the target the "link"
        // row points at. It is removed first because QFile::copy does not overwrite.
        const QString genuine = m_work.filePath(QStringLiteral("genuine.deb"));
        QFile::remove(genuine);
        QVERIFY(QFile::copy(p.packagePath, genuine));
        QByteArray key = UpdateServer::publicKeyPem();
        if (change == QLatin1String("other-key")) {
            // Both files are the user's to write: another package and its signature by another key.
            QFile f(p.packagePath);
            QVERIFY(f.open(QIODevice::Append));
            f.write("y");
            f.close();
            QVERIFY(UpdateServer::sign(p.packagePath, p.signaturePath, m_otherKey));
        } else if (change == QLatin1String("changed")) {
            // Five bytes are overwritten in the middle, keeping the size, so only the signature
            // check can tell.
            QFile f(p.packagePath);
            QVERIFY(f.open(QIODevice::ReadWrite));
            f.seek(f.size() / 2);
            f.write("kesta");
        } else if (change.startsWith(QLatin1String("older"))) {
            const QString older = QDir(m_packages.root()).filePath(QStringLiteral("programas/KESTA_1.0.9.0_amd64.deb"));
            QVERIFY(QFile::remove(p.packagePath));
            QVERIFY(QFile::copy(older, p.packagePath));
            if (change == QLatin1String("older-signed")) {
                QVERIFY(QFile::remove(p.signaturePath));
                QVERIFY(QFile::copy(older + QStringLiteral(".sig"), p.signaturePath));
            }
        } else if (change == QLatin1String("link")) {
            QVERIFY(QFile::remove(p.packagePath));
            QVERIFY(QFile::link(genuine, p.packagePath));
        } else if (change == QLatin1String("signature-link")) {
            // The genuine signature is moved into m_work and linked back, so its bytes are right
            // but the path is a symlink.
            QVERIFY(QFile::rename(p.signaturePath, m_work.filePath(QStringLiteral("genuine.sig"))));
            QVERIFY(QFile::link(m_work.filePath(QStringLiteral("genuine.sig")), p.signaturePath));
        } else if (change == QLatin1String("fifo")) {
            QVERIFY(QFile::remove(p.packagePath));
            // A named pipe at the package path: not a regular file.
            QCOMPARE(::mkfifo(QFile::encodeName(p.packagePath).constData(), 0600), 0);
        } else if (change == QLatin1String("folder")) {
            QVERIFY(QFile::remove(p.packagePath));
            QVERIFY(QDir().mkpath(p.packagePath));
        } else if (change == QLatin1String("removed")) {
            QVERIFY(QFile::remove(p.packagePath));
        } else if (change == QLatin1String("no-key")) {
            // The key is cleared, so verifyAndInstall gets an empty key for this row.
            key.clear();
        } else if (change == QLatin1String("open-parent")) {
            // Qt's flags 0x7777 give read, write and execute to owner, user, group and others, so
            // the parent becomes writable by anyone.
            QVERIFY(QFile::setPermissions(parent.path(), QFile::Permissions(0x7777)));
        }

        const Status done = ri::verifyAndInstall(requestFor(p), key, parent.path(), { dpkgRoot.path() });
        // Removed after each row because the next signature-link row renames onto this name, and
        // QFile::rename fails if the target exists.
        QFile::remove(m_work.filePath(QStringLiteral("genuine.sig")));
        QVERIFY(!done);
        // Each refusal must carry both its own reason and the statement that nothing was
        // installed.
        QVERIFY2(done.error().fullText().contains(reason), qPrintable(done.error().fullText()));
        QVERIFY2(done.error().fullText().contains(QStringLiteral("Nada foi instalado")), qPrintable(done.error().fullText()));
        QCOMPARE(done.error().code, QString::fromLatin1(ri::rooterror::Refused));
        QCOMPARE(ri::exitCodeFor(done), int(ri::Refused));
        // No staging folder is left in the parent after a refusal.
        QCOMPARE(entries(parent.path()), QStringList());
        // The query of the throwaway root succeeds and returns an empty version, meaning kesta is
        // not installed there.
        const auto installed = ri::installedVersion({ dpkgRoot.path() });
        QVERIFY(installed);
        QCOMPARE(*installed, QString());
    }

    // A genuine package is installed from the copy; the same version again and an older one are
    // refused (no reinstall, no downgrade); a newer one upgrades.
    void installsIntoThrowawayRoot()
    {
        // dpkg --root really installs, so this needs root.
        if (::geteuid() != 0)
            QSKIP("installs with dpkg --root as root (CI runs as root)");
        QTemporaryDir user, parent, dpkgRoot;
        QVERIFY(makeDpkgRoot(dpkgRoot.path()));
        // Every install and query in this slot goes to the throwaway root, never to the machine's
        // own dpkg.
        const ri::InstallTarget target { dpkgRoot.path() };

        auto p = userCopy(QStringLiteral("1.1.0.0"), user.path());
        Status done = ri::verifyAndInstall(requestFor(p), UpdateServer::publicKeyPem(), parent.path(), target);
        QVERIFY2(done, done ? "" : qPrintable(done.error().fullText()));
        // valueOr({}) turns a failed query into an empty string, so a failure shows as a mismatch
        // rather than a crash.
        QCOMPARE(ri::installedVersion(target).valueOr({}), QStringLiteral("1.1.0.0"));
        // A file from the test package is present in the root, showing dpkg really unpacked it
        // there.
        QVERIFY(QFileInfo::exists(dpkgRoot.filePath(QStringLiteral("usr/share/doc/kesta-test/README"))));
        // The staged copy is removed after a successful install too.
        QCOMPARE(entries(parent.path()), QStringList());

        struct Case
        {
            const char *version;
            bool installs;
            const char *expected;
        };
        for (const Case &c :
             { Case { "1.1.0.0", false, "1.1.0.0" }, Case { "1.0.9.0", false, "1.1.0.0" }, Case { "1.3.0.0", true, "1.3.0.0" } }) {
            // Overwrites the previous copy in the same user folder, since userCopy removes before
            // copying.
            p = userCopy(QString::fromLatin1(c.version), user.path());
            done = ri::verifyAndInstall(requestFor(p), UpdateServer::publicKeyPem(), parent.path(), target);
            QVERIFY2(done.ok() == c.installs, c.version);
            if (!c.installs) {
                // The check is on message rather than fullText, so the "not newer than installed"
                // wording must be in the main message.
                QVERIFY2(done.error().message.contains(QStringLiteral("não é mais nova que a instalada")),
                         qPrintable(done.error().message));
                QCOMPARE(ri::exitCodeFor(done), int(ri::Refused));
            }
            QCOMPARE(ri::installedVersion(target).valueOr({}), QString::fromLatin1(c.expected));
            QCOMPARE(entries(parent.path()), QStringList());
        }
    }

    // The helper program itself: its arguments, and that it takes nothing from its caller's PATH.
    // Every case here is refused before anything could be installed.
    void helperProgram()
    {
        // Path of the helper build that uses the test key. It is empty when that target was not
        // built.
        const QString helper = helperTestkeyPath();
        if (helper.isEmpty())
            QSKIP("the helper was not built");
        if (::geteuid() != 0)
            QSKIP("the helper runs as root only");
        QTemporaryDir user, fakeBin;
        // Runs the helper with the given environment (the system one by default), waits up to 60
        // s, and returns its exit code and stderr.
        auto run = [&](const QStringList &args, const QProcessEnvironment &env = QProcessEnvironment::systemEnvironment()) {
            QProcess p;
            p.setProcessEnvironment(env);
            p.start(helper, args);
            p.waitForFinished(60000);
            return std::pair { p.exitCode(), QString::fromUtf8(p.readAllStandardError()) };
        };

        // A --root option is refused as bad arguments, with usage text on stderr.
        auto [code, err] = run({ QStringLiteral("--root=/tmp"), QStringLiteral("/tmp/KESTA_1.1.0.0_amd64.deb"),
                                 QStringLiteral("/tmp/KESTA_1.1.0.0_amd64.deb.sig"), QStringLiteral("1.1.0.0") });
        QCOMPARE(code, int(ri::BadArguments));
        QVERIFY2(err.startsWith(QStringLiteral("kesta-instalar-atualizacao: Uso:")), qPrintable(err));

        // A symlinked package.
        const auto linked = userCopy(QStringLiteral("1.1.0.0"), user.filePath(QStringLiteral("link")));
        // The real package is moved to real.deb, and a symlink takes its name. The .sig stays a
        // regular file, so only the package is the link.
        QVERIFY(QFile::rename(linked.packagePath, user.filePath(QStringLiteral("real.deb"))));
        QVERIFY(QFile::link(user.filePath(QStringLiteral("real.deb")), linked.packagePath));
        std::tie(code, err) = run({ linked.packagePath, linked.signaturePath, linked.version });
        QCOMPARE(code, int(ri::Refused));
        QVERIFY2(err.contains(QStringLiteral("link simbólico")), qPrintable(err));
        // What the window makes of the helper's answer: the refusal with the helper's own reason.
        const Status outcome = update::rootStepOutcome(code, err.toUtf8());
        QVERIFY(!outcome);
        QCOMPARE(outcome.error().code, QString::fromLatin1(ri::rooterror::Refused));
        QCOMPARE(
            outcome.error().message,
            QStringLiteral("O pacote (%1) é um link simbólico: só um arquivo comum é aceito. Nada foi instalado.").arg(linked.packagePath));

        // A package whose name and contents disagree, with a caller's PATH that offers its own
        // dpkg-deb (which would refuse too, but leave a mark): the helper's own finds the truth.
        const auto older = userCopy(QStringLiteral("1.6.0.0"), user.filePath(QStringLiteral("older")));
        const QString mark = fakeBin.filePath(QStringLiteral("used"));
        // Each fake tool touches the mark file and exits 1. If the helper ran any of them from
        // PATH, the mark would exist.
        for (const char *tool : { "dpkg-deb", "dpkg", "dpkg-query", "apt-get" }) {
            QFile f(fakeBin.filePath(QString::fromLatin1(tool)));
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("#!/bin/sh\ntouch '" + mark.toUtf8() + "'\nexit 1\n");
            f.close();
            // Qt's flags 0x7755 make the scripts readable and executable by all and writable by
            // their owner.
            QVERIFY(f.setPermissions(QFile::Permissions(0x7755)));
        }
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // The fake folder comes first in PATH, ahead of the real system folders.
        env.insert(QStringLiteral("PATH"), fakeBin.path() + QStringLiteral(":/usr/sbin:/usr/bin:/sbin:/bin"));
        std::tie(code, err) = run({ older.packagePath, older.signaturePath, older.version }, env);
        QCOMPARE(code, int(ri::Refused));
        // The reason quotes the name and version read from the package's contents, which only a
        // real dpkg-deb could report.
        QVERIFY2(err.contains(QStringLiteral("não é o KESTA 1.6.0.0 (é \"kesta\" 1.0.0.0)")), qPrintable(err));
        // The mark is absent, so none of the caller's PATH tools was run.
        QVERIFY(!QFileInfo::exists(mark));
        // The refusal leaves the user's own file where it was.
        QVERIFY(QFileInfo::exists(older.packagePath));
    }

    // The polkit action that lets pkexec run the helper names the helper's place.
    void polkitActionNamesTheHelper()
    {
        // KESTA_SOURCE_DIR is a compile-time string, so the policy is read from the source tree,
        // not from an installed copy.
        const QByteArray policy = readAll(QStringLiteral(KESTA_SOURCE_DIR "/contrib/polkit/br.com.kesta.instalar-atualizacao.policy"));
        QVERIFY(policy.contains("<action id=\"br.com.kesta.instalar-atualizacao\">"));
        // The exec.path annotation must name exactly ri::kHelperPath; any other path in the policy
        // fails this check.
        const QByteArray annotation = QByteArray("<annotate key=\"org.freedesktop.policykit.exec.path\">") + QByteArray(ri::kHelperPath)
            + QByteArray("</annotate>");
        QVERIFY(policy.contains(annotation));
        // Active sessions must authenticate as an administrator before pkexec runs the helper.
        QVERIFY(policy.contains("<allow_active>auth_admin</allow_active>"));
    }
};

QTEST_GUILESS_MAIN(TestRootInstall)
#include "tst_rootinstall.moc"
