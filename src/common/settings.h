#pragma once

#include <QString>
#include <QStringList>

namespace kesta {

// One INI file (~/.config/kesta/kesta.conf, or the file named by KESTA_CONFIG) with every key
// overridable by an environment variable. Secret keys are never printed by describe().
class Settings
{
public:
    struct KeyInfo
    {
        const char *key;          // INI key, "group/name"
        const char *env;          // environment override
        const char *defaultValue; // used when neither the environment nor the file has it
        bool secret;
        const char *help;
    };

    static Settings &instance();

    // The value of a known key (see keys()); asking for an unknown key is a programming error.
    QString value(const QString &key) const;
    int intValue(const QString &key) const;
    // Writes a key to the INI file (not for secrets: those never go to disk in the clear).
    void setValue(const QString &key, const QString &value);
    // Where the value came from: "env", "file" or "default".
    QString origin(const QString &key) const;

    QString configFile() const;
    // Forgets the open INI file so the next read sees a changed KESTA_CONFIG (tests).
    void reload();

    static const QList<KeyInfo> &keys();
    // "key = value (origin)" lines, with secrets shown as "******".
    QStringList describe() const;

    // Frequently used values.
    QString dataDir() const;
    QString databaseSetting() const;
    QString databaseUser() const;
    QString databasePassword() const;
    bool homologation() const;

private:
    Settings() = default;
    const KeyInfo *find(const QString &key) const;
    struct Private;
    mutable Private *d = nullptr;
};

} // namespace kesta
