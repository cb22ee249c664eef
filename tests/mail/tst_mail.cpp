// The mail rules, the sender account in the database and the composition of a note's mail.

#include "mail/mailaccount.h"
#include "mail/mailrules.h"
#include "mail/notemail.h"

#include "companies/passwordsource.h"
#include "documents/nfeimport.h"

#include "support/dbfixture.h"
#include "support/nfegen.h"

#include "../danfe/pdftools.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace kesta;

namespace {

constexpr qint64 kRecipient = 11444777000161LL;

// Imports a generated NF-e (recipient registered first) and returns its key.
QString importNote(test::DbFixture &f, int nNF)
{
    test::NFeRecipe recipe;
    recipe.nNF = nNF;
    const QString path = f.env().path(QStringLiteral("nota-%1.xml").arg(nNF));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(test::nfeFile(recipe)) < 0)
        return {};
    file.close();
    documents::NFeImporter importer(f.dm());
    const documents::ImportReport report = importer.importFiles({ path });
    if (report.fatal || !report.invalidFiles.isEmpty())
        return {};
    return test::nfeKey(recipe);
}

} // namespace

class TestMail : public QObject
{
    Q_OBJECT

private slots:
    // Each row pairs a subject with what nextSubject makes of it. Only the first " - " counts as
    // the counter's separator, and at most five characters after it are read. "NF - 1234567" reads
    // "12345" and gives 12346, dropping the rest. "A - 3 - 7" reads "3 - 7", which is not a
    // number, so the counter restarts at 1. Text after the separator that is not digits, or
    // nothing at all, also restarts at 1. Without a blank-hyphen-blank the subject comes back
    // unchanged.
    void subjectCounter_data()
    {
        QTest::addColumn<QString>("subject");
        QTest::addColumn<QString>("sent");
        QTest::newRow("one") << "Nota Fiscal 123 - 1"
                             << "Nota Fiscal 123 - 2";
        QTest::newRow("nine") << "Nota Fiscal 123 - 9"
                              << "Nota Fiscal 123 - 10";
        QTest::newRow("letters") << "Nota Fiscal 123 - ab"
                                 << "Nota Fiscal 123 - 1";
        QTest::newRow("nothing after") << "Nota Fiscal 123 - "
                                       << "Nota Fiscal 123 - 1";
        QTest::newRow("five digits read") << "NF - 1234567"
                                          << "NF - 12346";
        QTest::newRow("five characters, not a number") << "A - 3 - 7"
                                                       << "A - 1";
        QTest::newRow("none") << "Nota Fiscal 123"
                              << "Nota Fiscal 123";
        QTest::newRow("hyphen without blanks") << "Nota-Fiscal 1"
                                               << "Nota-Fiscal 1";
    }
    void subjectCounter()
    {
        QFETCH(QString, subject);
        QFETCH(QString, sent);
        QCOMPARE(mail::nextSubject(subject), sent);
    }

