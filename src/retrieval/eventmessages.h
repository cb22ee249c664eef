#pragma once

#include "common/result.h"
#include "database/dfeevents.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>

// The recipient's manifestation events of the national environment (NFeRecepcaoEvento4, layout
// 1.00): the batch envEvento, its answer retEnvEvento and the registered-event document
// procEventoNFe that is kept for each registered event.
namespace kesta::retrieval {

inline constexpr char kEnvEventoVersion[] = "1.00";
inline constexpr int kMaxEventsPerBatch = 20;
inline constexpr int kNationalOrgao = 91;

// The four kinds of the "Manifestar NF-e" menu, by the menu item's tag.
struct ManifestationKind
{
    int tag = 0; // 1..4, stored in TIPO_MANIFESTACAO
    QString caption; // the menu item's caption
    QString tpEvento; // "210210"
    QString descEvento; // written into detEvento
    QString cliName; // kesta-cli manifestar --tipo
    bool needsJustification = false;
};

// The kind of a tag (1 Ciência, 2 Confirmação, 3 Operação não Realizada, 4 Desconhecimento); null
// for any other tag.
const ManifestationKind *manifestationKind(int tag);
const ManifestationKind *manifestationKindByCliName(const QString &name);
const QList<ManifestationKind> &manifestationKinds();

// The detail schema of an event type: "e210210_v1.00.xsd".
QString eventDetailSchema(const QString &tpEvento, const QString &versao = QLatin1String(kEnvEventoVersion));

// The justification of 210240: 15 to 255 characters, counted as the schema counts them (characters,
// not bytes), from U+0020 to U+00FF, not starting or ending with a blank. The error says what is wrong.
Status checkJustification(const QString &text);

// One event of a batch.
struct EventItem
{
    QString chNFe;
    QString cnpjCpf; // the author: 14 digits (CNPJ) or 11 (CPF)
    QDateTime dhEvento; // local time; written with the computer's offset from UTC
    QString tpEvento;
    int nSeqEvento = 0; // 0: not set (the sender makes it 1)
    QString descEvento;
    QString xJust; // 210240 only
    int cOrgao = kNationalOrgao;
    int tpAmb = 0; // 0: not set (the sender fills the configured environment)
};

// "ID" + tpEvento (6) + key (44) + nSeqEvento (2, zero-padded): 54 characters.
QString eventId(const QString &tpEvento, const QString &chNFe, int nSeqEvento);
// yyyy-mm-ddThh:nn:ss and the computer's offset from UTC as ±hh:mm, for the moment given.
QString dhEventoText(const QDateTime &moment);

// envEvento without XML declaration and without signatures, in the order of the layout. Refuses an
// empty batch, more than 20 events, a key that is not 44 digits and an author that is not 11 or 14
// digits.
Result<QByteArray> buildEnvEvento(const QList<EventItem> &events, qint64 idLote, const QString &versao = QLatin1String(kEnvEventoVersion));

// One retEvento/infEvento of the answer.
struct EventResult
{
    QString tpAmb;
    QString verAplic;
    QString cOrgao;
    int cStat = 0;
    QString xMotivo;
    QString chNFe;
    QString tpEvento;
    QString xEvento;
    QString nSeqEvento;
    QString cnpjDest; // CNPJDest or CPFDest
    QString emailDest;
    QString dhRegEvento;
    QString nProt;
    QByteArray xml; // the retEvento element, with the namespace declarations it needs

    // The registered-event document is kept for these codes.
    bool registered() const { return cStat == 135 || cStat == 136 || cStat == 155; }
};

struct RetEnvEvento
{
    QString versao;
    QString idLote;
    QString tpAmb;
    QString verAplic;
    QString cOrgao;
    int cStat = 0;
    QString xMotivo;
    QList<EventResult> events;
};

// Reads retEnvEvento from the answer or any text holding it.
Result<RetEnvEvento> readRetEnvEvento(QByteArrayView xml);

// The evento elements of a signed envEvento, each as it stands in the message, by the Id of its
// infEvento.
QList<QPair<QString, QByteArray>> signedEvents(const QByteArray &envEvento);

// procEventoNFe: the signed evento followed by the retEvento, under the NF-e namespace.
QByteArray procEventoNFe(const QByteArray &signedEvento, const QByteArray &retEvento,
                         const QString &versao = QLatin1String(kEnvEventoVersion));

// Where a registered event is kept: <data>/Eventos/<recipient>/<key>-<tpEvento>-<nSeq>-procEventoNFe.xml.
// Empty for a key that is not 44 digits or a recipient that is not digits.
QString eventFilePath(const QString &recipient, const QString &chNFe, const QString &tpEvento, const QString &nSeqEvento);

// The events registered from here for a note of the recipient (the files eventFilePath names), in
// the order they happened, each as the list of a note's events shows one: no NSU, its file in
// `arquivo`, the protocol and name the service's answer gave. A file that cannot be read is left out.
QList<db::ReceivedEvent> sentEventsOf(CpfCnpj recipient, const QString &chNFe);

} // namespace kesta::retrieval
