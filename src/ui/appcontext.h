#pragma once

#include "companies/certificatecontext.h"
#include "companies/certificatestore.h"
#include "companies/passwordsource.h"
#include "database/dmnota.h"
#include "retrieval/exchange.h"

#include <memory>

class QWidget;

namespace kesta::ui {

// What the windows share for the life of the program: the data module, the certificate store with
// the active certificate (the NF-e component's `NumeroSerie`), and the client of the tax authority's
// services. Created once by the desktop program's start-up; tests create their own.
class AppContext
{
public:
    // passwords: null gives the default (keyring, password file, else asked once per session with a
    // password dialog).
    explicit AppContext(db::DmNota &dm, std::shared_ptr<companies::PasswordSource> passwords = {},
                        std::shared_ptr<retrieval::SoapTransport> transport = {});

    db::DmNota &dm() { return m_dm; }
    companies::CertificateStore &store() { return *m_store; }
    companies::CertificateContext &certificates() { return m_certificates; }
    retrieval::ServiceClient &client() { return m_client; }
    companies::PasswordSource &passwords() { return *m_passwords; }

    // The password dialog used when nothing else knows a certificate's password.
    static std::optional<QString> askPassword(QWidget *parent, const companies::PasswordRequest &request);

private:
    db::DmNota &m_dm;
    std::shared_ptr<companies::PasswordSource> m_passwords;
    std::shared_ptr<companies::CertificateStore> m_store;
    companies::CertificateContext m_certificates;
    retrieval::ServiceClient m_client;
};

} // namespace kesta::ui
