#pragma once

#include "companies/passwordsource.h"

#include <QByteArray>
#include <QList>
#include <QString>

namespace kesta::companies {

// The kept PINs a token refused, so that none is tried a second time by itself: a token blocks its PIN
// after a few wrong tries, and a run of the timer that tried a wrong stored PIN on each start would
// block it within the hour. Per certificate serial and place (password file, keyring) one line
// "<SERIAL> <PLACE> <SALT> <HASH>" in an owner-only file of the data folder; HASH is PBKDF2-HMAC-SHA256
// of the refused value under its own random salt: the value itself is never written. A value kept
// there again after the line or the entry changed no longer matches, and is tried again.
// Processes share the file: each reads it when asked and replaces it whole when it changes.
class PinRefusals
{
public:
    explicit PinRefusals(QString path = defaultPath());
    static QString defaultPath(); // <data folder>/pins-recusados

    // True when the token refused this very value, kept in this place for the serial.
    bool refused(const QString &serial, KeptSecret::Place place, const QString &value) const;
    // Remembers that the token refused the value (in place of what was remembered for the serial and place).
    Status record(const QString &serial, KeptSecret::Place place, const QString &value);
    // A value the token accepted: a refusal of that same value for the serial is dropped (the token's
    // PIN was set to it since).
    void accepted(const QString &serial, const QString &value);

    // The place's name in the file.
    static QString placeName(KeptSecret::Place place);

private:
    struct Entry
    {
        QString serial;
        QString place;
        QByteArray salt;
        QByteArray hash;
    };
    QList<Entry> read() const;
    Status write(const QList<Entry> &entries) const;
    QString m_path;
};

} // namespace kesta::companies
