#pragma once

#include "common/result.h"
#include "retrieval/fullxml.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace kesta::db {
class DmNota;
}
namespace kesta::companies {
class CertificateContext;
}

namespace kesta::retrieval {

class ServiceClient;

struct ManifestationReport
{
    QStringList lines;
    bool manifested = false; // some event was registered (135)
    QList<NoteOutcome> notes; // one per note given, in the order they were worked on
    std::optional<Error> error; // what ended the action early (its lines are kept)
    QStringList eventFiles; // the procEventoNFe files written

    // The message box: every line, and when something was registered a carriage return and
    // "Aguarde alguns minutos para baixar o xml da nota manifestada!"; empty when there are no lines.
    QString messageText() const;
};

// The recipient's manifestation (`N1CinciadaEmisso1Click` after its questions): one event of the
// kind `tag` (1 Ciência, 2 Confirmação, 3 Operação não Realizada, 4 Desconhecimento) per note, sent
// in batches of at most 20 events of one recipient, each batch under its recipient's certificate.
// Usable without a window: the notes come as (recipient, key) pairs in any order.
class Manifestation
{
public:
    Manifestation(db::DmNota &dm, companies::CertificateContext &certificates, ServiceClient &client, NoteActionObserver &observer);

    // justificativa: required for tag 3 (15 to 255 characters); without a valid one nothing is sent.
    // download: the hidden "Manifestar NF-e e Baixar": the full XML of each accepted note at once.
    ManifestationReport run(const QList<NoteRef> &notes, int tag, const QString &justificativa = {}, bool download = false);

private:
    db::DmNota &m_dm;
    companies::CertificateContext &m_certificates;
    ServiceClient &m_client;
    NoteActionObserver &m_observer;
};

} // namespace kesta::retrieval
