/*
 * Sends one mail over SMTP through libcurl. checkMessage first rejects bad server settings,
 * addresses, names and attachment names. mailHeaders builds the header lines (quoted or RFC
 * 2047-encoded names, folded lines), and send builds a MIME body of text plus attachments, runs
 * the transfer and retries connection-level failures. One Dialogue, shared by all callbacks of a
 * send, follows the commands and replies in libcurl's debug output to report progress stages, keep
 * the first refusal and honour cancellation. describeFailure turns the libcurl code and that
 * record into a Portuguese message, quoting the server's reply unless it repeats the password.
 */
#include "retrieval/smtpsender.h"

#include "retrieval/curltls.h"
#include "retrieval/httpstransport.h"

#include <QDateTime>
#include <QRegularExpression>
#include <QSysInfo>
#include <QThread>
#include <QUuid>

#include <curl/curl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <memory>

namespace kesta::retrieval {

namespace {

// Also decides the plain Subject line: "Subject: " is 9 characters, so a printable ASCII subject
// of up to 67 characters is written unencoded.
constexpr int kFoldAt = 76; // a header line is folded before it grows past this
// 45 bytes make 60 base64 characters; with "=?UTF-8?B?" and "?=" around them, a full word is 72
// characters.
constexpr int kWordBytes = 45; // UTF-8 bytes in one encoded word (60 base64 characters)
constexpr int kMaxReplyChars = 300; // of a server's reply quoted in an error

// Every error raised in this file carries the code "mail.send".
Error mailError(const QString &message, const QString &detail = {})
{
    return makeError(QStringLiteral("mail.send"), message, detail);
}

// Used on the user name and on values written into header lines, where a CR or LF would end the
// line and begin another header.
bool hasLineBreak(const QString &text)
{
    return text.contains(QLatin1Char('\r')) || text.contains(QLatin1Char('\n'));
}

// Printable ASCII only (no tabs, no control characters).
bool isPlainAscii(const QString &text)
{
    for (QChar c : text) {
        if (c.unicode() < 0x20 || c.unicode() > 0x7e)
            return false;
    }
    return true;
}

// RFC 2047 "B" words of at most kWordBytes UTF-8 bytes each, never splitting a character.
QList<QByteArray> encodedWords(const QString &text)
{
    QList<QByteArray> words;
    const QByteArray utf8 = text.toUtf8();
    qsizetype start = 0;
    while (start < utf8.size()) {
        qsizetype end = qMin(start + kWordBytes, utf8.size());
        // A byte of the form 10xxxxxx continues a character, so the cut moves back to its lead
        // byte. With 44 ASCII bytes followed by "ç" (C3 A7), end starts at 45 on A7, steps back to
        // 44, and "ç" opens the next word. end > start + 1 keeps every word at least one byte
        // long; empty text gives no words.
        while (end < utf8.size() && end > start + 1 && (uchar(utf8.at(end)) & 0xC0) == 0x80)
            --end; // back to the first byte of a character
        words.append("=?UTF-8?B?" + utf8.mid(start, end - start).toBase64() + "?=");
        start = end;
    }
    return words;
}

// A display name as header words: a quoted string when it is plain ASCII, else encoded words.
QList<QByteArray> nameWords(const QString &name)
{
    // Text containing "=?" is encoded as well, so a reader never takes part of a quoted name for
    // an encoded word.
    if (isPlainAscii(name) && !name.contains(QLatin1String("=?"))) {
        QByteArray quoted = name.toLatin1();
        // Backslashes are doubled before quotes are escaped, so the backslash added in front of a
        // quote is not doubled again.
        quoted.replace('\\', "\\\\").replace('"', "\\\"");
        return { '"' + quoted + '"' };
    }
    return encodedWords(name);
}

// "Name: w1 w2 ..." with the words separated by blanks and the line folded (CRLF + blank) before it
// passes kFoldAt; a word is never split.
QByteArray foldedHeader(const QByteArray &name, const QList<QByteArray> &words)
{
    QByteArray out = name + ':';
    qsizetype lineLength = out.size();
    for (const QByteArray &w : words) {
        // The second test keeps the first word on the header's own line even when it passes
        // kFoldAt: "Subject:" plus a 72-character word gives an 81-character line, and the next
        // word then folds. After a fold lineLength is 0, and the blank added below starts the
        // continuation line.
        if (lineLength + 1 + w.size() > kFoldAt && lineLength > name.size() + 1) {
            out += "\r\n";
            lineLength = 0;
        }
        out += ' ' + w;
        lineLength += 1 + w.size();
    }
    return out;
}

QList<QByteArray> mailboxWords(const QList<MailAddress> &list)
{
    QList<QByteArray> words;
    for (qsizetype i = 0; i < list.size(); ++i) {
        const MailAddress &a = list.at(i);
        if (!a.name.isEmpty())
            words += nameWords(a.name);
        // The comma is glued to the address, so a fold never starts a line with a comma: two
        // entries give "\"Ana\"", "<a@x>," and "<b@y>".
        words.append('<' + a.address.toLatin1() + '>' + (i + 1 < list.size() ? "," : ""));
    }
    return words;
}

QByteArray domainOf(const QString &address)
{
    // Without an '@', lastIndexOf gives -1, so the whole address is used.
    return address.mid(address.lastIndexOf(QLatin1Char('@')) + 1).toLatin1();
}

// The name this machine gives in EHLO: its host name when that is a sound DNS name.
QByteArray heloName()
{
    static const QRegularExpression dns(
        QStringLiteral("^[A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?(\\.[A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?)*$"));
    const QString host = QSysInfo::machineHostName();
    // Each label must be 1 to 63 characters without a hyphen at either end, and the whole name at
    // most 253; any other host name gives "localhost".
    if (host.size() <= 253 && dns.match(host).hasMatch())
        return host.toLatin1();
    return "localhost";
}

enum class Command { None, Helo, Auth, MailFrom, Rcpt, Data, Quit };

// What one attempt saw of the SMTP dialogue (filled by the debug callback).
struct Dialogue
{
    const MailProgress *progress = nullptr;
    // reported carries over between attempts, so a retry does not announce stages again; the
    // per-attempt fields are reset by send before each attempt.
    int reported = -1; // highest stage reported, across attempts
    int toCount = 0, ccCount = 0;
    QStringList recipients; // in RCPT order
    // Incremented on each RCPT, so it is the index into recipients of the address sent last.
    int rcptIndex = -1;
    Command last = Command::None;
    bool inAuth = false;
    bool dataSent = false;
    QByteArray lastReply;
    int lastReplyCode = 0;
    // The first refusal (4xx/5xx) and the command it answered: the QUIT that follows is not the news.
    QByteArray refusal;
    int refusalCode = 0;
    Command refused = Command::None;
    int refusedRcpt = -1;
    const std::atomic<bool> *cancel = nullptr;
    QStringList caFiles;
    QString tlsSetupError;
    // A login without TLS was about to go to an address off this machine: the connection was refused.
    bool clearLoginRefused = false;

