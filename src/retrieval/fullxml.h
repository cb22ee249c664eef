#pragma once

#include "common/cpfcnpj.h"
#include "common/result.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace kesta::db {
class DmNota;
}
namespace kesta::companies {
class CertificateContext;
}

namespace kesta::retrieval {

class ServiceClient;

// A note the user marked: its recipient and its key.
struct NoteRef
{
    CpfCnpj cpfcnpjCliente;
    QString chave;
};

// What became of one note in an action over many notes (the command line prints one line each).
struct NoteOutcome
{
    NoteRef note;
    bool ok = false;
    QString text; // the action's line for the note (or for its recipient)
    QString detail; // why it failed, when the line does not say (the service's text)
    bool answered = false; // the service answered for this very note (registered or refused)
};

// What the actions over many notes need from whoever started them.
class NoteActionObserver
{
public:
    virtual ~NoteActionObserver() = default;
    // The progress window's text (lines separated by '\n').
    virtual void setCaption(const QString &text) { Q_UNUSED(text) }
    // `InformaUF`: the state the user chose, "" when cancelled, or no value when nobody can be asked.
    virtual std::optional<QString> InformaUF(const QString &cpfcnpjFormatted, const QString &razaoSocial)
    {
        Q_UNUSED(cpfcnpjFormatted)
        Q_UNUSED(razaoSocial)
        return std::nullopt;
    }
};

// The recipient's state for the author code of a distribution request: its `UF`, else its certificate's
// (the subject's S=), else the one the observer gives (either stored in the recipient's row). Empty when
// none is known.
Result<QString> recipientUf(db::DmNota &dm, CpfCnpj cpfcnpj, const QString &holderName, const QString &certificateUf,
                            NoteActionObserver &observer);
// The line for a note whose recipient's state is unknown and nobody can be asked (the command line's hint).
QString unknownUfText(CpfCnpj cpfcnpj);

// `BaixaXmlManifestado`: the full XML of a manifested note by its key, from the national
// distribution service, into the XML store.
class FullXmlDownload
{
public:
    FullXmlDownload(db::DmNota &dm, ServiceClient &client)
        : m_dm(dm)
        , m_client(client)
    {
    }

    // Per-call `ExibirErroSchema` for the distribution call; unset: the setting.
    void setRaiseErrors(std::optional<bool> raise) { m_raise = raise; }

    // UF: the recipient's state; cpfcnpj: the recipient's padded number; chave: the key. Uses the
    // client's certificate. 1 when the signed NF-e (cStat 138 with a procNFe of that key) was written
    // to its `FormataDirFileNFE` path exactly as received, else 0 (message() says why). An error only
    // when raising is on and the service failed, or for a fault of the store's folder.
    Result<int> BaixaXmlManifestado(const QString &uf, const QString &cpfcnpj, const QString &chave);

    const QString &message() const { return m_message; }
    const QString &storedPath() const { return m_path; }

private:
    db::DmNota &m_dm;
    ServiceClient &m_client;
    std::optional<bool> m_raise;
    QString m_message;
    QString m_path;
};

struct FullXmlReport
{
    QStringList lines;
    QString lastProblem;
    QList<NoteOutcome> notes;
    std::optional<Error> error; // what ended the action early

    // The message box: the lines, after the "Possíveis motivos" header when something failed.
    QString messageText() const;
};

// `btnXmlManifest`: the full XML of each marked note, in the order given, each under its recipient's
// certificate; the certificate active before is put back on every way out.
class FullXmlRun
{
public:
    FullXmlRun(db::DmNota &dm, companies::CertificateContext &certificates, ServiceClient &client, NoteActionObserver &observer);
    FullXmlReport run(const QList<NoteRef> &notes);

private:
    db::DmNota &m_dm;
    companies::CertificateContext &m_certificates;
    ServiceClient &m_client;
    NoteActionObserver &m_observer;
};

// The notes whose full XML is awaited: manifested (`TIPO_MANIFESTACAO` 1 to 4) notes of active
// recipients whose XML is not in the store (kesta-cli baixar-xml --pendentes).
Result<QList<NoteRef>> pendingFullXml(db::DmNota &dm);

// The recipients of keys as stored in NOTA (a key stored for two recipients gives two notes).
// Keys not found are returned in `missing`.
Result<QList<NoteRef>> notesOfKeys(db::DmNota &dm, const QStringList &keys, QStringList *missing);

// Sets `DOWNLOAD_XML` "M" and `DATA_IMPORTACAO_XML` today on the note's row (when it exists).
Status markDownloaded(db::DmNota &dm, const NoteRef &note);

} // namespace kesta::retrieval
