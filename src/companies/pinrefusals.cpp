/*
 * Records the kept PINs a token refused as salted PBKDF2 hashes in a text file, so that they are
 * not tried again by themselves. No state is cached between calls: each public method reads the
 * whole file again, and record() and accepted() write the whole list back through QSaveFile.
 * refused() looks up the one line for a serial and place and hashes the value under that line's
 * salt. record() replaces that line with a fresh salt and hash. accepted() drops lines for the
 * serial whose hash matches the value, whatever their place.
 */
#include "companies/pinrefusals.h"

#include "common/paths.h"
#include "common/secrets.h"
#include "companies/certificate.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace kesta::companies {

namespace {

// read() keeps only lines whose decoded salt and hash have exactly these lengths, so changing
// either size makes every existing line ignored.
constexpr int kSaltBytes = 16;
constexpr int kHashBytes = 32;
// About 40 ms a value here; a hash is made only when a value is refused or a refusal is looked up.
constexpr int kIterations = 100000;
// A file larger than this reads as if it had no lines, so no refusal is known and kept PINs may be
// tried again.
constexpr qint64 kMaxFileSize = 256 * 1024;

// Returns an empty array when PBKDF2 fails; the UTF-8 copy of the value is wiped whichever way the
// function returns.
QByteArray hashOf(const QString &value, const QByteArray &salt)
{
    QByteArray bytes = value.toUtf8();
    const secrets::WipeOnExit wipeBytes(bytes);
    QByteArray out(kHashBytes, '\0');
    if (PKCS5_PBKDF2_HMAC(bytes.constData(), int(bytes.size()), reinterpret_cast<const unsigned char *>(salt.constData()), int(salt.size()),
                          kIterations, EVP_sha256(), kHashBytes, reinterpret_cast<unsigned char *>(out.data()))
        != 1)
        return {};
    return out;
}

// An empty hash never matches, so a hash that failed counts as "not refused"; CRYPTO_memcmp takes
// the same time wherever the bytes first differ.
bool sameHash(const QByteArray &a, const QByteArray &b)
{
    return !a.isEmpty() && a.size() == b.size() && CRYPTO_memcmp(a.constData(), b.constData(), size_t(a.size())) == 0;
}

} // namespace

PinRefusals::PinRefusals(QString path)
    : m_path(std::move(path))
{
}

QString PinRefusals::defaultPath()
{
    return QDir(paths::dataDir()).filePath(QStringLiteral("pins-recusados"));
}

// These strings are written into the file and compared on reading, so renaming one leaves the old
// lines unmatched; Session and any other value fall through to "sessao".
QString PinRefusals::placeName(KeptSecret::Place place)
{
    switch (place) {
    case KeptSecret::Place::File:
        return QStringLiteral("arquivo");
    case KeptSecret::Place::Keyring:
        return QStringLiteral("chaveiro");
    case KeptSecret::Place::Session:
        break;
    }
    return QStringLiteral("sessao");
}

QList<PinRefusals::Entry> PinRefusals::read() const
{
    QList<Entry> out;
    QFile f(m_path);
    // A missing or unreadable file gives an empty list, the same as a file with no refusals.
    if (!f.open(QIODevice::ReadOnly) || f.size() > kMaxFileSize)
        return out;
    for (const QByteArray &raw : f.readAll().split('\n')) {
        const QByteArray line = raw.trimmed();
        if (line.isEmpty() || line.startsWith('#'))
            continue;
        // simplified() turns tabs and runs of spaces into single spaces, so fields may be
        // separated by any whitespace.
        const QList<QByteArray> parts = line.simplified().split(' ');
        if (parts.size() != 4)
            continue;
        Entry e { QString::fromLatin1(parts[0]), QString::fromLatin1(parts[1]), QByteArray::fromHex(parts[2]),
                  QByteArray::fromHex(parts[3]) };
        if (e.salt.size() == kSaltBytes && e.hash.size() == kHashBytes)
            out << e;
    }
    return out;
}

Status PinRefusals::write(const QList<Entry> &entries) const
{
    QByteArray text = "# PINs guardados que o token recusou: nao sao tentados de novo ate a linha do arquivo de senhas\n"
                      "# ou a entrada do chaveiro mudar. SERIE LUGAR SAL HASH (PBKDF2-HMAC-SHA256); o PIN nunca fica aqui.\n";
    for (const Entry &e : entries)
        text += e.serial.toLatin1() + ' ' + e.place.toLatin1() + ' ' + e.salt.toHex() + ' ' + e.hash.toHex() + '\n';
    // The result is not checked here; if the folder cannot be made, the open below fails and the
    // error names the path.
    QDir().mkpath(QFileInfo(m_path).absolutePath());
    QSaveFile f(m_path);
    // The owner-only mode is set before any bytes are written. flush() is checked separately so
    // that a short write is reported instead of committed.
    if (!f.open(QIODevice::WriteOnly) || !f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner) || f.write(text) != text.size()
        || !f.flush() || !f.commit()) // commit() alone does not report a failed flush
        return makeError(QStringLiteral("cert.pin.memory"), QStringLiteral("Não foi possível gravar %1.").arg(m_path), f.errorString());
    return {};
}

bool PinRefusals::refused(const QString &serial, KeptSecret::Place place, const QString &value) const
{
    const QString key = normalizedSerial(serial);
    const QString where = placeName(place);
    // Only the first line for the serial and place decides the answer; record() keeps at most one
    // such line.
    for (const Entry &e : read()) {
        if (e.serial == key && e.place == where)
            return sameHash(hashOf(value, e.salt), e.hash);
    }
    return false;
}

Status PinRefusals::record(const QString &serial, KeptSecret::Place place, const QString &value)
{
    // Each record gets a new random salt, so the same PIN refused twice is stored under a
    // different hash each time.
    Entry entry { normalizedSerial(serial), placeName(place), QByteArray(kSaltBytes, '\0'), {} };
    if (RAND_bytes(reinterpret_cast<unsigned char *>(entry.salt.data()), kSaltBytes) != 1)
        return makeError(QStringLiteral("cert.pin.memory"), QStringLiteral("Não foi possível gravar %1.").arg(m_path));
    entry.hash = hashOf(value, entry.salt);
    if (entry.hash.isEmpty())
        return makeError(QStringLiteral("cert.pin.memory"), QStringLiteral("Não foi possível gravar %1.").arg(m_path));
    QList<Entry> entries = read();
    // Any earlier refusal for the same serial and place is replaced, not added to.
    entries.removeIf([&](const Entry &e) { return e.serial == entry.serial && e.place == entry.place; });
    entries << entry;
    return write(entries);
}

void PinRefusals::accepted(const QString &serial, const QString &value)
{
    const QString key = normalizedSerial(serial);
    QList<Entry> entries = read();
    const qsizetype before = entries.size();
    // The place is not compared, so a PIN accepted once clears its refusal for both the file and
    // the keyring. Each line costs one full PBKDF2 run here.
    entries.removeIf([&](const Entry &e) { return e.serial == key && sameHash(hashOf(value, e.salt), e.hash); });
    // The file is rewritten only when a line was dropped. A write that fails is only logged,
    // because the login has already succeeded.
    if (entries.size() != before) {
        if (Status st = write(entries); !st)
            qWarning("kesta: %s", qPrintable(st.error().fullText()));
    }
}

} // namespace kesta::companies
