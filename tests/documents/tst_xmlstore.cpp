/*
 * Tests how notes are stored as XML. It covers how writeXmlFile handles the XML declaration and
 * failed writes, and how storeNoteXml lays out folders under the notes directory and cleans issuer
 * names into folder names. It also covers renaming of hidden issuer folders, key checks, the
 * all-or-nothing XmlBatchWriter, and the cache and temporary paths. Each slot creates a
 * test::TestEnv first, and the expected paths are built from paths::notesDir() or the env's own
 * paths.
 */
#include "common/paths.h"
#include "common/xmlstorepath.h"
#include "documents/xmlstore.h"
#include "support/filesizelimit.h"
#include "support/testenv.h"

#include <QDir>
#include <QFile>
#include <QTest>

using namespace kesta;

namespace {
// A 44-digit key for places that need a well-formed one; badKeyFormsNoPath derives its bad keys
// from it.
const QString kKey = QStringLiteral("35230512345678000195550010000012341000012345");

// Returns an empty array when the file cannot be opened, so a missing file never equals expected
// content.
QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}
} // namespace

class TestXmlStore : public QObject
{
    Q_OBJECT

private slots:
    void declaration_data()
    {
        // Each row pairs input bytes with the exact file content expected. A UTF-8 declaration at
        // the start is kept byte for byte, in any letter case and with either quote style. A
        // missing declaration, one without an encoding, or one with another encoding is replaced
        // by the standard UTF-8 one, and a byte-order mark is dropped.
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QByteArray>("written");
        const QByteArray decl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
        QTest::newRow("none") << QByteArray("<nfeProc/>") << decl + "<nfeProc/>";
        QTest::newRow("utf-8 kept as is") << QByteArray("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<a/>")
                                          << QByteArray("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<a/>");
        QTest::newRow("single quotes") << QByteArray("<?xml version='1.0' encoding='UTF-8'?><a/>")
                                       << QByteArray("<?xml version='1.0' encoding='UTF-8'?><a/>");
        QTest::newRow("no encoding replaced") << QByteArray("<?xml version=\"1.0\"?><a/>") << decl + "<a/>";
        QTest::newRow("other encoding replaced") << QByteArray("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a/>") << decl + "<a/>";
        QTest::newRow("bom dropped") << QByteArray("\xEF\xBB\xBF<a/>") << decl + "<a/>";
        // The declaration must sit within the first 50 characters.
        const QByteArray late = QByteArray(60, ' ') + "<?xml version=\"1.0\" encoding=\"UTF-8\"?><a/>";
        QTest::newRow("late utf-8 declaration") << late << decl + "<a/>";
    }

    void declaration()
    {
        QFETCH(QByteArray, text);
        QFETCH(QByteArray, written);
        test::TestEnv env;
        // The folder does not exist yet, so writeXmlFile must create it.
        const QString path = env.path(QStringLiteral("out/x.xml"));
        QVERIFY(documents::writeXmlFile(path, text).ok());
        QCOMPARE(readAll(path), written);
    }

    void storeWritesUnderIssuerFolderAndReplaces()
    {
        test::TestEnv env;
        // The CNPJ is passed with 13 digits and the folder pads it to 14 with a leading zero. The
        // folder keeps only the first 15 characters of the issuer name, "COMERCIAL DE AL".
        auto first = documents::storeNoteXml(QStringLiteral("COMERCIAL DE ALIMENTOS SANTA RITA LTDA"), QStringLiteral("1234567000195"), kKey, "<a>1</a>");
        QVERIFY2(first.ok(), qPrintable(first.ok() ? QString() : first.error().message));
        QCOMPARE(*first, paths::notesDir() + QStringLiteral("/COMERCIAL DE AL - 01234567000195/") + kKey + QStringLiteral(".xml"));
        // Storing the same key again overwrites the file at the same path.
        auto second = documents::storeNoteXml(QStringLiteral("COMERCIAL DE ALIMENTOS SANTA RITA LTDA"), QStringLiteral("1234567000195"), kKey, "<a>2</a>");
        QVERIFY(second.ok());
        // endsWith is used because the written file starts with the added declaration.
        QVERIFY(readAll(*second).endsWith("<a>2</a>"));
        // No temporary file is left beside it.
        QCOMPARE(QDir(QFileInfo(*second).absolutePath()).entryList(QDir::Files | QDir::Hidden).size(), 1);
    }