    // Reports every stage above reported, up to stage, in order, so stages the dialogue skipped
    // are still announced; a stage at or below reported does nothing. If reported is 1 and
    // int(stage) is 3, the callback runs for 2 and then for 3.
    void reach(MailStage stage)
    {
        for (int s = reported + 1; s <= int(stage); ++s) {
            reported = s;
            if (progress && *progress)
                (*progress)(MailStage(s));
        }
    }
};

// Reads the commands the client sends and the server's replies to follow the stages. Only the first
// characters of a command are looked at; the lines of a login (AUTH and the answers to the server's
// challenges) are skipped whole and never kept.
int onDebug(CURL *, curl_infotype type, char *data, size_t size, void *user)
{
    // libcurl expects 0 from a debug callback, and every path returns it.
    auto *d = static_cast<Dialogue *>(user);
    const QByteArray line = QByteArray::fromRawData(data, qsizetype(size));
    if (type == CURLINFO_HEADER_OUT) {
        if (line.startsWith("AUTH ")) {
            // inAuth stays set until a reply other than 334 arrives; meanwhile the test below
            // drops every outgoing line.
            d->inAuth = true;
            d->last = Command::Auth;
            d->reach(MailStage::LoginSMTP);
            return 0;
        }
        if (d->inAuth)
            return 0; // credentials
        // STARTTLS counts as part of the greeting, so LoginSMTP is reached even when no login
        // follows.
        if (line.startsWith("EHLO ") || line.startsWith("HELO ") || line.startsWith("STARTTLS")) {
            d->last = Command::Helo;
            d->reach(MailStage::LoginSMTP);
        } else if (line.startsWith("MAIL FROM:")) {
            d->last = Command::MailFrom;
            d->reach(MailStage::StartSends);
        } else if (line.startsWith("RCPT TO:")) {
            d->last = Command::Rcpt;
            ++d->rcptIndex;
            // send orders recipients To, Cc, Bcc, so with 2 To and 1 Cc the indexes 0 and 1 give
            // SendTo, 2 gives SendCC, and 3 onward give SendBCC.
            d->reach(d->rcptIndex < d->toCount                    ? MailStage::SendTo
                         : d->rcptIndex < d->toCount + d->ccCount ? MailStage::SendCC
                                                                  : MailStage::SendBCC);
        } else if (line.startsWith("DATA\r\n") || line == "DATA") {
            d->last = Command::Data;
            d->dataSent = true;
            d->reach(MailStage::SendData);
        } else if (line.startsWith("QUIT")) {
            d->last = Command::Quit;
            d->reach(MailStage::LogoutSMTP);
        }
    } else if (type == CURLINFO_HEADER_IN) {
        const QByteArray reply = line.trimmed();
        if (reply.size() >= 3) {
            // The code comes from the first three characters, so "250-" continuation lines count
            // like final ones; text that does not start with a number gives 0 and is ignored.
            const int code = reply.left(3).toInt();
            if (code > 0) {
                d->lastReplyCode = code;
                d->lastReply = reply.left(kMaxReplyChars);
                if (code >= 400 && d->refusalCode == 0) {
                    d->refusalCode = code;
                    d->refusal = d->lastReply;
                    d->refused = d->last;
                    d->refusedRcpt = d->rcptIndex;
                }
                // 334 is a challenge inside the login; anything else ends it.
                if (d->inAuth && code != 334)
                    d->inAuth = false;
            }
        }
    }
    return 0;
}

// Loopback here means IPv4 addresses whose top byte is 127 after ntohl, the IPv6 address ::1, and
// IPv4-mapped IPv6 addresses whose embedded IPv4 address starts with 127 (byte 12 is its first
// byte).
bool isLoopbackAddress(const sockaddr *address)
{
    if (address->sa_family == AF_INET) {
        const auto *in = reinterpret_cast<const sockaddr_in *>(address);
        return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
    }
    if (address->sa_family == AF_INET6) {
        const in6_addr &a = reinterpret_cast<const sockaddr_in6 *>(address)->sin6_addr;
        return IN6_IS_ADDR_LOOPBACK(&a) || (IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127);
    }
    return false;
}

// Set only for a login without TLS: the socket is made only for a loopback address, whatever the
// host's name resolved to.
curl_socket_t onOpenSocket(void *user, curlsocktype, curl_sockaddr *address)
{
    auto *d = static_cast<Dialogue *>(user);
    // A name may give several addresses: what counts is the one the connection is made to.
    d->clearLoginRefused = !isLoopbackAddress(&address->addr);
    // Returning CURL_SOCKET_BAD makes libcurl fail that connection. SOCK_CLOEXEC keeps the socket
    // from being inherited by programs started later.
    if (d->clearLoginRefused)
        return CURL_SOCKET_BAD;
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

Error clearLoginError(const SmtpServer &server)
{
    return mailError(QStringLiteral("O envio foi cancelado: sem conexão segura (TLS), o usuário e a senha iriam sem proteção para o "
                                    "servidor de e-mail %1. Ligue o TLS da conta de e-mail (STARTTLS, ou a porta 465); sem TLS, só um "
                                    "servidor neste computador (127.0.0.1) recebe o login.")
                         .arg(server.host),
                     QStringLiteral("login sem TLS recusado"));
}

// A nonzero return makes libcurl abort with CURLE_ABORTED_BY_CALLBACK; with no cancel flag the
// transfer is never stopped here.
int onProgress(void *user, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    const auto *d = static_cast<Dialogue *>(user);
    return d->cancel && d->cancel->load() ? 1 : 0;
}

CURLcode onSslContext(CURL *, void *sslctx, void *user)
{
    auto *d = static_cast<Dialogue *>(user);
    // A failed setup is reported as CURLE_SSL_CACERT_BADFILE, and describeFailure then shows the
    // text prepareContext left in tlsSetupError.
    return curltls::prepareContext(sslctx, d->caFiles, &d->tlsSetupError) ? CURLE_OK : CURLE_SSL_CACERT_BADFILE;
}

struct CurlDeleter
{
    void operator()(CURL *h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter
{
    void operator()(curl_slist *l) const { curl_slist_free_all(l); }
};
struct MimeDeleter
{
    void operator()(curl_mime *m) const { curl_mime_free(m); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

Slist slistOf(const QList<QByteArray> &lines)
{
    // curl_slist_append copies each string, so the QByteArrays need not outlive the list; an empty
    // input gives a null list.
    curl_slist *raw = nullptr;
    for (const QByteArray &l : lines)
        raw = curl_slist_append(raw, l.constData());
    return Slist(raw);
}

bool isFinal(CURLcode code, const Dialogue &d)
{
    // Once DATA is sent, a retry could deliver the message twice, and a 5xx refusal or a refused
    // clear login would only be repeated. Only the transport failures listed below are retried,
    // for example CURLE_COULDNT_CONNECT before DATA.
    if (d.dataSent || d.refusalCode >= 500 || d.clearLoginRefused)
        return true; // the message may have gone out, or the server said no for good
    switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_WEIRD_SERVER_REPLY:
        return false;
    default:
        return true;
    }
}

// The server's reply, unless it repeats the password in some form (then it is left out).
QString quotedReply(const Dialogue &d, const QString &user, const QString &password)
{
    // The first refusal is quoted when there was one; otherwise the last reply seen is quoted.
    const QByteArray &reply = d.refusalCode ? d.refusal : d.lastReply;
    if (reply.isEmpty())
        return {};
    if (!password.isEmpty()) {
        const QByteArray pw = password.toUtf8();
        const QByteArray u = user.toUtf8();
        QByteArray plain = u; // AUTH PLAIN: authzid NUL authcid NUL password, with and without the authzid
        plain.append('\0').append(u).append('\0').append(pw);
        QByteArray bare(1, '\0');
        bare.append(u).append('\0').append(pw);
        // The password is looked for raw, in base64, and inside the base64 of the AUTH PLAIN
        // string with and without the authzid; an empty password skips the check.
        for (const QByteArray &form : { pw, pw.toBase64(), plain.toBase64(), bare.toBase64() }) {
            if (reply.contains(form))
                return {};
        }
    }
    return QString::fromUtf8(reply);
}

Error describeFailure(CURLcode code, const Dialogue &d, const SmtpServer &server, const MailMessage &message, const QString &password,
                      const char *curlText)
{
    // Checked first because the refused socket comes back as a connection failure, which would
    // otherwise read as an unreachable server.
    if (d.clearLoginRefused)
        return clearLoginError(server);
    const QString where = server.host + QLatin1Char(':') + QString::number(server.port);
    QString what;
    switch (code) {
    case CURLE_LOGIN_DENIED:
        what = QStringLiteral("O servidor de e-mail recusou o login do usuário \"%1\": verifique o usuário e a senha.").arg(server.user);
        break;
    case CURLE_AUTH_ERROR:
        what = QStringLiteral("O servidor de e-mail não oferece uma forma de login que o programa aceite.");
        break;
    case CURLE_USE_SSL_FAILED:
        what = QStringLiteral("O servidor de e-mail %1 não oferece conexão segura (STARTTLS). O envio foi cancelado para que o login e a "
                              "mensagem não sigam sem proteção.")
                   .arg(where);
        break;
    case CURLE_PEER_FAILED_VERIFICATION:
        what = QStringLiteral("O certificado do servidor de e-mail %1 não foi reconhecido: a autoridade certificadora que o emitiu não é "
                              "confiável ou ele não corresponde ao nome do servidor. A conexão foi recusada.")
                   .arg(server.host);
        break;
    case CURLE_SSL_CACERT_BADFILE:
        what = d.tlsSetupError.isEmpty() ? QStringLiteral("Problema com as autoridades certificadoras configuradas.") : d.tlsSetupError;
        break;
    case CURLE_SSL_CONNECT_ERROR:
        what = QStringLiteral("A conexão segura com o servidor de e-mail %1 falhou.").arg(where);
        break;
    case CURLE_COULDNT_RESOLVE_HOST:
        what = QStringLiteral("O servidor de e-mail não foi encontrado: %1.").arg(server.host);
        break;
    case CURLE_COULDNT_CONNECT:
        what = QStringLiteral("Não foi possível conectar ao servidor de e-mail %1.").arg(where);
        break;
    case CURLE_OPERATION_TIMEDOUT:
        what = QStringLiteral("O servidor de e-mail %1 não respondeu a tempo.").arg(where);
        break;
    case CURLE_ABORTED_BY_CALLBACK:
        what = QStringLiteral("Envio cancelado.");
        break;
    default:
        // When libcurl gives no specific code, the refused command decides the text, and
        // refusedRcpt is checked against recipients before indexing. A last command of DATA with
        // no refusal also counts as a refused message.
        if (d.refused == Command::MailFrom)
            what = QStringLiteral("O servidor de e-mail recusou o remetente %1.").arg(message.from.address);
        else if (d.refused == Command::Rcpt && d.refusedRcpt >= 0 && d.refusedRcpt < d.recipients.size())
            what = QStringLiteral("O servidor de e-mail recusou o destinatário %1.").arg(d.recipients.at(d.refusedRcpt));
        else if (d.refused == Command::Data || (d.refusalCode == 0 && d.last == Command::Data))
            what = QStringLiteral("O servidor de e-mail recusou a mensagem.");
        else
            what = QStringLiteral("O envio do e-mail falhou: %1.").arg(QString::fromUtf8(curl_easy_strerror(code)));
        break;
    }
    const QString reply = quotedReply(d, server.user, password);
    // The reply is left out on cancel. detail always holds "curl <code>", followed by the libcurl
    // error buffer when that is not empty.
    if (!reply.isEmpty() && code != CURLE_ABORTED_BY_CALLBACK)
        what += QStringLiteral(" Resposta do servidor: ") + reply;
    QString detail = QStringLiteral("curl %1").arg(int(code));
    if (curlText && *curlText)
        detail += QStringLiteral(": ") + QString::fromUtf8(curlText);
    return mailError(what, detail);
}

Status checkMessage(const MailMessage &m, const SmtpServer &server)
{
    // The checks run in order, and the first failure is returned.
    if (server.host.trimmed().isEmpty())
        return mailError(QStringLiteral("Informe o servidor de e-mail (Host)."));
    // Allows letters, digits, dots, colons, brackets, '_' and '-', which covers host names and
    // IPv4 and IPv6 literals.
    static const QRegularExpression hostRule(QStringLiteral("^[A-Za-z0-9.:\\[\\]_-]+$"));
    if (!hostRule.match(server.host).hasMatch())
        return mailError(QStringLiteral("Servidor de e-mail inválido: \"%1\".").arg(server.host));
    if (server.port < 1 || server.port > 65535)
        return mailError(QStringLiteral("Porta do servidor de e-mail inválida: %1.").arg(server.port));
    if (hasLineBreak(server.user))
        return mailError(QStringLiteral("O usuário não pode ter quebras de linha."));
    if (Status st = checkMailAddress(m.from.address); !st)
        return st;
    if (m.to.isEmpty() && m.cc.isEmpty() && m.bcc.isEmpty())
        return mailError(QStringLiteral("Informe ao menos um destinatário."));
    for (const QList<MailAddress> *list : { &m.to, &m.cc, &m.bcc }) {
        for (const MailAddress &a : *list) {
            if (Status st = checkMailAddress(a.address); !st)
                return st;
            if (hasLineBreak(a.name))
                return mailError(QStringLiteral("O nome de %1 não pode ter quebras de linha.").arg(a.address));
        }
    }
    if (hasLineBreak(m.from.name))
        return mailError(QStringLiteral("O nome do remetente não pode ter quebras de linha."));
    if (hasLineBreak(m.subject))
        return mailError(QStringLiteral("O assunto não pode ter quebras de linha."));
    // File name and content type go unescaped into the MIME part headers, so both are held to
    // narrow forms. The name must start with a letter or digit and have up to 201 characters; the
    // type must be a lower-case type/subtype.
    static const QRegularExpression fileRule(QStringLiteral("^[A-Za-z0-9][A-Za-z0-9._-]{0,200}$"));
    static const QRegularExpression typeRule(QStringLiteral("^[a-z0-9.+-]+/[a-z0-9.+-]+$"));
    for (const MailAttachment &a : m.attachments) {
        if (!fileRule.match(a.fileName).hasMatch())
            return mailError(QStringLiteral("Nome de anexo inválido: \"%1\".").arg(a.fileName));
        if (!typeRule.match(QString::fromLatin1(a.contentType)).hasMatch())
            return mailError(QStringLiteral("Tipo de anexo inválido: \"%1\".").arg(QString::fromLatin1(a.contentType)));
    }
    return {};
}

} // namespace

bool isLoopbackHost(const QString &host)
{
    // Brackets and a trailing dot are removed first, so "[::1]" and "localhost." match; names
    // other than localhost are never resolved and give false.
    QString h = host.trimmed().toLower();
    if (h.startsWith(QLatin1Char('[')) && h.endsWith(QLatin1Char(']')))
        h = h.mid(1, h.size() - 2);
    if (h.endsWith(QLatin1Char('.')))
        h.chop(1);
    if (h == QLatin1String("localhost") || h.endsWith(QLatin1String(".localhost")))
        return true;
    const QByteArray text = h.toLatin1();
    sockaddr_in v4 = {};
    if (::inet_pton(AF_INET, text.constData(), &v4.sin_addr) == 1) {
        v4.sin_family = AF_INET;
        return isLoopbackAddress(reinterpret_cast<const sockaddr *>(&v4));
    }
    sockaddr_in6 v6 = {};
    if (::inet_pton(AF_INET6, text.constData(), &v6.sin6_addr) == 1) {
        v6.sin6_family = AF_INET6;
        return isLoopbackAddress(reinterpret_cast<const sockaddr *>(&v6));
    }
    return false;
}

Status checkMailAddress(const QString &address)
{
    // local-part: dot-atom of RFC 5322; domain: DNS labels.
    static const QRegularExpression rule(
        QStringLiteral("^[A-Za-z0-9!#$%&'*+/=?^_`{|}~-]+(\\.[A-Za-z0-9!#$%&'*+/=?^_`{|}~-]+)*"
                       "@[A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?(\\.[A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?)*$"));
    // at is also the length of the local part, so at > 64 refuses a local part of more than 64
    // characters. A whole address over 254 characters is refused, and without an '@' the pattern
    // fails.
    const qsizetype at = address.lastIndexOf(QLatin1Char('@'));
    if (address.size() > 254 || at > 64 || !rule.match(address).hasMatch())
        return mailError(QStringLiteral("Endereço de e-mail inválido: \"%1\".").arg(address));
    return {};
}

QList<QByteArray> mailHeaders(const MailMessage &message, const QByteArray &messageId, const QByteArray &date)
{
    QList<QByteArray> headers;
    headers.append("Date: " + date);
    // Bcc recipients never appear in the headers; they reach the server only through RCPT.
    headers.append(foldedHeader("From", mailboxWords({ message.from })));
    if (!message.to.isEmpty())
        headers.append(foldedHeader("To", mailboxWords(message.to)));
    if (!message.cc.isEmpty())
        headers.append(foldedHeader("Cc", mailboxWords(message.cc)));
    const QString &subject = message.subject;
    // An empty subject passes this test and gives "Subject: " with nothing after it; a longer or
    // non-ASCII subject is encoded whole.
    if (isPlainAscii(subject) && !subject.contains(QLatin1String("=?")) && subject.size() + 9 <= kFoldAt)
        headers.append("Subject: " + subject.toLatin1());
    else
        headers.append(foldedHeader("Subject", encodedWords(subject)));
    headers.append("Message-ID: " + messageId);
    headers.append("MIME-Version: 1.0");
    return headers;
}

SmtpSender::SmtpSender()
{
    curltls::ensureCurl();
}

Status SmtpSender::send(const SmtpServer &server, const QString &password, const MailMessage &message, const MailProgress &progress,
                        const std::atomic<bool> *cancel)
{
    Dialogue d;
    d.progress = &progress;
    d.cancel = cancel;
    // StartProcess is reported before the checks, so even a rejected message announces the start.
    d.reach(MailStage::StartProcess);
    if (Status st = checkMessage(message, server); !st)
        return st;

    d.reach(MailStage::ConfigHeaders);
    const QByteArray messageId
        = '<' + QUuid::createUuid().toString(QUuid::WithoutBraces).toLatin1() + '@' + domainOf(message.from.address) + '>';
    const QByteArray date = QDateTime::currentDateTime().toString(Qt::RFC2822Date).toLatin1();
    const QList<QByteArray> headerLines = mailHeaders(message, messageId, date);

    d.reach(MailStage::AddingMimeParts);
    QString bodyText = message.body;
    // Line endings are unified before CRLF is put back: "a\rb\r\nc" becomes "a\nb\nc" and then
    // "a\r\nb\r\nc".
    bodyText.replace(QLatin1String("\r\n"), QLatin1String("\n")).replace(QLatin1Char('\r'), QLatin1Char('\n'));
    const QByteArray body = bodyText.toUtf8().replace("\n", "\r\n");

    QStringList recipients;
    // The order To, Cc, Bcc is the order of the RCPT commands, which onDebug relies on together
    // with toCount and ccCount.
    for (const QList<MailAddress> *list : { &message.to, &message.cc, &message.bcc }) {
        for (const MailAddress &a : *list)
            recipients.append(a.address);
    }
    d.recipients = recipients;
    d.toCount = int(message.to.size());
    d.ccCount = int(message.cc.size());
    d.caFiles = HttpsTransport::configuredCaFiles();

    QByteArray host = server.host.toLatin1();
    // An IPv6 literal gets brackets for the URL: "::1" becomes "[::1]".
    if (host.contains(':') && !host.startsWith('['))
        host = '[' + host + ']';
    const QByteArray url
        = (server.tls == MailTls::Implicit ? "smtps://" : "smtp://") + host + ':' + QByteArray::number(server.port) + '/' + heloName();
    const QByteArray from = '<' + message.from.address.toLatin1() + '>';
    const QByteArray user = server.user.toUtf8();
    QByteArray pass = password.toUtf8();

    // A value below 1 still gives one attempt.
    const int attempts = qMax(1, server.attempts);
    Status outcome;
    for (int attempt = 1; attempt <= attempts; ++attempt) {
        // Each attempt builds its own handle, MIME tree and lists, which the unique_ptrs free at
        // the end of the pass.
        std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
        if (!handle)
            return mailError(QStringLiteral("Não foi possível iniciar o envio do e-mail."));
        CURL *h = handle.get();

        // The MIME tree: the text, then each attachment.
        std::unique_ptr<curl_mime, MimeDeleter> mime(curl_mime_init(h));
        curl_mimepart *text = curl_mime_addpart(mime.get());
        curl_mime_data(text, body.constData(), size_t(body.size()));
        curl_mime_type(text, "text/plain; charset=UTF-8");
        curl_mime_encoder(text, "quoted-printable");
        for (const MailAttachment &a : message.attachments) {
            curl_mimepart *part = curl_mime_addpart(mime.get());
            curl_mime_data(part, a.data.constData(), size_t(a.data.size()));
            curl_mime_type(part, a.contentType.constData());
            curl_mime_encoder(part, "base64");
            const QByteArray disposition = QByteArray("Content-Disposition: ") + (a.inlineDisposition ? "inline" : "attachment")
                + "; filename=\"" + a.fileName.toLatin1() + '"';
            // With take_ownership set to 1 the part frees the list, so the Slist gives it up with
            // release().
            curl_mime_headers(part, slistOf({ disposition }).release(), 1);
        }
        Slist headers = slistOf(headerLines);
        Slist rcpt = slistOf([&] {
            QList<QByteArray> l;
            for (const QString &r : recipients)
                l.append('<' + r.toLatin1() + '>');
            return l;
        }());

        // The per-attempt record is cleared here; reported, the counts, recipients and caFiles
        // carry over.
        d.rcptIndex = -1;
        d.last = Command::None;
        d.inAuth = false;
        d.dataSent = false;
        d.lastReply.clear();
        d.lastReplyCode = 0;
        d.refusal.clear();
        d.refusalCode = 0;
        d.refused = Command::None;
        d.refusedRcpt = -1;
        d.tlsSetupError.clear();
        d.clearLoginRefused = false;
        char errorBuffer[CURL_ERROR_SIZE] = {};

        curl_easy_setopt(h, CURLOPT_URL, url.constData());
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
        // CURLUSESSL_ALL also covers STARTTLS: a server that does not offer it fails with
        // CURLE_USE_SSL_FAILED instead of carrying on in the clear.
        curl_easy_setopt(h, CURLOPT_USE_SSL, long(server.tls == MailTls::None ? CURLUSESSL_NONE : CURLUSESSL_ALL));
        curl_easy_setopt(h, CURLOPT_SSLVERSION, long(CURL_SSLVERSION_TLSv1_2));
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
        curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, onSslContext);
        curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &d);
        if (!user.isEmpty()) {
            curl_easy_setopt(h, CURLOPT_USERNAME, user.constData());
            curl_easy_setopt(h, CURLOPT_PASSWORD, pass.constData());
            // Without a user no login is sent, and then the connection is not limited to loopback.
            if (server.tls == MailTls::None) {
                curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, onOpenSocket);
                curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &d);
            }
        }
        curl_easy_setopt(h, CURLOPT_MAIL_FROM, from.constData());
        curl_easy_setopt(h, CURLOPT_MAIL_RCPT, rcpt.get());
        // With CURLOPT_MIMEPOST, libcurl sends this list as the message headers, ahead of the MIME
        // headers.
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
        curl_easy_setopt(h, CURLOPT_MIMEPOST, mime.get());
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L); // QUIT inside the transfer: its stage is seen
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, long(server.connectTimeoutMs));
        // The response timeout is rounded up to whole seconds, at least 1: 1500 ms gives 2 and 0
        // gives 1. The same span spent at under 1 byte per second aborts a stalled transfer.
        const long responseSeconds = qMax(1L, long((server.responseTimeoutMs + 999) / 1000));
        curl_easy_setopt(h, CURLOPT_SERVER_RESPONSE_TIMEOUT, responseSeconds);
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, responseSeconds);
        // The debug callback is called only in verbose mode, and the progress callback only with
        // NOPROGRESS off.
        curl_easy_setopt(h, CURLOPT_VERBOSE, 1L);
        curl_easy_setopt(h, CURLOPT_DEBUGFUNCTION, onDebug);
        curl_easy_setopt(h, CURLOPT_DEBUGDATA, &d);
        curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
        curl_easy_setopt(h, CURLOPT_XFERINFODATA, &d);
        curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorBuffer);

        const CURLcode code = curl_easy_perform(h);
        if (code == CURLE_OK) {
            outcome = Status();
            break;
        }
        // The failure is described on every attempt, so outcome holds the last attempt's error
        // when the loop ends.
        outcome = describeFailure(code, d, server, message, password, errorBuffer);
        if (isFinal(code, d) || attempt == attempts || (cancel && cancel->load()))
            break;
        // The wait goes in 100 ms steps so a cancel is noticed quickly: a retryDelayMs of 250
        // sleeps three times, 300 ms in all.
        for (int waited = 0; waited < server.retryDelayMs && !(cancel && cancel->load()); waited += 100)
            QThread::msleep(100);
    }
    // Overwrites the UTF-8 copy of the password after the last attempt, whatever its outcome.
    std::memset(pass.data(), 0, size_t(pass.size()));
    if (!outcome)
        return outcome;
    // LogoutSMTP is reported here in case QUIT was not seen; reach does nothing for a stage
    // already reported.
    d.reach(MailStage::LogoutSMTP);
    d.reach(MailStage::Done);
    return {};
}

} // namespace kesta::retrieval
