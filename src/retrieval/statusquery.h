#pragma once

#include "common/result.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>

#include <optional>

// The NF-e status query of the issuing state (NFeConsultaProtocolo4): consSitNFe and retConsSitNFe.
namespace kesta::retrieval {

class ServiceClient;

inline constexpr char kConsSitNFeVersion[] = "4.00";

// consSitNFe without XML declaration; the key must already be 44 digits (see validateAccessKey).
Result<QByteArray> buildConsSitNFe(const QString &chNFe, int tpAmb, const QString &versao = QLatin1String(kConsSitNFeVersion));

struct StatusProtocol // protNFe/infProt
{
    QString tpAmb;
    QString verAplic;
    QString chNFe;
    QDateTime dhRecbto;
    QString nProt;
    QString digVal;
    int cStat = 0;
    QString xMotivo;
    QString cMsg;
    QString xMsg;
};

struct StatusCancellation // retCancNFe/infCanc
{
    QString tpAmb;
    QString verAplic;
    int cStat = 0;
    QString xMotivo;
    QString cUF;
    QString chNFe;
    QDateTime dhRecbto;
    QString nProt;
};

struct StatusEvent // one procEventoNFe
{
    QString tpEvento;
    QString nSeqEvento;
    QDateTime dhEvento;
    QString descEvento;
    int cStat = 0; // of the event's registration
    QString nProt;
    QByteArray xml;
};

struct StatusAnswer
{
    QString versao;
    int tpAmb = 0;
    QString verAplic;
    int cStat = 0;
    QString xMotivo;
    QString cUF;
    QDateTime dhRecbto;
    QString chNFe;
    std::optional<StatusProtocol> protocol;
    std::optional<StatusCancellation> cancellation;
    QList<StatusEvent> events;
};

// Reads retConsSitNFe from the answer or any text holding it.
Result<StatusAnswer> readRetConsSitNFe(QByteArrayView xml);

// The status query as the notes list and the command line use it. The reason text is cleared at
// the start of every query; it stays empty when no answer came (a handled failure).
class StatusQuery
{
public:
    explicit StatusQuery(ServiceClient &client) : m_client(client) {}

    // Validates the typed key (error "Chave \"...\" inválida.", nothing sent), sends consSitNFe to
    // the key's state and reads the answer. true when an answer was read, whatever its cStat;
    // false after a handled failure; an error for an invalid key or an unhandled failure.
    Result<bool> execute(const QString &typedKey);

    const QString &xMotivo() const { return m_xMotivo; }
    const std::optional<StatusAnswer> &answer() const { return m_answer; }
    const QString &failureMessage() const { return m_failure; }

private:
    ServiceClient &m_client;
    QString m_xMotivo;
    QString m_failure;
    std::optional<StatusAnswer> m_answer;
};

} // namespace kesta::retrieval
