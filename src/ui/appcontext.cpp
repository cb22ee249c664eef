/*
 * Builds the context the windows share. The password source is the caller's, or a default one
 * whose last resort is askPassword's modal dialog. The folder certificate store is built over that
 * source, and the certificate context over the store. The service client uses the given transport,
 * else an HTTPS one, and takes the configured environment.
 */
#include "ui/appcontext.h"

#include "retrieval/httpstransport.h"
#include "retrieval/services.h"

#include <QApplication>
#include <QInputDialog>
#include <QLineEdit>

namespace kesta::ui {

namespace {
std::shared_ptr<companies::PasswordSource> defaultPasswords()
{
    // The active window is looked up each time a password is asked for, so the dialog goes over
    // whichever window is in front at that moment.
    return std::make_shared<companies::DefaultPasswordSource>(
        [](const companies::PasswordRequest &r) { return AppContext::askPassword(QApplication::activeWindow(), r); });
}
} // namespace

AppContext::AppContext(db::DmNota &dm, std::shared_ptr<companies::PasswordSource> passwords, std::shared_ptr<retrieval::SoapTransport> transport)
    : m_dm(dm)
    , m_passwords(passwords ? std::move(passwords) : defaultPasswords())
    , m_store(std::make_shared<companies::FolderCertificateStore>(m_passwords))
    , m_certificates(m_store)
    , m_client(transport ? std::move(transport) : std::make_shared<retrieval::HttpsTransport>())
{
    m_client.setEnvironment(retrieval::configuredEnvironment());
}

std::optional<QString> AppContext::askPassword(QWidget *parent, const companies::PasswordRequest &request)
{
    bool ok = false;
    // Serials that name a mail secret get e-mail account wording and title instead of certificate
    // wording.
    const bool mail = companies::isMailSecretId(request.serial);
    // Example: a retried PIN for label "T1" reads "PIN incorreto. PIN do token T1:". The PIN
    // branch never uses the mail wording.
    const QString text = request.pin ? (request.retry ? QStringLiteral("PIN incorreto. ") : QString()) + QStringLiteral("PIN do token ") + request.label + QLatin1Char(':')
                                     : (request.retry ? QStringLiteral("Senha incorreta. ") : QString())
            + (mail ? QStringLiteral("Senha da conta de e-mail ") : QStringLiteral("Senha do certificado ")) + request.label + QLatin1Char(':');
    const QString pw = QInputDialog::getText(parent, mail ? QStringLiteral("Conta de E-mail") : QStringLiteral("Certificado Digital"),
                                             request.warning.isEmpty() ? text : request.warning + QStringLiteral("\n\n") + text,
                                             QLineEdit::Password, QString(), &ok);
    // Cancel gives no value, while OK with an empty box returns an empty string.
    if (!ok)
        return std::nullopt;
    return pw;
}

} // namespace kesta::ui
