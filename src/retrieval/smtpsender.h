#pragma once

#include "common/result.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <atomic>
#include <functional>

namespace kesta::retrieval {

// One mailbox: the address and, optionally, a display name.
struct MailAddress
{
    QString address;
    QString name;
};

// A file sent with a message. The name is plain ASCII (letters, digits, '.', '-', '_'), so it needs
// no encoding: the program names attachments after access keys.
struct MailAttachment
{
    QString fileName;
    QByteArray contentType; // e.g. "application/xml"
    QByteArray data;
    bool inlineDisposition = true; // "Content-Disposition: inline", else "attachment"
};

// A plain-text message with its attachments. Bcc addresses get the message but appear in no header.
struct MailMessage
{
    MailAddress from;
    QList<MailAddress> to;
    QList<MailAddress> cc;
    QList<MailAddress> bcc;
    QString subject;
    QString body; // lines separated by '\n'
    QList<MailAttachment> attachments;
};

enum class MailTls {
    None, // clear text: no login, unless the server is on this machine (isLoopbackHost)
    StartTls, // the connection must be upgraded by STARTTLS; a server that does not offer it is an error
    Implicit, // TLS from the first byte (port 465)
};

struct SmtpServer
{
    QString host;
    int port = 25;
    QString user; // empty: no login
    MailTls tls = MailTls::None;
    int connectTimeoutMs = 30000;
    int responseTimeoutMs = 60000; // each answer of the server, and a stalled transfer
    int attempts = 3; // tries of a send that failed before the message went out
    int retryDelayMs = 2000;
};

// The stages of a send, in order, numbered as the mail window's progress bar counts them.
enum class MailStage {
    StartProcess = 0,
    ConfigHeaders = 1,
    AddingMimeParts = 2,
    LoginSMTP = 3,
    StartSends = 4,
    SendTo = 5,
    SendCC = 6,
    SendBCC = 7,
    SendReplyTo = 8,
    SendData = 9,
    LogoutSMTP = 10,
    Done = 11,
};
inline constexpr int kMailStageCount = 11;

// Called on the sending thread as the send reaches each stage (every stage once, in order, even those
// with nothing to do).
using MailProgress = std::function<void(MailStage)>;

// A server on this machine: an address of 127.0.0.0/8 or ::1 (brackets allowed), "localhost" or a
// name under ".localhost". Only such a server gets a login over a connection without TLS.
bool isLoopbackHost(const QString &host);

// A syntactically sound address "local@domain" (ASCII, no blanks, no angle brackets, no quotes), or
// an error naming it.
Status checkMailAddress(const QString &address);

// The header block of a message (From, To, Cc, Subject, Date, Message-ID, MIME-Version), with
// non-ASCII names and subject encoded as RFC 2047 words and long lines folded. Exposed for tests.
QList<QByteArray> mailHeaders(const MailMessage &message, const QByteArray &messageId, const QByteArray &date);

// SMTP on libcurl: the MIME message built with curl's MIME API (UTF-8 text as quoted-printable,
// attachments as base64), TLS 1.2 or newer with the server's certificate verified against the system
// CAs plus tls/ca_file and tls/extra_ca_files (the same trust as the HTTPS transport), login (PLAIN,
// LOGIN or what the server offers) when a user is given. A send that fails before the message data
// went out is tried again, up to `attempts` times, unless the failure is final (a refused login, a
// refused address, no STARTTLS, an unverified server). Nothing here writes the password anywhere.
// A login never goes over a connection without TLS: with MailTls::None and a user, a connection is
// made only to a loopback address (127.0.0.0/8, ::1), whatever the host's name resolved to; any other
// address is refused before connecting, the send fails at once with a text that says to switch TLS
// on, and nothing reaches the server.
class SmtpSender
{
public:
    SmtpSender();

    // Sends the message; `cancel`, when given and set, stops the send at the next chance.
    Status send(const SmtpServer &server, const QString &password, const MailMessage &message, const MailProgress &progress = {},
                const std::atomic<bool> *cancel = nullptr);
};

} // namespace kesta::retrieval
