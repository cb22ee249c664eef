#pragma once

#include <QString>

// xmlsec's process-wide set-up, shared by the signer and the NF-e signature check (internal to
// the documents library).
namespace kesta::documents::xmlsec {

// Sets xmlsec and its OpenSSL side up once for the process; false, with the reason, when it cannot.
bool init(QString &why);

// Gathers the messages xmlsec reports on this thread while it lives (xmlsec's own callback would
// print them to stderr).
class ErrorScope
{
public:
    ErrorScope();
    ~ErrorScope();
    ErrorScope(const ErrorScope &) = delete;
    ErrorScope &operator=(const ErrorScope &) = delete;
    const QString &text() const { return m_text; }

private:
    QString m_text;
    QString *m_previous;
};

} // namespace kesta::documents::xmlsec