    // splitAddresses cuts on semicolons and on any run of blanks or tabs, and drops the empty
    // pieces this leaves, so text of blanks alone gives an empty list.
    void addressBoxes_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("pieces");
        QTest::newRow("semicolon and blank") << "a@example.com; b@example.com" << QStringList { "a@example.com", "b@example.com" };
        QTest::newRow("blanks only") << "a@example.com   b@example.com\tc@example.com"
                                     << QStringList { "a@example.com", "b@example.com", "c@example.com" };
        QTest::newRow("empty pieces") << " ;; a@example.com ;" << QStringList { "a@example.com" };
        QTest::newRow("empty") << "   " << QStringList {};
    }
    void addressBoxes()
    {
        QFETCH(QString, text);
        QFETCH(QStringList, pieces);
        QCOMPARE(mail::splitAddresses(text), pieces);
    }

    void defaultSubject()
    {
        // Leading zeros of each number are dropped. One number gives the singular "Nota Fiscal";
        // more give "Notas Fiscais" followed by the numbers joined with ", ".
        QCOMPARE(mail::defaultSubject({ QStringLiteral("000001234") }), QStringLiteral("Nota Fiscal 1234"));
        QCOMPARE(mail::defaultSubject({ QStringLiteral("12"), QStringLiteral("0013") }), QStringLiteral("Notas Fiscais 12, 13"));
    }

    // Port and TLS flag choose the connection; the time-outs come from the settings. With TLS off an
    // account logs in only to a server on this machine; elsewhere it may send without a login.
    void serverSettings()
    {
        // The test environment is built before the variable is set. The variable is cleared again
        // before the port checks, so those run on the default settings.
        test::TestEnv env;
        // serverFor reads the response time-out from this variable, so responseTimeoutMs must come
        // back as 4321 and not the default.
        qputenv("KESTA_MAIL_RESPONSE_TIMEOUT_MS", "4321");
        mail::MailAccount a;
        a.host = QStringLiteral("smtp.example.com");
        a.port = QStringLiteral("587");
        a.tls = true;
        a.username = QStringLiteral("fulano");
        auto s = mail::serverFor(a);
        QVERIFY(s.ok());
        // Port 587 with the TLS flag on gives STARTTLS. The attempt count is not taken from the
        // variable, so it stays 3.
        QCOMPARE(s->tls, retrieval::MailTls::StartTls);
        QCOMPARE(s->responseTimeoutMs, 4321);
        QCOMPARE(s->attempts, 3);
        a.tls = false;
        // TLS off, a remote host and a username together are refused. The message names the
        // username and the checkbox the user should tick.
        const auto refused = mail::serverFor(a);
        QVERIFY(!refused.ok());
        QVERIFY2(refused.error().message.contains(QStringLiteral("TLS desligado e faz login (usuário \"fulano\")"))
                     && refused.error().message.contains(QStringLiteral("marque \"Servidor de saída (SMTP) requer autenticação\"")),
                 qPrintable(refused.error().message));
        // logsInWithoutTls still reports the account as logging in without TLS, which serverFor
        // refuses.
        QVERIFY(mail::logsInWithoutTls(a));
        a.host = QStringLiteral("127.0.0.1");
        // The same account on the loopback address is accepted and connects in plain text.
        QCOMPARE(mail::serverFor(a)->tls, retrieval::MailTls::None);
        a.host = QStringLiteral("smtp.example.com");
        a.username.clear();
        // With no username there is no login, so a remote host is allowed without TLS.
        QCOMPARE(mail::serverFor(a)->tls, retrieval::MailTls::None);
        a.username = QStringLiteral("fulano");
        a.port = QStringLiteral("465");
        // a.tls is still false here, yet port 465 gives implicit TLS, so this port overrides the
        // flag.
        QCOMPARE(mail::serverFor(a)->tls, retrieval::MailTls::Implicit);
        qunsetenv("KESTA_MAIL_RESPONSE_TIMEOUT_MS");
        // An empty port, letters, zero and a value above 65535 are all refused.
        for (const char *bad : { "", "abc", "0", "70000" }) {
            a.port = QString::fromLatin1(bad);
            QVERIFY(!mail::serverFor(a).ok());
        }
        a.port = QStringLiteral("25");
        a.host.clear();
        // With port 25, TLS off and a username still set, the missing host is the error reported.
        // The host is therefore checked before the TLS-and-login rule.
        QCOMPARE(mail::serverFor(a).error().message, QStringLiteral("Informe o servidor de e-mail (Host)."));
    }

    // An empty table opens on a new account (STARTTLS required) that the first save writes; the
    // password goes to the password source, never to SENHA.
    void accountOnAnEmptyTable()
    {
        test::DbFixture f;
        KESTA_REQUIRE_DB(f);
        companies::SessionPasswordSource passwords;
        mail::AccountStore store(f.dm(), passwords);
        // Opening an empty table gives a default account with TLS on. Nothing is saved yet, and
        // there is no old password to move.
        auto opened = store.open();
        QVERIFY(opened.ok());
        QVERIFY(opened->tls);
        QVERIFY(!store.saved());
        QVERIFY(!store.movedPassword());

        mail::MailAccount a;
        a.email = QStringLiteral("kesta@example.com");
        a.nome = QStringLiteral("Depósito Fiscal");
        a.host = QStringLiteral("smtp.example.com");
        a.port = QStringLiteral("587");
        a.username = QStringLiteral("kesta@example.com");
        a.tls = true;
        QVERIFY(store.save(a, QStringLiteral("segredo-novo")).ok());
        QVERIFY(store.saved());
        // The row is read straight from the EMAIL table to check what save wrote, column by
        // column.
        auto rows = f.conn().query(QStringLiteral("SELECT EMAIL, NOME, HOST, USERNAME, SENHA, PORT, SETTLS FROM EMAIL"));
        QVERIFY(rows.ok());
        QCOMPARE(rows->size(), 1);
        QCOMPARE(rows->value(0, QStringLiteral("NOME")).toString(), a.nome);
        // The TLS flag is stored as "S"; the older row in movesAnOldPassword uses "N" for off.
        QCOMPARE(rows->value(0, QStringLiteral("SETTLS")).toString(), QStringLiteral("S"));
        QVERIFY(rows->value(0, QStringLiteral("SENHA")).isNull());
        // The password is read back from the session password source, since SENHA is null.
        QCOMPARE(store.password(a).value(), QStringLiteral("segredo-novo"));

        // A second save changes the same row; an empty password keeps the one kept.
        a.port = QStringLiteral("465");
        // Called without a password, save updates the existing row and keeps the password already
        // in the source.
        QVERIFY(store.save(a).ok());
        QCOMPARE(f.conn().scalar(QStringLiteral("SELECT COUNT(*) FROM EMAIL")).value().toInt(), 1);
        QCOMPARE(f.conn().scalar(QStringLiteral("SELECT PORT FROM EMAIL")).value().toString(), QStringLiteral("465"));
        QCOMPARE(store.password(a).value(), QStringLiteral("segredo-novo"));

        // Reopened, the account reads back; a value too long for its column is refused with its name.
        mail::AccountStore again(f.dm(), passwords);
        // A second store on the same database and password source reads the saved account back.
        QCOMPARE(again.open()->email, a.email);
        // 81 characters against a limit of 80. The error names the field, "Nome", and its maximum.
        a.nome = QString(81, QLatin1Char('x'));
        QCOMPARE(again.save(a).error().message, QStringLiteral("O campo Nome aceita no máximo 80 caracteres."));
    }

    // A password an older version left in SENHA moves to the password source; the column is emptied.
    void movesAnOldPassword()
    {
        test::DbFixture f;
        KESTA_REQUIRE_DB(f);
        // A row with SENHA filled in is written directly, as an older version left it.
        QVERIFY(
            f.conn()
                .exec(QStringLiteral("INSERT INTO EMAIL (EMAIL, NOME, HOST, USERNAME, SENHA, PORT, SETTLS) VALUES (?, ?, ?, ?, ?, ?, ?)"),
                      { QStringLiteral("velho@example.com"), QStringLiteral("Velho"), QStringLiteral("smtp.example.com"),
                        QStringLiteral("velho"), QStringLiteral("senha-antiga"), QStringLiteral("25"), QStringLiteral("N") })
                .ok());
        companies::SessionPasswordSource passwords;
        mail::AccountStore store(f.dm(), passwords);
        auto opened = store.open();
        QVERIFY(opened.ok());
        // open moves the password as it reads the row and reports this through movedPassword.
        QVERIFY(store.movedPassword());
        QCOMPARE(opened->username, QStringLiteral("velho"));
        // No row keeps a password in SENHA after the move.
        QCOMPARE(f.conn().scalar(QStringLiteral("SELECT COUNT(*) FROM EMAIL WHERE SENHA IS NOT NULL")).value().toInt(), 0);
        QCOMPARE(store.password(*opened).value(), QStringLiteral("senha-antiga"));
        // The account still saves (its row is found again without the old SENHA).
        QVERIFY(store.save(*opened).ok());
        mail::AccountStore again(f.dm(), passwords);
        QVERIFY(again.open().ok());
        // The second open finds SENHA empty, so there is nothing left to move.
        QVERIFY(!again.movedPassword());
    }

    void composesTheMessage()
    {
        mail::MailAccount a;
        a.email = QStringLiteral("kesta@example.com");
        a.nome = QStringLiteral("Depósito");
        // The fields are the To, Cc and Bcc texts, then the subject and the body text. Each
        // address text is split the way splitAddresses splits it.
        mail::Outgoing o { QStringLiteral("a@example.com; b@example.com"), QStringLiteral("c@example.com"), QStringLiteral("d@example.com"),
                           QStringLiteral("Nota Fiscal 1"), QStringLiteral("texto") };
        auto m = mail::composeMessage(a, o, {});
        QVERIFY(m.ok());
        QCOMPARE(m->to.size(), 2);
        QCOMPARE(m->to.at(1).address, QStringLiteral("b@example.com"));
        // An address given without a name in To or Cc takes the address itself as its name. A Bcc
        // address keeps an empty name.
        QCOMPARE(m->to.at(1).name, QStringLiteral("b@example.com"));
        QCOMPARE(m->cc.at(0).name, QStringLiteral("c@example.com"));
        QVERIFY(m->bcc.at(0).name.isEmpty());
        // The sender's display name comes from the account's nome.
        QCOMPARE(m->from.name, QStringLiteral("Depósito"));

        o.cc = QStringLiteral("c@example.com;fulano,ciclano@example.com");
        QCOMPARE(mail::composeMessage(a, o, {}).error().message,
                 QStringLiteral("Cc... Endereço de e-mail inválido: \"fulano,ciclano@example.com\"."));
        o.cc.clear();
        // A line break would let the subject start a new header line, such as the Bcc shown, so
        // any break in the subject is refused.
        o.subject = QStringLiteral("Nota\nBcc: x@example.com");
        QCOMPARE(mail::composeMessage(a, o, {}).error().message, QStringLiteral("O assunto não pode ter quebras de linha."));
        // Resetting the Outgoing leaves every address field empty, so there is no recipient.
        o = mail::Outgoing {};
        QCOMPARE(mail::composeMessage(a, o, {}).error().message, QStringLiteral("Informe ao menos um destinatário (Para...)."));
        a.email.clear();
        // With both the sender address and the recipients empty, the sender error is the one
        // returned, so the sender is checked first.
        QCOMPARE(mail::composeMessage(a, o, {}).error().message, QStringLiteral("Informe o endereço de e-mail do remetente (Email)."));
    }

    // A key finds the note's XML in the store; the attachment is the file, byte for byte.
    void notesAndAttachments()
    {
        test::DbFixture f;
        KESTA_REQUIRE_DB(f);
        // The recipient must exist before the import, otherwise importNote returns an empty key.
        QVERIFY(test::DbFixture::addRecipient(f.conn(), kRecipient, QStringLiteral("CLIENTE EXEMPLO SA")).ok());
        const QString key = importNote(f, 4321);
        QVERIFY(!key.isEmpty());
        QString spaced = key;
        // This puts a blank before every fourth character, working from position 40 down to 4.
        // Going backwards keeps the positions still to be used valid. A 44-character key becomes
        // eleven groups of four, and noteByKey must ignore the blanks.
        for (int i = 40; i > 0; i -= 4)
            spaced.insert(i, QLatin1Char(' '));
        auto note = mail::noteByKey(f.conn(), spaced);
        QVERIFY2(note.ok(), qPrintable(note.ok() ? QString() : note.error().fullText()));
        QCOMPARE(note->chave, key);
        QCOMPARE(note->nNF, QStringLiteral("4321"));
        // Without the DANFE flag, only the XML is attached.
        auto attachments = mail::attachmentsFor({ *note });
        QVERIFY(attachments.ok());
        QCOMPARE(attachments->size(), 1);
        QCOMPARE(attachments->first().fileName, key + QStringLiteral(".xml"));
        // The XML goes out inline, unlike the PDF in danfeAttachment.
        QVERIFY(attachments->first().inlineDisposition);
        QFile stored(note->path);
        QVERIFY(stored.open(QIODevice::ReadOnly));
        QCOMPARE(attachments->first().data, stored.readAll());

        QString unknown = key;
        // The last character is switched between '0' and '1'. This gives a key no stored note has,
        // and the error quotes that key.
        unknown[43] = unknown[43] == QLatin1Char('0') ? QLatin1Char('1') : QLatin1Char('0');
        QCOMPARE(mail::noteByKey(f.conn(), unknown).error().message, QStringLiteral("Nota não encontrada: %1.").arg(unknown));
        // A key of three digits is refused for its form before any lookup.
        QVERIFY(mail::noteByKey(f.conn(), QStringLiteral("123")).error().message.startsWith(QStringLiteral("Chave de acesso inválida")));
        // A note whose file is gone, or holds something that is not an NF-e.
        QFile::rename(note->path, note->path + QStringLiteral(".bak"));
        QVERIFY(mail::noteByKey(f.conn(), key).error().message.startsWith(QStringLiteral("A nota %1 não tem o XML guardado").arg(key)));
        // A file at the same path that is not an NF-e is also refused, with a message naming the
        // key.
        QFile junk(note->path);
        QVERIFY(junk.open(QIODevice::WriteOnly));
        junk.write("<html>isto não é uma NF-e</html>");
        junk.close();
        QVERIFY(mail::noteByKey(f.conn(), key).error().message.contains(key));
    }

    // "Anexar DANFE (PDF)": the note's DANFE after its XML, a real PDF whose barcode reads as the key.
    void danfeAttachment()
    {
        test::DbFixture f;
        KESTA_REQUIRE_DB(f);
        QVERIFY(test::DbFixture::addRecipient(f.conn(), kRecipient, QStringLiteral("CLIENTE EXEMPLO SA")).ok());
        const QString key = importNote(f, 4321);
        auto note = mail::noteByKey(f.conn(), key);
        QVERIFY(note.ok());
        // Asking for the DANFE passes the connection, which the PDF is built from.
        auto attachments = mail::attachmentsFor({*note}, true, &f.conn());
        QVERIFY2(attachments.ok(), qPrintable(attachments.ok() ? QString() : attachments.error().fullText()));
        // The XML comes first and the PDF second.
        QCOMPARE(attachments->size(), 2);
        const retrieval::MailAttachment &pdf = attachments->at(1);
        QCOMPARE(pdf.fileName, key + QStringLiteral(".pdf"));
        QCOMPARE(pdf.contentType, QByteArray("application/pdf"));
        QVERIFY(!pdf.inlineDisposition);
        QTemporaryDir dir;
        QFile out(dir.filePath(QStringLiteral("danfe.pdf")));
        QVERIFY(out.open(QIODevice::WriteOnly));
        out.write(pdf.data);
        out.close();
        // The PDF is rendered to PNG pages to prove it is a real PDF. It must come out as a single
        // page whose barcode decodes to the note's key.
        const QStringList pages = test::pdfToPngs(out.fileName(), dir.filePath(QStringLiteral("png")));
        QCOMPARE(pages.size(), 1);
        QVERIFY(test::barcodes(pages.first()).contains(key));
    }
};

QTEST_MAIN(TestMail) // the DANFE paints with fonts: a QGuiApplication
#include "tst_mail.moc"
