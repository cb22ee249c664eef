/*
 * Reads the service endpoint table as an INI text and resolves the URL, namespace and SOAP action
 * of a service for a model, an authoriser and an environment. IniDocument::parse turns the text
 * into sections with case-insensitive lookups. EndpointTable::shared parses the override file or
 * the built-in text on first use, under a mutex, and keeps the result until reload(). lookup
 * builds a section name, asks findVersioned for the best versioned key, and follows "Usar"
 * redirects until a URL turns up. It then resolves the namespace and the action in the sections
 * that the last section's WSDL and SoapAction keys name.
 */
#include "retrieval/endpointtable.h"

#include "common/paths.h"
#include "retrieval/endpointtable_builtin.h"

#include <QDir>
#include <QFile>
#include <QSet>

#include <cmath>
#include <mutex>
#include <optional>

namespace kesta::retrieval {

namespace {

QString tableName()
{
    return QString::fromLatin1(kEndpointTableName);
}

QString quoted(const QString &text)
{
    return QLatin1Char('"') + text + QLatin1Char('"');
}

} // namespace

std::optional<int> versionHundredths(const QString &text)
{
    const QString t = text.trimmed();
    if (t.isEmpty() || t.size() > 12)
        return std::nullopt;
    for (QChar c : t) {
        if (!c.isDigit() && c != QLatin1Char('.'))
            return std::nullopt;
    }
    bool ok = false;
    // Text such as "1.2.3" passes the character check but fails the conversion here.
    const double v = t.toDouble(&ok);
    if (!ok || !std::isfinite(v) || v < 0 || v > 1e6)
        return std::nullopt;
    // Rounds to the nearest hundredth, so "4.004" gives 400.
    return int(std::lround(v * 100));
}

QString versionText(int hundredths)
{
    // The fraction is zero-padded to two digits: 105 gives "1.05" and 1 gives "0.01".
    return QString::number(hundredths / 100) + QLatin1Char('.')
        + QStringLiteral("%1").arg(hundredths % 100, 2, 10, QLatin1Char('0'));
}

QString normalizeVersion(const QString &text)
{
    const auto v = versionHundredths(text);
    // Gives empty text, not the input, when it does not read as a version; lookup relies on this
    // to fall back to the raw text.
    return v ? versionText(*v) : QString();
}

IniDocument IniDocument::parse(const QByteArray &text)
{
    IniDocument doc;
    QByteArray data = text;
    // A leading UTF-8 byte-order mark is dropped so that it does not become part of the first
    // section or key name.
    if (data.startsWith("\xEF\xBB\xBF"))
        data.remove(0, 3);
    const QString all = QString::fromUtf8(data);
    int current = -1;
    // Splitting on line feeds alone still handles CRLF text, because trimming each line removes
    // the carriage return.
    const auto lines = QStringView(all).split(QLatin1Char('\n'));
    for (QStringView raw : lines) {
        const QStringView line = raw.trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char(';')))
            continue;
        if (line.startsWith(QLatin1Char('['))) {
            const qsizetype close = line.indexOf(QLatin1Char(']'));
            // A "[" line without "]" is ignored and leaves the current section unchanged, so the
            // keys after it land in the previous section.
            if (close < 0)
                continue;
            const QString name = line.mid(1, close - 1).trimmed().toString();
            const QString lower = name.toLower();
            auto it = doc.m_sectionIndex.constFind(lower);
            if (it == doc.m_sectionIndex.constEnd()) {
                doc.m_sections.append(Section{name, {}, {}});
                current = int(doc.m_sections.size() - 1);
                doc.m_sectionIndex.insert(lower, current);
            } else {
                // A repeated section reuses the slot of its first occurrence and keeps that first
                // spelling, which is how the keys of both merge.
                current = *it;
            }
            continue;
        }
        // Keys that come before the first section header are dropped.
        if (current < 0)
            continue;
        const qsizetype eq = line.indexOf(QLatin1Char('='));
        // Skips lines that have no "=" or that start with one; the value is everything after the
        // first "=", so it may itself contain "=".
        if (eq <= 0)
            continue;
        const QString key = line.left(eq).trimmed().toString();
        if (key.isEmpty())
            continue;
        Section &section = doc.m_sections[current];
        const QString lower = key.toLower();
        // A later duplicate of a key, in any case, is ignored, and this also holds across merged
        // sections.
        if (section.index.contains(lower))
            continue;
        section.index.insert(lower, int(section.entries.size()));
        section.entries.append({key, line.mid(eq + 1).trimmed().toString()});
    }
    return doc;
}

bool IniDocument::hasSection(const QString &section) const
{
    return m_sectionIndex.contains(section.toLower());
}

QString IniDocument::value(const QString &section, const QString &key) const
{
    const auto s = m_sectionIndex.constFind(section.toLower());
    if (s == m_sectionIndex.constEnd())
        return {};
    const Section &sec = m_sections.at(*s);
    const auto k = sec.index.constFind(key.toLower());
    return k == sec.index.constEnd() ? QString() : sec.entries.at(*k).second;
}

QList<QPair<QString, QString>> IniDocument::entries(const QString &section) const
{
    const auto s = m_sectionIndex.constFind(section.toLower());
    return s == m_sectionIndex.constEnd() ? QList<QPair<QString, QString>>() : m_sections.at(*s).entries;
}

QStringList IniDocument::sections() const
{
    QStringList names;
    names.reserve(m_sections.size());
    for (const Section &s : m_sections)
        names.append(s.name);
    return names;
}

