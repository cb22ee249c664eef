/*
 * Checks that ActivityLog builds each entry as CRLF-separated lines. An entry holds the two
 * identifying fields, a third line that is empty when its field is empty, and the message indented
 * four spaces, with a '#' when the last flag is "S". A dashed line and a blank line close it.
 * text() gives these bytes, and save() writes them to log.txt or to a given path. A save that
 * fails must return an error coded "log.save" naming the path, and leave the file saved before
 * unchanged.
 */
#include "maintenance/activitylog.h"
#include "support/filesizelimit.h"
#include "support/testenv.h"

#include <QFile>
#include <QFileInfo>
#include <QTest>

using namespace kesta;

namespace {

// Returns an empty array when the file cannot be opened, so a missing file compares as empty.
QByteArray contents(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

} // namespace

class TestActivityLog : public QObject
{
    Q_OBJECT

private slots:
    void savesTheText()
    {
        test::TestEnv env;
        maintenance::ActivityLog log;
        log.InsertMSG(QStringLiteral("11.222.333/0001-81"), QStringLiteral("EMPRESA TESTE LTDA"), QStringLiteral("0A1B - A1"),
                      QStringLiteral("Rejeição"), QStringLiteral("S"));
        log.InsertMSG(QStringLiteral("111.444.777-35"), QStringLiteral("FULANO"), QString(), QStringLiteral("ok"), QStringLiteral("N"));
        // Two entries written to UTF-8 with CRLF line ends.
        const QByteArray expected = "11.222.333/0001-81\r\nEMPRESA TESTE LTDA\r\n0A1B - A1\r\n    #Rejei\xC3\xA7\xC3\xA3o\r\n"
                                    "---------------------------------------\r\n\r\n"
                                    "111.444.777-35\r\nFULANO\r\n\r\n    ok\r\n"
                                    "---------------------------------------\r\n\r\n";
        QCOMPARE(log.text(), expected);
        const auto saved = log.save();
        QVERIFY(saved.ok());
        QCOMPARE(QFileInfo(*saved).fileName(), QStringLiteral("log.txt"));
        QCOMPARE(contents(*saved), expected);
        // Saved again with fewer entries: the file is replaced, not overwritten in part.
        log.clear();
        log.InsertMSG(QStringLiteral("1"), QStringLiteral("A"), QString(), QStringLiteral("x"), QStringLiteral("N"));
        QVERIFY(log.save().ok());
        // The path from the first save is reused. After a save with less text the file holds
        // exactly the new text, with no leftover tail from the longer one.
        QCOMPARE(contents(*saved), log.text());
    }

    // A write the disk refuses is an error, and the log saved before stays whole.
    void failedWriteIsAnError()
    {
        test::TestEnv env;
        const QString path = env.path(QStringLiteral("log.txt"));
        maintenance::ActivityLog log;
        log.InsertMSG(QStringLiteral("1"), QStringLiteral("ANTERIOR"), QString(), QStringLiteral("ok"), QStringLiteral("N"));
        QVERIFY(log.save(path).ok());
        const QByteArray before = contents(path);
        for (int i = 0; i < 20; ++i)
            log.InsertMSG(QStringLiteral("11.222.333/0001-81"), QStringLiteral("EMPRESA TESTE LTDA"), QString(), QStringLiteral("ok"), QStringLiteral("N"));
        // The text must exceed the 512-byte limit set below, so the save cannot fit.
        QVERIFY(log.text().size() > 512);
        // Declared outside the block so the result is kept after the limit ends.
        Result<QString> saved = QString();
        {
            // The size limit lasts only for this block and is lifted before the file is read back.
            test::FileSizeLimit limit(512);
            saved = log.save(path);
        }
        QVERIFY(!saved.ok());
        QCOMPARE(saved.error().code, QStringLiteral("log.save"));
        QVERIFY2(saved.error().message.contains(path), qPrintable(saved.error().message));
        QCOMPARE(contents(path), before);
    }
};

QTEST_GUILESS_MAIN(TestActivityLog)
#include "tst_activitylog.moc"
