#pragma once

#include "common/result.h"
#include "retrieval/distribution.h"

#include <QString>

#include <optional>

namespace kesta::retrieval {

class ServiceClient;

// The three distribution calls of the national environment. Each builds distDFeInt, exchanges it
// through the client (endpoint, envelope, active certificate, copies, error path) and reads
// retDistDFeInt. Result: true when the answer's cStat is 137 or 138; false when the call failed and
// the failure was handled (see message()); an error when it was not handled.
class DistributionService
{
public:
    explicit DistributionService(ServiceClient &client) : m_client(client) {}

    Result<bool> DistribuicaoDFePorUltNSU(const QString &cUFAutor, const QString &cnpjCpf, const QString &ultNSU);
    Result<bool> DistribuicaoDFePorNSU(const QString &cUFAutor, const QString &cnpjCpf, const QString &nsu);
    Result<bool> DistribuicaoDFePorChaveNFe(const QString &cUFAutor, const QString &cnpjCpf, const QString &chNFe);

    // Per-call `ExibirErroSchema`; unset: the setting.
    void setRaiseErrors(std::optional<bool> raise) { m_raise = raise; }
    // How answers are read (budgets; whether a bad document fails the whole answer).
    void setReadLimits(const DistReadLimits &limits) { m_limits = limits; }

    // The last call: its answer (cStat, xMotivo, ultNSU, maxNSU, dhResp, documents) when one was read,
    // and its message (xMotivo, or the failure text).
    const std::optional<DistDFeAnswer> &answer() const { return m_answer; }
    const QString &message() const { return m_message; }
    int cStat() const { return m_answer ? m_answer->cStat : 0; }

    // The summary lines logged after an answer (none when it could not be read).
    static QStringList summaryLines(const Result<DistDFeAnswer> &answer);

private:
    Result<bool> call(const DistDFeQuery &query);

    ServiceClient &m_client;
    std::optional<bool> m_raise;
    DistReadLimits m_limits;
    std::optional<DistDFeAnswer> m_answer;
    QString m_message;
};

} // namespace kesta::retrieval
