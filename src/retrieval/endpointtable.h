#pragma once

#include "common/result.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QPair>
#include <QString>

#include <memory>
#include <optional>

namespace kesta::retrieval {

// The file name (without extension) of the endpoint table, used in its error texts and as the
// name of the override file in the data folder.
inline constexpr char kEndpointTableName[] = "ACBrNFeServicos";

// An INI text: "[section]" lines, "key=value" lines, ";" comments. Section and key names are
// compared without regard to case; the first occurrence of a key wins, repeated sections merge.
class IniDocument
{
public:
    static IniDocument parse(const QByteArray &text);

    bool hasSection(const QString &section) const;
    // Empty when the section or the key is missing.
    QString value(const QString &section, const QString &key) const;
    // The keys of a section in file order, with their original spelling.
    QList<QPair<QString, QString>> entries(const QString &section) const;
    QStringList sections() const;

private:
    struct Section
    {
        QString name;
        QList<QPair<QString, QString>> entries;
        QHash<QString, int> index; // lower-case key -> position in entries
    };
    QList<Section> m_sections;
    QHash<QString, int> m_sectionIndex; // lower-case name -> position in m_sections
};

enum class Environment { Production, Homologation };

// Where a service is reached: what the table gave, before the schema folder had its say.
struct EndpointLookup
{
    QString url;
    QString version;     // the version under which the URL was found, "1.01"
    QString nameSpace;   // empty when the table names none
    QString soapAction;  // empty when the table names none
    QString section;     // the section the URL came from
};

// Versions are written with two decimals and a point ("4.00"); anything that does not read as a
// number gives an empty text.
QString normalizeVersion(const QString &text);
// The same in hundredths ("4.00" -> 400); nullopt when the text does not read as a version.
std::optional<int> versionHundredths(const QString &text);
// Hundredths written as a version (400 -> "4.00").
QString versionText(int hundredths);

// The service endpoint table: the built-in one, or ACBrNFeServicos.ini in the data folder.
class EndpointTable
{
public:
    explicit EndpointTable(IniDocument doc) : m_doc(std::move(doc)) {}
    static EndpointTable fromText(const QByteArray &text) { return EndpointTable(IniDocument::parse(text)); }

    // The table the program uses, read once on first use: the data folder's override file when it
    // exists, else the built-in text. reload() forgets it so the next call reads again.
    static const EndpointTable &shared();
    static void reload();
    static QByteArray builtInText();

    const IniDocument &document() const { return m_doc; }

    // Finds the URL of a service (e.g. "NfeConsultaProtocolo") for a model ("NFe"), an authoriser
    // or state ("SP", "AN") and an environment, following "Usar" redirects. The namespace and the
    // action come from the sections named by "WSDL" / "SoapAction" in the last section read.
    // Errors (code "retrieval.table"): missing section, circular redirect, no URL and no redirect.
    Result<EndpointLookup> lookup(const QString &service, const QString &model, const QString &authoriser,
                                  Environment environment, const QString &version = QStringLiteral("4.00")) const;

private:
    // Step 2 of the lookup in one section: the value and the version it was found under.
    QPair<QString, QString> findVersioned(const QString &section, const QString &service, const QString &version) const;

    IniDocument m_doc;
};

} // namespace kesta::retrieval