    void hostileIssuerNameStaysInStore()
    {
        test::TestEnv env;
        QString name;
        while (name.size() < 300)
            name += QStringLiteral("../");
        // Worked folder name: the first 15 characters are "../../../../../", and each slash
        // becomes "_", giving ".._.._.._.._.._". The leading dot is then replaced, which gives the
        // name checked at the end.
        auto r = documents::storeNoteXml(name, QStringLiteral("11222333000181"), kKey, "<a/>");
        QVERIFY(r.ok());
        const QString root = QDir(paths::notesDir()).canonicalPath();
        const QFileInfo written(*r);
        QVERIFY(written.exists());
        // The written file's folder must be a direct child of the canonical notes root.
        QCOMPARE(QDir(written.absolutePath()).canonicalPath(), root + QLatin1Char('/') + written.dir().dirName());
        // Never a hidden folder: the leading dot goes too.
        QCOMPARE(written.dir().dirName(), QStringLiteral("_._.._.._.._.._ - 11222333000181"));
    }

    // A folder an earlier version hid is found again under the name the rule gives now; where both
    // exist, the hidden one's files move over.
    void hiddenIssuerFoldersAreRenamed()
    {
        test::TestEnv env;
        const QDir root(paths::notesDir());
        // ".._SAIDA" has no visible twin and is renamed. ".X" has its twin "_X", and its files
        // merge into it without overwriting "a.xml". ".config" is left alone.
        QVERIFY(root.mkpath(QStringLiteral(".._SAIDA - 11222333000181")));
        QVERIFY(root.mkpath(QStringLiteral(".X - 11144477735")));
        QVERIFY(root.mkpath(QStringLiteral("_X - 11144477735")));
        QVERIFY(root.mkpath(QStringLiteral(".config")));
        const auto write = [&](const QString &path, const QByteArray &text) {
            QFile f(root.filePath(path));
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(text);
        };
        write(QStringLiteral(".._SAIDA - 11222333000181/") + kKey + QStringLiteral(".xml"), "<a/>");
        write(QStringLiteral(".X - 11144477735/a.xml"), "<old/>");
        write(QStringLiteral(".X - 11144477735/b.xml"), "<b/>");
        write(QStringLiteral("_X - 11144477735/a.xml"), "<kept/>");
        // The count is one per hidden issuer folder handled, and a second run finds nothing left
        // to do.
        QCOMPARE(xmlstore::renameHiddenIssuerFolders(root.path()), 2);
        // filePathIn gives the path for issuer "../SAIDA" under today's naming rule, and the key
        // file must now be there.
        QVERIFY(QFile::exists(xmlstore::filePathIn(root.path(), QStringLiteral("../SAIDA"), QStringLiteral("11222333000181"), kKey)));
        // On a clash the file already in the visible folder is kept, and the hidden folder itself
        // is removed.
        QCOMPARE(readAll(root.filePath(QStringLiteral("_X - 11144477735/a.xml"))), QByteArray("<kept/>"));
        QCOMPARE(readAll(root.filePath(QStringLiteral("_X - 11144477735/b.xml"))), QByteArray("<b/>"));
        QVERIFY(!root.exists(QStringLiteral(".X - 11144477735")));
        QVERIFY(root.exists(QStringLiteral(".config"))); // not an issuer folder
        QCOMPARE(xmlstore::renameHiddenIssuerFolders(root.path()), 0);
    }

    void badKeyFormsNoPath_data()
    {
        // Rejected keys: one digit short, letters in place of digits, a traversal string, and an
        // empty key.
        QTest::addColumn<QString>("key");
        QTest::newRow("43 digits") << kKey.left(43);
        QTest::newRow("letters") << QString(kKey).replace(0, 3, QStringLiteral("NFe"));
        QTest::newRow("traversal") << QStringLiteral("../../../../../../../../../../../etc/passwd...");
        QTest::newRow("empty") << QString();
    }

    void badKeyFormsNoPath()
    {
        QFETCH(QString, key);
        test::TestEnv env;
        auto r = documents::storeNoteXml(QStringLiteral("ACME"), QStringLiteral("11222333000181"), key, "<a/>");
        QVERIFY(!r.ok());
        // A rejected key fails with the save-error prefix and both path helpers return empty. The
        // notes folder is never created, so the key is checked before any folder is made.
        QVERIFY(r.error().message.startsWith(QStringLiteral("Erro ao salvar.\n")));
        QVERIFY(documents::xmlsConsultadosPath(key).isEmpty());
        QVERIFY(documents::portalTempPath(key).isEmpty());
        QVERIFY(!QDir(paths::notesDir()).exists());
    }