namespace {
std::mutex s_sharedMutex;
std::unique_ptr<EndpointTable> s_shared;
} // namespace

QByteArray EndpointTable::builtInText()
{
    // fromRawData does not copy the bytes, and the length leaves out the array's terminating NUL.
    return QByteArray::fromRawData(kBuiltInEndpointTable, qsizetype(sizeof(kBuiltInEndpointTable) - 1));
}

const EndpointTable &EndpointTable::shared()
{
    // The whole first-use parse runs under the lock, so concurrent first callers parse only once.
    std::lock_guard lock(s_sharedMutex);
    if (!s_shared) {
        QFile file(QDir(paths::dataDir()).filePath(tableName() + QStringLiteral(".ini")));
        QByteArray text;
        // At most 4 MiB of the override file is read; a file that exists but cannot be opened
        // falls back to the built-in text, just as a missing file does.
        if (file.exists() && file.open(QIODevice::ReadOnly))
            text = file.read(4 * 1024 * 1024);
        else
            text = builtInText();
        s_shared = std::make_unique<EndpointTable>(fromText(text));
    }
    return *s_shared;
}

void EndpointTable::reload()
{
    std::lock_guard lock(s_sharedMutex);
    s_shared.reset();
}

QPair<QString, QString> EndpointTable::findVersioned(const QString &section, const QString &service,
                                                     const QString &version) const
{
    // Step 1 looks for the exact key service_version, e.g. "NfeConsultaProtocolo_4.00"; lookup
    // passes the normalized version.
    const QString exact = m_doc.value(section, service + QLatin1Char('_') + version);
    if (!exact.isEmpty())
        return {exact, version};

    // Otherwise, the highest keyed version not above the wanted one is chosen: with keys "_3.10"
    // and "_4.01" and 4.00 wanted, 310 wins and "3.10" is reported. Keys with empty values or
    // unreadable versions do not count.
    const auto wanted = versionHundredths(version);
    const QString prefix = service.toLower() + QLatin1Char('_');
    int best = -1;
    QString bestValue;
    if (wanted) {
        for (const auto &[key, value] : m_doc.entries(section)) {
            if (value.isEmpty() || !key.toLower().startsWith(prefix))
                continue;
            const auto v = versionHundredths(key.mid(prefix.size()));
            if (v && *v <= *wanted && *v > best) {
                best = *v;
                bestValue = value;
            }
        }
    }
    if (best >= 0)
        return {bestValue, versionText(best)};
    // Without any versioned match, the plain service key is used and reported under the requested
    // version; an empty value makes lookup follow a redirect.
    return {m_doc.value(section, service), version};
}

Result<EndpointLookup> EndpointTable::lookup(const QString &service, const QString &model, const QString &authoriser,
                                             Environment environment, const QString &requestedVersion) const
{
    // Uses the normalized form ("4" becomes "4.00") when the text reads as a version, otherwise
    // the text as given.
    const QString version = normalizeVersion(requestedVersion).isEmpty() ? requestedVersion : normalizeVersion(requestedVersion);
    // Section names look like "NFe_SP_P" or "NFe_SP_H": the model, the authoriser, and P for
    // production or H for homologation.
    QString section = model + QLatin1Char('_') + authoriser + QLatin1Char('_')
        + (environment == Environment::Production ? QLatin1Char('P') : QLatin1Char('H'));

    auto [url, found] = findVersioned(section, service, version);
    QString wsdlSection = m_doc.value(section, QStringLiteral("WSDL"));
    QString actionSection = m_doc.value(section, QStringLiteral("SoapAction"));

    QSet<QString> visited;
    // Each pass marks the current section as visited and moves to the section its "Usar" key
    // names, so a chain such as A→B→A stops with an error instead of looping.
    while (url.isEmpty()) {
        const QString key = section.toLower();
        if (visited.contains(key)) {
            return makeError(QStringLiteral("retrieval.table"),
                             QStringLiteral("Redirecionamento circular detectado: Sessão ") + quoted(section)
                                 + QStringLiteral(" no arquivo ") + quoted(tableName()));
        }
        // When the first section is missing, its URL is empty as well, so the missing section is
        // what gets reported, not a missing URL.
        if (!m_doc.hasSection(section)) {
            return makeError(QStringLiteral("retrieval.table"),
                             QStringLiteral("Sessão ") + quoted(section) + QStringLiteral(", não encontrada no arquivo ")
                                 + quoted(tableName()));
        }
        visited.insert(key);
        const QString next = m_doc.value(section, QStringLiteral("Usar"));
        if (next.isEmpty()) {
            return makeError(QStringLiteral("retrieval.table"),
                             QStringLiteral("URL para o serviço ") + quoted(service) + QStringLiteral(" não encontrada na sessão ")
                                 + quoted(section) + QStringLiteral(" no arquivo ") + quoted(tableName()));
        }
        section = next;
        std::tie(url, found) = findVersioned(section, service, version);
        wsdlSection = m_doc.value(section, QStringLiteral("WSDL"));
        actionSection = m_doc.value(section, QStringLiteral("SoapAction"));
    }

    EndpointLookup result;
    result.url = url;
    result.version = found;
    result.section = section;
    if (!wsdlSection.isEmpty())
        result.nameSpace = findVersioned(wsdlSection, service, found).first;
    if (!actionSection.isEmpty())
        result.soapAction = findVersioned(actionSection, service, found).first;
    return result;
}

} // namespace kesta::retrieval