    void writeFailureSaysErroAoSalvar()
    {
        test::TestEnv env;
        // A regular file where the folder should be: neither the folder nor the file can be made.
        const QString blocker = env.path(QStringLiteral("blocker"));
        QFile f(blocker);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.close();
        const Status st = documents::writeXmlFile(blocker + QStringLiteral("/sub/x.xml"), "<a/>");
        QVERIFY(!st.ok());
        QVERIFY(st.error().message.startsWith(QStringLiteral("Erro ao salvar.\n")));
        // The message carries detail after the prefix, not the prefix alone.
        QVERIFY(st.error().message.size() > QStringLiteral("Erro ao salvar.\n").size());

        // A write the disk refuses part of (as when full): an error, and the old file stays whole.
        const QString path = env.path(QStringLiteral("full/x.xml"));
        QVERIFY(documents::writeXmlFile(path, "<old/>").ok());
        const QByteArray old = readAll(path);
        Status full;
        {
            // test::FileSizeLimit is held only for this block, so only this one write runs under
            // it.
            test::FileSizeLimit limit(512);
            full = documents::writeXmlFile(path, "<big>" + QByteArray(4096, 'x') + "</big>");
        }
        QVERIFY(!full.ok());
        QVERIFY(full.error().message.startsWith(QStringLiteral("Erro ao salvar.\n")));
        // The old content is unchanged and no other file sits beside it, so the failed write left
        // no partial or leftover file.
        QCOMPARE(readAll(path), old);
        QCOMPARE(QDir(env.path(QStringLiteral("full"))).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("x.xml")});
    }

    // Nothing changes before commit; after it every target is whole; uncommitted work leaves nothing.
    void batchWriter()
    {
        test::TestEnv env;
        const QString a = env.path(QStringLiteral("b/a.xml"));
        const QString b = env.path(QStringLiteral("b/sub/b.xml"));
        QVERIFY(documents::writeXmlFile(a, "<old/>").ok());
        {
            documents::XmlBatchWriter batch;
            // add only stages the content. a keeps its old text and b stays absent until commit.
            QVERIFY(batch.add(a, "<new/>").ok());
            QVERIFY(batch.add(b, "<b/>").ok());
            // An empty path is refused at add time with the save-error prefix, and the batch
            // carries on.
            QVERIFY(batch.add(QString(), "<x/>").error().message.startsWith(QStringLiteral("Erro ao salvar.\n")));
            QVERIFY(readAll(a).endsWith("<old/>"));
            QVERIFY(!QFile::exists(b));
            // commit returns an empty list when every target was written.
            QVERIFY(batch.commit().isEmpty());
        }
        QVERIFY(readAll(a).endsWith("<new/>"));
        QVERIFY(readAll(b).startsWith("<?xml version=\"1.0\" encoding=\"UTF-8\"?><b/>"));
        {
            documents::XmlBatchWriter abandoned;
            // The batch is destroyed without a commit, so what it staged is discarded.
            QVERIFY(abandoned.add(a, "<lost/>").ok());
        }
        QVERIFY(readAll(a).endsWith("<new/>"));
        // Only a.xml is listed. b.xml lives in b/sub, and no temporary file is left in b.
        QCOMPARE(QDir(env.path(QStringLiteral("b"))).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("a.xml")});
    }

    void cacheAndTemporaryPaths()
    {
        test::TestEnv env;
        // Without the second argument the cache path is only computed. The XmlsConsultados folder
        // is created only by the call that passes true.
        QCOMPARE(documents::xmlsConsultadosPath(kKey), paths::notesDir() + QStringLiteral("/XmlsConsultados/") + kKey + QStringLiteral(".xml"));
        QVERIFY(!QDir(paths::notesDir() + QStringLiteral("/XmlsConsultados")).exists());
        documents::xmlsConsultadosPath(kKey, true);
        QVERIFY(QDir(paths::notesDir() + QStringLiteral("/XmlsConsultados")).exists());
        // The temporary portal file sits in the data directory as the key plus "-nfe.xml", the
        // same form convertPortalPage uses for its name when it is given only a folder.
        QCOMPARE(documents::portalTempPath(kKey), env.dataDir() + QLatin1Char('/') + kKey + QStringLiteral("-nfe.xml"));
    }
};

QTEST_GUILESS_MAIN(TestXmlStore)
#include "tst_xmlstore.moc"
