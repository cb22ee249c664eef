/*
 * Wraps a Firebird attachment through the engine's object interface. Connection opens or creates a
 * database, holds at most one explicit transaction and caches prepared statements by their SQL
 * text. Every statement call goes through Private::run, which uses the explicit transaction or
 * starts and commits one of its own. Inside it, prepare finds or builds a Prepared with the output
 * layout, inputMetadata builds the parameter message, and the statement runs as either a cursor or
 * a single execute. Fetched messages are decoded by readRow into QVariant values or read in place
 * through RowView, both using the offsets and types kept in Prepared. Engine failures become Error
 * values with codes such as db.sql, db.lock and db.params, and openAnother, borrowAnother and
 * keepAnother share a small mutex-guarded list of second attachments.
 */
#include "database/connection.h"

#include "database/firebirdenv.h"

#include "common/settings.h"
#include "common/stopsignal.h"

#include <firebird/Interface.h>
#include <ibase.h>

#include <QFile>
#include <QHash>
#include <QRegularExpression>

#include <csignal>
#include <cstring>
#include <mutex>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

using namespace Firebird;

namespace kesta::db {

namespace {

// Upper bound in bytes for any text parameter; inputMetadata throws TextTooLong past it, and run
// puts this limit in the message it returns.
constexpr qsizetype kMaxTextBytes = maxTextParameterBytes;

// A text parameter that does not fit (1-based position, its size in bytes).
struct TextTooLong
{
    // Counted from 1 as the SQL author counts placeholders, so the first parameter is reported as
    // 1.
    int parameter;
    // A UTF-8 byte count, not characters: ten accented letters count as twenty bytes.
    qsizetype bytes;
};

// The engine's answer to SIGINT/SIGTERM is to shut every connection down and leave the process
// running. A program that took the signals over stops on its own terms: the engine's shutdown is
// refused and the program is told to stop instead.
int refuseSignalShutdown(const int reason, const int, void *)
{
    // Any other shutdown reason, or a program that left the signals to the engine, gets 0 and the
    // engine's shutdown goes ahead.
    if (reason != fb_shutrsn_signal || !stop::signalsTakenOver())
        return 0;
    // SIGTERM is passed whichever of the two signals came, since the callback is told only the
    // reason.
    stop::requestStop(SIGTERM);
    return 1; // refused
}

// The engine's master interface, fetched once in a function-local static, so refuseSignalShutdown
// is registered on the first use of the engine and only then.
IMaster *master()
{
    static IMaster *m = [] {
        IMaster *im = fb_get_master_interface();
        // The status array only gives the registration call somewhere to write; its contents are
        // not checked.
        ISC_STATUS_ARRAY vector = {};
        fb_shutdown_callback(vector, refuseSignalShutdown, fb_shut_confirmation, nullptr);
        return im;
    }();
    return m;
}

// The embedded engine checks no password: whoever reads the file reads every note. A file of this
// user (also one made 0660 by an older version) is kept readable and writable by the user alone.
void ownerOnly(const QString &file)
{
    // encodeName gives the path in the file system's local encoding, which stat and chmod take.
    const QByteArray path = QFile::encodeName(file);
    struct stat st = {};
    // Only a regular file owned by the effective user with some group or other bit set is changed:
    // masking with 0700 keeps the owner bits, so 0660 and 0644 both become 0600. A missing file
    // (stat fails) is left alone for the attach to report.
    if (::stat(path.constData(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0)
        ::chmod(path.constData(), st.st_mode & 0700);
}

// Firebird's status vector as text, one line per message.
QString statusText(IStatus *status)
{
    // The formatted status text is bounded by this 2048-byte buffer.
    char buf[2048];
    master()->getUtilInterface()->formatStatus(buf, sizeof buf, status);
    return QString::fromUtf8(buf).trimmed();
}

// The code after a leading isc_arg_gds tag, or 0 when the vector is empty or starts with another
// tag; open and run compare it with isc_login, isc_lock_conflict and others to pick an error code.
intptr_t firstGdsCode(IStatus *status)
{
    const intptr_t *v = status->getErrors();
    if (v && v[0] == isc_arg_gds)
        return v[1];
    return 0;
}

struct FbError
{
    QString text;
    intptr_t code = 0;
};

FbError toError(const FbException &e)
{
    return FbError{statusText(e.getStatus()), firstGdsCode(e.getStatus())};
}

// The engine text is both message and detail; the detail also gets the statement with its
// whitespace collapsed and cut to 300 characters.
Error dbError(const QString &code, const FbError &e, const QString &sql = {})
{
    QString detail = e.text;
    if (!sql.isEmpty())
        detail += QStringLiteral("\nSQL: ") + sql.simplified().left(300);
    return makeError(code, e.text, detail);
}

// User and password go in only when set. The connection character set is always UTF8, which the
// UTF-8 conversions of parameters and results in this file rely on. On create the block also sets
// a 16384-byte page, dialect 3, a UTF8 default character set and forced writes as the params ask.
QByteArray dpbFor(ThrowStatusWrapper &status, const ConnectionParams &p, bool create)
{
    IXpbBuilder *dpb = master()->getUtilInterface()->getXpbBuilder(&status, IXpbBuilder::DPB, nullptr, 0);
    if (!p.user.isEmpty())
        dpb->insertString(&status, isc_dpb_user_name, p.user.toUtf8().constData());
    if (!p.password.isEmpty())
        dpb->insertString(&status, isc_dpb_password, p.password.toUtf8().constData());
    dpb->insertString(&status, isc_dpb_lc_ctype, "UTF8");
    if (create) {
        dpb->insertInt(&status, isc_dpb_page_size, 16384);
        dpb->insertInt(&status, isc_dpb_sql_dialect, 3);
        dpb->insertString(&status, isc_dpb_set_db_charset, "UTF8");
        dpb->insertInt(&status, isc_dpb_force_write, p.forcedWrites ? 1 : 0);
    }
    // The bytes are copied out before dispose, because the buffer belongs to the builder that
    // dispose frees.
    QByteArray out(reinterpret_cast<const char *>(dpb->getBuffer(&status)), int(dpb->getBufferLength(&status)));
    dpb->dispose();
    return out;
}

// Read committed with record versions, so a read sees the last committed version of a row instead
// of waiting on an uncommitted change; only lock resolution (wait or no wait) varies with the
// argument.
QByteArray tpb(bool wait)
{
    const unsigned char t[] = {isc_tpb_version3, isc_tpb_write, isc_tpb_read_committed, isc_tpb_rec_version,
                               static_cast<unsigned char>(wait ? isc_tpb_wait : isc_tpb_nowait)};
    return QByteArray(reinterpret_cast<const char *>(t), sizeof t);
}

// For row locks: a row another transaction holds is an error at once, not a wait.
QByteArray tpbNoWait()
{
    // The same block as tpb(false); lockRows uses it whatever setLockWait chose.
    static const unsigned char t[] = {isc_tpb_version3, isc_tpb_write, isc_tpb_read_committed, isc_tpb_rec_version, isc_tpb_nowait};
    return QByteArray(reinterpret_cast<const char *>(t), sizeof t);
}

// These codes make run report db.lock; every other engine error is db.sql.
bool isLockConflict(intptr_t code)
{
    return code == isc_lock_conflict || code == isc_deadlock || code == isc_update_conflict;
}

// The low bit of an SQL type only marks a nullable column, so it is masked off. A negative scale
// marks an exact number: an INTEGER at scale -2 is Numeric, and a BLOB of sub-type 1 is a text
// BLOB.
FieldType typeOf(unsigned sqlType, int scale, int subType)
{
    switch (sqlType & ~1u) {
    case SQL_SHORT:
        return scale < 0 ? FieldType::Numeric : FieldType::SmallInt;
    case SQL_LONG:
        return scale < 0 ? FieldType::Numeric : FieldType::Integer;
    case SQL_INT64:
        return scale < 0 ? FieldType::Numeric : FieldType::BigInt;
    case SQL_FLOAT:
    case SQL_DOUBLE:
    case SQL_D_FLOAT:
        return FieldType::Double;
    case SQL_TEXT:
        return FieldType::FixedText;
    case SQL_VARYING:
        return FieldType::Text;
    case SQL_TYPE_DATE:
        return FieldType::Date;
    case SQL_TYPE_TIME:
        return FieldType::Time;
    case SQL_TIMESTAMP:
        return FieldType::Timestamp;
    case SQL_BLOB:
        return subType == 1 ? FieldType::TextBlob : FieldType::Blob;
    case SQL_BOOLEAN:
        return FieldType::Boolean;
    default:
        return FieldType::Unknown;
    }
}

// ISC_DATE counts days from 1858-11-17 (Julian day 2400001); ISC_TIME counts 1/10000 s from midnight.
constexpr qint64 kIscDateEpochJulianDay = 2400001;

// ISC_DATE 0 is Julian day 2400001; ISC_DATE 51544 gives 2451545, which QDate reads as 2000-01-01.
qint64 julianDayOf(ISC_DATE d)
{
    return qint64(d) + kIscDateEpochJulianDay;
}

// Ten-thousandths to milliseconds drops the last digit: 36000000 (one hour) gives 3600000 ms.
int msecsOf(ISC_TIME t)
{
    return int(t / 10);
}

QDate decodeDate(ISC_DATE d)
{
    return QDate::fromJulianDay(julianDayOf(d));
}

QTime decodeTime(ISC_TIME t)
{
    return QTime::fromMSecsSinceStartOfDay(msecsOf(t));
}

} // namespace

namespace detail {

// A prepared statement with its output layout, kept for the life of the connection.
struct Prepared
{
    // Owned by the cache entry and freed by clearCache; null in the layout copy CopiedRows keeps.
    IStatement *stmt = nullptr;
    // Output layout handed to openCursor and execute; released before the statement is freed.
    IMessageMetadata *outMeta = nullptr;
    QVector<Column> columns;
    // One entry per output column, all indexed alike: type without the nullable bit, byte offsets
    // of value and null flag in the message, declared byte length and character set id.
    QVector<unsigned> outType, outOffset, outNullOffset, outLength, outCharset;
    // The engine's scale, negative for exact numbers (-2 for two decimals); Column.scale holds it
    // negated.
    QVector<int> outScale;
    // Size of one whole output message; stream sizes its fetch buffer with it and RowView::message
    // spans that many bytes.
    unsigned outLength_total = 0;
    // Parameter count the statement expects; inputMetadata refuses a value list of any other size.
    unsigned inCount = 0;
    // Statement type from the engine; stream opens a cursor only for isc_info_sql_stmt_select.
    unsigned stmtType = 0;

    // Reading one value of a fetched message (shared by readRow and RowView).
    bool isNull(const unsigned char *buf, int i) const { return *reinterpret_cast<const short *>(buf + outNullOffset[i]) != 0; }
    // Values sit at offsets with no promised alignment for T, so raw copies the bytes with memcpy
    // rather than casting the pointer.
    const unsigned char *at(const unsigned char *buf, int i) const { return buf + outOffset[i]; }
    template<typename T>
    T raw(const unsigned char *buf, int i) const
    {
        T x;
        std::memcpy(&x, at(buf, i), sizeof x);
        return x;
    }
    // NUMERIC columns stored as integers count too, so RowView::scale and real treat them as
    // decimals.
    bool isInteger(int i) const { return outType[i] == SQL_SHORT || outType[i] == SQL_LONG || outType[i] == SQL_INT64; }
    // SMALLINT, INTEGER, BIGINT (NUMERIC units too); 0 for other kinds.
    qint64 integer(const unsigned char *buf, int i) const
    {
        // Widened to qint64 from the stored width; for a NUMERIC these are units, so 12.34 at
        // scale -2 reads as 1234.
        switch (outType[i]) {
        case SQL_SHORT:
            return raw<short>(buf, i);
        case SQL_LONG:
            return raw<ISC_LONG>(buf, i);
        case SQL_INT64:
            return raw<qint64>(buf, i);
        default:
            return 0;
        }
    }
    // CHAR without its trailing blanks, VARCHAR as stored; empty for other kinds.
    QByteArrayView text(const unsigned char *buf, int i) const
    {
        const unsigned char *a = at(buf, i);
        if (outType[i] == SQL_TEXT) {
            // CHAR is padded with blanks to its full byte length; trimming leaves "AB" as two
            // bytes and a value of only blanks as empty.
            qsizetype len = qsizetype(outLength[i]);
            const char *s = reinterpret_cast<const char *>(a);
            while (len > 0 && s[len - 1] == ' ')
                --len;
            return QByteArrayView(s, len);
        }
        if (outType[i] == SQL_VARYING) {
            // VARCHAR starts with a 16-bit byte count followed by the bytes; the count is copied
            // out because it may be unaligned.
            unsigned short len;
            std::memcpy(&len, a, sizeof len);
            return QByteArrayView(reinterpret_cast<const char *>(a + sizeof len), len);
        }
        return {};
    }
    // Character set 1 is the one inputMetadata gives byte arrays; readRow returns such text as
    // QByteArray instead of decoding it.
    bool isBinaryText(int i) const { return outCharset[i] == 1; }
};

} // namespace detail

using detail::Prepared;

// Per-connection state behind Connection; its destructor ends everything the attachment holds.
struct Connection::Private
{
    // Null after a successful dropDatabase, so the destructor skips the detach.
    IAttachment *att = nullptr;
    ITransaction *tra = nullptr; // explicit transaction, when begun
    bool wait = true;   // lock resolution of the transactions started from now on
    QString database;
    ConnectionParams params; // for a second attachment (openAnother); the password stays in memory only
    // Keyed by the exact SQL text, so texts that differ only in spacing are prepared separately;
    // each Prepared is owned here until clearCache.
    QHash<QString, Prepared *> cache;
    // Guards only spares; the other members are used without locking.
    mutable std::mutex spareMutex;
    std::vector<std::unique_ptr<Connection>> spares; // second attachments kept (keepAnother)

    // Order: spares close, cached statements are freed, an open transaction rolls back, then
    // detach. If rollback or detach throws, the attachment is released instead.
    ~Private()
    {
        closeSpares();
        ThrowStatusWrapper status(master()->getStatus());
        clearCache(status);
        try {
            if (tra)
                tra->rollback(&status);
            if (att)
                att->detach(&status);
        } catch (const FbException &) {
            if (att)
                att->release();
        }
        status.dispose();
    }

    void closeSpares()
    {
        // The spares are moved out under the lock and destroyed after it is released, so each
        // spare's detach runs without holding spareMutex.
        std::vector<std::unique_ptr<Connection>> closing;
        {
            std::lock_guard<std::mutex> lock(spareMutex);
            closing.swap(spares);
        }
    }
    // Frees every cached statement; one the engine fails to free is dropped all the same.
    void clearCache(ThrowStatusWrapper &status);
    Prepared *prepare(ThrowStatusWrapper &status, ITransaction *t, const QString &sql);
    IMessageMetadata *inputMetadata(ThrowStatusWrapper &status, const Prepared &p, const QVariantList &params, QByteArray &buf);
    Values readRow(ThrowStatusWrapper &status, ITransaction *t, const Prepared &p, const unsigned char *buf);
    using MessageSink = std::function<bool(ThrowStatusWrapper &, ITransaction *, const Prepared &, const unsigned char *)>;
    Status stream(const QString &sql, const QVariantList &params, const MessageSink &onMessage, QVector<Column> *columns);
    // Runs `work` in the explicit transaction, or in one of its own committed when the work is done;
    // turns the engine's errors into an Error naming the statement.
    Status run(const QString &sql, const std::function<void(ThrowStatusWrapper &, ITransaction *)> &work);
};

void Connection::Private::clearCache(ThrowStatusWrapper &status)
{
    // The try wraps each entry alone, so a failure on one does not stop the loop, and the map is
    // emptied at the end.
    for (Prepared *p : std::as_const(cache)) {
        try {
            if (p->outMeta)
                p->outMeta->release();
            p->stmt->free(&status);
        } catch (const FbException &) {
        }
        delete p;
    }
    cache.clear();
}

Prepared *Connection::Private::prepare(ThrowStatusWrapper &status, ITransaction *t, const QString &sql)
{
    // Only an exact text match hits; the cached Prepared and its statement are reused as they are.
    if (Prepared *p = cache.value(sql))
        return p;
    auto *p = new Prepared;
    try {
        // The metadata is asked for together with the prepare, and the layout below is read from
        // it.
        p->stmt = att->prepare(&status, t, 0, sql.toUtf8().constData(), SQL_DIALECT_V6, IStatement::PREPARE_PREFETCH_METADATA);
        p->stmtType = p->stmt->getType(&status);
        // Only the input count is kept; inputMetadata builds its own input layout from the values
        // on each call.
        IMessageMetadata *in = p->stmt->getInputMetadata(&status);
        p->inCount = in->getCount(&status);
        in->release();
        p->outMeta = p->stmt->getOutputMetadata(&status);
        const unsigned n = p->outMeta->getCount(&status);
        // The full message length, padding and null flags included, as fetch fills it.
        p->outLength_total = p->outMeta->getMessageLength(&status);
        for (unsigned i = 0; i < n; ++i) {
            Column c;
            const unsigned type = p->outMeta->getType(&status, i);
            const int scale = p->outMeta->getScale(&status, i);
            const int sub = p->outMeta->getSubType(&status, i);
            c.name = QString::fromUtf8(p->outMeta->getAlias(&status, i));
            c.field = QString::fromUtf8(p->outMeta->getField(&status, i));
            c.relation = QString::fromUtf8(p->outMeta->getRelation(&status, i));
            c.type = typeOf(type, scale, sub);
            // Column.scale counts decimals: engine scale -2 gives 2.
            c.scale = -scale;
            c.nullable = p->outMeta->isNullable(&status, i);
            const unsigned len = p->outMeta->getLength(&status, i);
            const unsigned cs = p->outMeta->getCharSet(&status, i);
            // In character set 4, the one inputMetadata uses for UTF-8 text, the engine gives four
            // bytes per character, so a VARCHAR(10) reports 40 and length becomes 10; other
            // columns keep the byte length.
            c.length = (c.type == FieldType::Text || c.type == FieldType::FixedText) ? int(cs == 4 ? len / 4 : len) : int(len);
            p->columns << c;
            // Kept without the nullable bit so the switches compare with the plain SQL_ types.
            p->outType << (type & ~1u);
            p->outOffset << p->outMeta->getOffset(&status, i);
            p->outNullOffset << p->outMeta->getNullOffset(&status, i);
            p->outLength << len;
            p->outCharset << cs;
            p->outScale << scale;
        }
    } catch (...) {
        // On any failure the partly built Prepared is undone and the exception goes on to run,
        // which turns it into an Error.
        if (p->outMeta)
            p->outMeta->release();
        if (p->stmt)
            p->stmt->release();
        delete p;
        throw;
    }
    // With more than 200 statements cached all are freed before the new one goes in, so the cache
    // never holds more than 201.
    if (cache.size() > 200) {
        // A long-running program that builds many distinct texts: start over rather than grow.
        clearCache(status);
    }
    cache.insert(sql, p);
    return p;
}

// Builds the input message from the values as given; the engine converts each to the parameter's type.
IMessageMetadata *Connection::Private::inputMetadata(ThrowStatusWrapper &status, const Prepared &p, const QVariantList &params, QByteArray &buf)
{
    // The count must match exactly; std::invalid_argument becomes db.params in run.
    if (unsigned(params.size()) != p.inCount)
        throw std::invalid_argument("parameter count");
    // No parameters means no message; callers then pass null for both metadata and buffer.
    if (p.inCount == 0)
        return nullptr;
    // A first pass turns each text-bound value into bytes once and checks its size before any
    // metadata exists. Null, invalid and Decimal values get none, QByteArray is taken as it is,
    // and QString and every type not listed as number, date, time or bool go through toString to
    // UTF-8.
    QVector<QByteArray> texts(params.size());
    // A text travels with a 16-bit length, and no text column holds more than kMaxTextBytes: a
    // longer value is refused whole rather than cut.
    for (int i = 0; i < params.size(); ++i) {
        const QVariant &v = params.at(i);
        const int typeId = v.metaType().id();
        if (v.isNull() || !v.isValid() || typeId == qMetaTypeId<Decimal>())
            continue;
        if (typeId == QMetaType::QByteArray)
            texts[i] = v.toByteArray();
        else if (typeId == QMetaType::QString || !(typeId == QMetaType::Int || typeId == QMetaType::LongLong || typeId == QMetaType::UInt
                                                   || typeId == QMetaType::Short || typeId == QMetaType::Long || typeId == QMetaType::Double
                                                   || typeId == QMetaType::Float || typeId == QMetaType::QDate || typeId == QMetaType::QTime
                                                   || typeId == QMetaType::QDateTime || typeId == QMetaType::Bool))
            texts[i] = v.toString().toUtf8();
        // A value of exactly kMaxTextBytes bytes passes; one byte more is refused.
        if (texts[i].size() > kMaxTextBytes)
            throw TextTooLong{i + 1, texts[i].size()};
    }
    // Each input is declared with a type chosen from the QVariant, +1 marking it nullable, and the
    // engine converts it to the parameter's real type.
    IMetadataBuilder *b = master()->getMetadataBuilder(&status, p.inCount);
    for (int i = 0; i < params.size(); ++i) {
        const QVariant &v = params.at(i);
        const unsigned idx = unsigned(i);
        const int typeId = v.metaType().id();
        if (v.isNull() || !v.isValid()) {
            // A NULL is declared as a one-byte nullable VARCHAR; only its null flag is used.
            b->setType(&status, idx, SQL_VARYING + 1);
            b->setLength(&status, idx, 1);
            b->setCharSet(&status, idx, 4);
        } else if (typeId == qMetaTypeId<Decimal>()) {
            const Decimal d = v.value<Decimal>();
            // A Decimal goes as its integer units at its own scale: units 1234 with scale 2 send
            // 12.34 exactly.
            b->setType(&status, idx, SQL_INT64 + 1);
            b->setScale(&status, idx, -d.scale);
        } else if (typeId == QMetaType::QString) {
            b->setType(&status, idx, SQL_VARYING + 1);
            // The declared length is the byte size, at least 1 so an empty string still gets a
            // valid field; the real length travels in the VARYING prefix.
            b->setLength(&status, idx, unsigned(qMax<qsizetype>(1, texts[i].size())));
            b->setCharSet(&status, idx, 4);
        } else if (typeId == QMetaType::QByteArray) {
            b->setType(&status, idx, SQL_VARYING + 1);
            b->setLength(&status, idx, unsigned(qMax<qsizetype>(1, texts[i].size())));
            // Character set 1, the one readRow maps back to QByteArray, rather than 4 as for
            // strings.
            b->setCharSet(&status, idx, 1);
        } else if (typeId == QMetaType::Int || typeId == QMetaType::LongLong || typeId == QMetaType::UInt || typeId == QMetaType::Short
                   || typeId == QMetaType::Long) {
            // Every integer type goes as BIGINT at scale 0, filled through toLongLong.
            b->setType(&status, idx, SQL_INT64 + 1);
            b->setScale(&status, idx, 0);
        } else if (typeId == QMetaType::Double || typeId == QMetaType::Float) {
            b->setType(&status, idx, SQL_DOUBLE + 1);
        } else if (typeId == QMetaType::QDate) {
            b->setType(&status, idx, SQL_TYPE_DATE + 1);
        } else if (typeId == QMetaType::QTime) {
            b->setType(&status, idx, SQL_TYPE_TIME + 1);
        } else if (typeId == QMetaType::QDateTime) {
            b->setType(&status, idx, SQL_TIMESTAMP + 1);
        } else if (typeId == QMetaType::Bool) {
            b->setType(&status, idx, SQL_BOOLEAN + 1);
        } else {
            // Every other type goes as UTF-8 text, matching the bytes the first pass prepared.
            b->setType(&status, idx, SQL_VARYING + 1);
            b->setLength(&status, idx, unsigned(qMax<qsizetype>(1, texts[i].size())));
            b->setCharSet(&status, idx, 4);
        }
    }
    IMessageMetadata *meta = b->getMetadata(&status);
    b->release();
    // A zero-filled message sized from the built layout; each offset comes from meta, because
    // alignment decides where a value lands.
    buf = QByteArray(int(meta->getMessageLength(&status)), '\0');
    unsigned char *base = reinterpret_cast<unsigned char *>(buf.data());
    IUtil *util = master()->getUtilInterface();
    for (int i = 0; i < params.size(); ++i) {
        const QVariant &v = params.at(i);
        const unsigned idx = unsigned(i);
        unsigned char *at = base + meta->getOffset(&status, idx);
        auto *nullFlag = reinterpret_cast<short *>(base + meta->getNullOffset(&status, idx));
        if (v.isNull() || !v.isValid()) {
            *nullFlag = -1;
            continue;
        }
        *nullFlag = 0;
        // The switch follows the declared type, not the QVariant, so each branch matches a type
        // set by the builder loop.
        const unsigned type = meta->getType(&status, idx) & ~1u;
        switch (type) {
        case SQL_VARYING: {
            const QByteArray &t = texts[i];
            // The prefix is the byte count, then the bytes follow; an empty text writes a zero
            // count into its one-byte field.
            const auto len = static_cast<unsigned short>(t.size());
            std::memcpy(at, &len, sizeof len);
            std::memcpy(at + sizeof len, t.constData(), size_t(t.size()));
            break;
        }
        case SQL_INT64: {
            // A Decimal sends its units, since its scale is in the metadata; any other value goes
            // through toLongLong.
            const qint64 n = v.metaType().id() == qMetaTypeId<Decimal>() ? v.value<Decimal>().units : v.toLongLong();
            std::memcpy(at, &n, sizeof n);
            break;
        }
        case SQL_DOUBLE: {
            const double x = v.toDouble();
            std::memcpy(at, &x, sizeof x);
            break;
        }
        case SQL_TYPE_DATE: {
            const QDate d = v.toDate();
            const ISC_DATE x = util->encodeDate(unsigned(d.year()), unsigned(d.month()), unsigned(d.day()));
            std::memcpy(at, &x, sizeof x);
            break;
        }
        case SQL_TYPE_TIME: {
            const QTime t = v.toTime();
            // ISC_TIME counts ten-thousandths of a second, so milliseconds are multiplied by 10:
            // 250 ms becomes 2500.
            const ISC_TIME x = util->encodeTime(unsigned(t.hour()), unsigned(t.minute()), unsigned(t.second()), unsigned(t.msec() * 10));
            std::memcpy(at, &x, sizeof x);
            break;
        }
        case SQL_TIMESTAMP: {
            const QDateTime dt = v.toDateTime();
            const QDate d = dt.date();
            const QTime t = dt.time();
            ISC_TIMESTAMP x;
            x.timestamp_date = util->encodeDate(unsigned(d.year()), unsigned(d.month()), unsigned(d.day()));
            x.timestamp_time = util->encodeTime(unsigned(t.hour()), unsigned(t.minute()), unsigned(t.second()), unsigned(t.msec() * 10));
            std::memcpy(at, &x, sizeof x);
            break;
        }
        case SQL_BOOLEAN: {
            // One byte, 1 for true and 0 for false.
            const unsigned char x = v.toBool() ? 1 : 0;
            *at = x;
            break;
        }
        default:
            break;
        }
    }
    return meta;
}

// Decodes one fetched message into one QVariant per column; a NULL column stays an invalid
// QVariant. BLOBs are read through transaction t, so it must still be open when this runs.
Values Connection::Private::readRow(ThrowStatusWrapper &status, ITransaction *t, const Prepared &p, const unsigned char *buf)
{
    const int n = int(p.columns.size());
    Values row(n);
    for (int i = 0; i < n; ++i) {
        if (p.isNull(buf, i))
            continue;
        const int scale = p.outScale[i];
        switch (p.outType[i]) {
        case SQL_SHORT:
        case SQL_LONG:
        case SQL_INT64: {
            const qint64 x = p.integer(buf, i);
            // A negative scale gives a Decimal, so 1234 at scale -2 becomes Decimal{1234, 2};
            // BIGINT gives qlonglong, SMALLINT and INTEGER give int.
            if (scale < 0)
                row[i] = QVariant::fromValue(Decimal{x, -scale});
            else if (p.outType[i] == SQL_INT64)
                row[i] = QVariant(qlonglong(x));
            else
                row[i] = QVariant(int(x));
            break;
        }
        case SQL_FLOAT:
            row[i] = double(p.raw<float>(buf, i));
            break;
        case SQL_DOUBLE:
        case SQL_D_FLOAT:
            row[i] = p.raw<double>(buf, i);
            break;
        case SQL_TEXT:
        case SQL_VARYING: {
            const QByteArrayView s = p.text(buf, i);
            // Character set 1 text stays bytes; all other text is decoded as UTF-8.
            row[i] = p.isBinaryText(i) ? QVariant(s.toByteArray()) : QVariant(QString::fromUtf8(s));
            break;
        }
        case SQL_TYPE_DATE:
            row[i] = decodeDate(p.raw<ISC_DATE>(buf, i));
            break;
        case SQL_TYPE_TIME:
            row[i] = decodeTime(p.raw<ISC_TIME>(buf, i));
            break;
        case SQL_TIMESTAMP: {
            const ISC_TIMESTAMP x = p.raw<ISC_TIMESTAMP>(buf, i);
            row[i] = QDateTime(decodeDate(x.timestamp_date), decodeTime(x.timestamp_time));
            break;
        }
        case SQL_BOOLEAN:
            row[i] = bool(*p.at(buf, i));
            break;
        case SQL_BLOB: {
            // The message holds only the blob id. The content is read by opening the blob in t and
            // appending segments of up to 16 KiB while the engine reports a whole or partial
            // segment; any other answer ends the loop.
            ISC_QUAD id = p.raw<ISC_QUAD>(buf, i);
            IBlob *blob = att->openBlob(&status, t, &id, 0, nullptr);
            QByteArray data;
            char chunk[16384];
            for (;;) {
                unsigned got = 0;
                const int rc = blob->getSegment(&status, sizeof chunk, chunk, &got);
                if (rc == IStatus::RESULT_OK || rc == IStatus::RESULT_SEGMENT)
                    data.append(chunk, int(got));
                else
                    break;
            }
            blob->close(&status);
            // Sub-type 1 BLOBs become QString; all others stay QByteArray.
            row[i] = p.columns[i].type == FieldType::TextBlob ? QVariant(QString::fromUtf8(data)) : QVariant(data);
            break;
        }
        default:
            break;
        }
    }
    return row;
}

// RowView: the same decoding as readRow, one typed value at a time.

QByteArrayView RowView::message() const
{
    // The whole raw output message; it points into the fetch buffer, so it changes with the next
    // fetch.
    return QByteArrayView(m_buf, qsizetype(m_p->outLength_total));
}

// Copies only the column layout of the sample's Prepared, so rows can still be decoded after
// clearCache has freed the statement.
CopiedRows::CopiedRows(const RowView &sample)
{
    // The layout alone: no statement or metadata of the connection's.
    auto layout = std::make_shared<Prepared>(*sample.m_p);
    // Without this the copy would hold the statement and metadata pointers that clearCache frees.
    layout->stmt = nullptr;
    layout->outMeta = nullptr;
    m_length = qsizetype(layout->outLength_total);
    m_layout = std::move(layout);
}

int RowView::count() const
{
    return int(m_p->columns.size());
}

const Column &RowView::column(int i) const
{
    return m_p->columns[i];
}

const QVector<Column> &RowView::columns() const
{
    return m_p->columns;
}

bool RowView::isNull(int i) const
{
    return m_p->isNull(m_buf, i);
}

// NULL reads as 0, as does any column that is not an integer type.
qint64 RowView::int64(int i) const
{
    return isNull(i) ? 0 : m_p->integer(m_buf, i);
}

// The same units as int64: a NUMERIC(9,2) holding 12.34 gives 1234.
qint64 RowView::decimalUnits(int i) const
{
    return int64(i);
}

int RowView::scale(int i) const
{
    // Decimals of an integer column, 2 for engine scale -2; 0 for any other type.
    return m_p->isInteger(i) ? -m_p->outScale[i] : 0;
}

Decimal RowView::decimal(int i) const
{
    return Decimal{decimalUnits(i), scale(i)};
}

double RowView::real(int i) const
{
    if (isNull(i))
        return 0;
    switch (m_p->outType[i]) {
    case SQL_FLOAT:
        return double(m_p->raw<float>(m_buf, i));
    case SQL_DOUBLE:
    case SQL_D_FLOAT:
        return m_p->raw<double>(m_buf, i);
    default:
        // Integer columns go through Decimal, so 1234 at scale 2 reads as 12.34; text, dates and
        // other types give 0.
        return m_p->isInteger(i) ? decimal(i).toDouble() : 0;
    }
}

bool RowView::boolean(int i) const
{
    // False for NULL and for any column that is not BOOLEAN.
    return !isNull(i) && m_p->outType[i] == SQL_BOOLEAN && *m_p->at(m_buf, i) != 0;
}

QByteArrayView RowView::utf8(int i) const
{
    // A view into the fetch buffer; the bytes must be copied before the next row overwrites them.
    return isNull(i) ? QByteArrayView() : m_p->text(m_buf, i);
}

// Always decoded as UTF-8, also for character set 1 columns, which readRow returns as bytes.
QString RowView::text(int i) const
{
    return isNull(i) ? QString() : QString::fromUtf8(m_p->text(m_buf, i));
}

// 0 stands for NULL or a column that is neither DATE nor TIMESTAMP; for a TIMESTAMP the date part
// is used.
qint64 RowView::julianDay(int i) const
{
    if (isNull(i))
        return 0;
    if (m_p->outType[i] == SQL_TYPE_DATE)
        return julianDayOf(m_p->raw<ISC_DATE>(m_buf, i));
    if (m_p->outType[i] == SQL_TIMESTAMP)
        return julianDayOf(m_p->raw<ISC_TIMESTAMP>(m_buf, i).timestamp_date);
    return 0;
}

// 0 for NULL and for other types, so midnight and NULL read alike here; time() tells them apart by
// checking null and type.
int RowView::msecsOfDay(int i) const
{
    if (isNull(i))
        return 0;
    if (m_p->outType[i] == SQL_TYPE_TIME)
        return msecsOf(m_p->raw<ISC_TIME>(m_buf, i));
    if (m_p->outType[i] == SQL_TIMESTAMP)
        return msecsOf(m_p->raw<ISC_TIMESTAMP>(m_buf, i).timestamp_time);
    return 0;
}

QDate RowView::date(int i) const
{
    const qint64 jd = julianDay(i);
    // A Julian day of 0 means no date, so NULL and non-date columns give an invalid QDate.
    return jd == 0 ? QDate() : QDate::fromJulianDay(jd);
}

QTime RowView::time(int i) const
{
    if (isNull(i) || (m_p->outType[i] != SQL_TYPE_TIME && m_p->outType[i] != SQL_TIMESTAMP))
        return {};
    return QTime::fromMSecsSinceStartOfDay(msecsOfDay(i));
}

QDateTime RowView::timestamp(int i) const
{
    if (isNull(i) || m_p->outType[i] != SQL_TIMESTAMP)
        return {};
    // Built from the date and time parts of the TIMESTAMP, as a local-time QDateTime by Qt's
    // default, the same as readRow gives.
    return QDateTime(date(i), time(i));
}

Connection::Connection()
    : d(std::make_unique<Private>())
{
}

Connection::~Connection() = default;

// Matches two or more characters free of slash, colon and backslash, an optional /port, then a
// colon: "server:/db.fdb" and "server/3050:/db.fdb" match, "C:\db.fdb" and "/var/db.fdb" do not.
bool isRemote(const QString &database)
{
    // host:/path, host/port:/path, host:C:\path — but not a bare Windows drive letter "C:\path".
    static const QRegularExpression remote(QStringLiteral("^[^/:\\\\]{2,}(/\\d+)?:"));
    return remote.match(database).hasMatch();
}

ConnectionParams paramsFromSettings()
{
    const Settings &s = Settings::instance();
    // Forced writes stay on unless the database/forced_writes setting reads "0".
    return ConnectionParams{s.databaseSetting(), s.databaseUser(), s.databasePassword(), s.value(QStringLiteral("database/forced_writes")) != QLatin1String("0")};
}

// A local path first gets the embedded engine ready and its file limited to the owner; a remote
// name goes straight to the server. The params are kept so openAnother attaches the same way.
Result<std::unique_ptr<Connection>> Connection::open(const ConnectionParams &params)
{
    if (!isRemote(params.database)) {
        const Status env = prepareEmbeddedEngine();
        if (!env)
            return env.error();
    }
    if (!isRemote(params.database))
        ownerOnly(params.database);
    std::unique_ptr<Connection> c(new Connection);
    ThrowStatusWrapper status(master()->getStatus());
    IProvider *prov = master()->getDispatcher();
    try {
        const QByteArray dpb = dpbFor(status, params, false);
        c->d->att = prov->attachDatabase(&status, params.database.toUtf8().constData(), unsigned(dpb.size()),
                                         reinterpret_cast<const unsigned char *>(dpb.constData()));
        c->d->database = params.database;
        c->d->params = params;
    } catch (const FbException &e) {
        const FbError err = toError(e);
        prov->release();
        status.dispose();
        QString code = QStringLiteral("db.open");
        // The first GDS code picks a separate error code for a refused login, a file not in a
        // usable database format or an I/O failure; any other failure is db.open.
        if (err.code == isc_login)
            code = QStringLiteral("db.login");
        else if (err.code == isc_bad_db_format)
            code = QStringLiteral("db.format");
        else if (err.code == isc_io_error)
            code = QStringLiteral("db.io");
        return makeError(code, QStringLiteral("Não foi possível abrir o banco de dados %1: %2").arg(params.database, err.text), err.text);
    }
    // The dispatcher is released on both paths, after the attach or after its failure.
    prov->release();
    status.dispose();
    return c;
}

Result<std::unique_ptr<Connection>> Connection::openAnother() const
{
    return open(d->params);
}

// Takes spares from the back of the list one at a time and pings each outside the lock, returning
// the first that answers. A dead one is destroyed when the loop goes on, and with none left a new
// attachment is opened.
Result<std::unique_ptr<Connection>> Connection::borrowAnother() const
{
    for (;;) {
        std::unique_ptr<Connection> kept;
        {
            std::lock_guard<std::mutex> lock(d->spareMutex);
            if (d->spares.empty())
                break;
            kept = std::move(d->spares.back());
            d->spares.pop_back();
        }
        // A server restarted or a network gone since: that attachment is dropped, the next tried.
        ThrowStatusWrapper status(master()->getStatus());
        bool alive = true;
        try {
            kept->d->att->ping(&status);
        } catch (const FbException &) {
            alive = false;
        }
        status.dispose();
        if (alive)
            return kept;
    }
    return openAnother();
}

void Connection::keepAnother(std::unique_ptr<Connection> other) const
{
    // A null pointer or a connection with an open transaction is not kept, so a borrowed spare
    // never starts inside a transaction.
    if (!other || other->d->tra)
        return;
    std::lock_guard<std::mutex> lock(d->spareMutex);
    // At most two spares are kept; a further one is destroyed when this call returns, ending its
    // attachment.
    if (d->spares.size() < 2)
        d->spares.push_back(std::move(other));
}

// Creates the file with the creation items of dpbFor and detaches at once, so open must follow
// before use; ownerOnly runs only after the file exists.
Status Connection::create(const ConnectionParams &params)
{
    if (!isRemote(params.database)) {
        const Status env = prepareEmbeddedEngine();
        if (!env)
            return env;
    }
    ThrowStatusWrapper status(master()->getStatus());
    IProvider *prov = master()->getDispatcher();
    Status result;
    try {
        const QByteArray dpb = dpbFor(status, params, true);
        IAttachment *att = prov->createDatabase(&status, params.database.toUtf8().constData(), unsigned(dpb.size()),
                                                reinterpret_cast<const unsigned char *>(dpb.constData()));
        att->detach(&status);
        if (!isRemote(params.database))
            ownerOnly(params.database);
    } catch (const FbException &e) {
        const FbError err = toError(e);
        result = makeError(QStringLiteral("db.create"), QStringLiteral("Não foi possível criar o banco de dados %1: %2").arg(params.database, err.text),
                           err.text);
    }
    prov->release();
    status.dispose();
    return result;
}

QString Connection::database() const
{
    return d->database;
}

// Frees every cached statement, so the next use of each SQL text prepares it again; engine errors
// are ignored.
void Connection::forgetStatements()
{
    ThrowStatusWrapper status(master()->getStatus());
    try {
        d->clearCache(status);
    } catch (const FbException &) {
    }
    status.dispose();
}

// Order: spares closed, statements freed, an open transaction rolled back, then the drop through
// this attachment. On success att becomes null and this Connection can run nothing more; on
// failure it stays attached.
Status Connection::dropDatabase()
{
    ThrowStatusWrapper status(master()->getStatus());
    Status r;
    d->closeSpares();
    try {
        d->clearCache(status);
        if (d->tra) {
            d->tra->rollback(&status);
            d->tra = nullptr;
        }
        d->att->dropDatabase(&status);
        // Nulled so the destructor does not detach it again.
        d->att = nullptr;
    } catch (const FbException &e) {
        r = dbError(QStringLiteral("db.drop"), toError(e));
    }
    status.dispose();
    return r;
}

// The transaction holding the locked rows; it lives exactly as long as the RowLock.
struct RowLock::Private
{
    ITransaction *tra = nullptr;
};

RowLock::RowLock() : d(std::make_unique<Private>()) {}

// The rollback ends the transaction and frees its locks; nothing done in it is committed.
RowLock::~RowLock()
{
    if (!d->tra)
        return;
    ThrowStatusWrapper status(master()->getStatus());
    try {
        d->tra->rollback(&status);
    } catch (const FbException &) {
        d->tra->release();
    }
    status.dispose();
}

// Starts a no-wait transaction owned by the returned RowLock, runs the statement in it and
// discards the rows; the locks it takes last until the RowLock is destroyed. Refused while an
// explicit transaction is open, because the run borrows d->tra.
Result<std::unique_ptr<RowLock>> Connection::lockRows(const QString &sql, const QVariantList &params)
{
    if (d->tra)
        return makeError(QStringLiteral("db.tx"), QStringLiteral("Uma transação já está aberta."));
    std::unique_ptr<RowLock> lock(new RowLock);
    {
        ThrowStatusWrapper status(master()->getStatus());
        Status started;
        try {
            const QByteArray t = tpbNoWait();
            lock->d->tra = d->att->startTransaction(&status, unsigned(t.size()), reinterpret_cast<const unsigned char *>(t.constData()));
        } catch (const FbException &e) {
            started = dbError(QStringLiteral("db.tx"), toError(e));
        }
        status.dispose();
        if (!started)
            return started.error();
    }
    // The statement runs in the lock's own transaction, which stays open when the call returns.
    d->tra = lock->d->tra;
    // The sink always answers true, so every row is fetched to the end.
    const Status s = d->stream(sql, params, [](ThrowStatusWrapper &, ITransaction *, const Prepared &, const unsigned char *) { return true; }, nullptr);
    d->tra = nullptr;
    // On failure lock leaves scope here and its destructor rolls the transaction back.
    if (!s)
        return s.error();
    return lock;
}

bool Connection::inTransaction() const
{
    return d->tra != nullptr;
}

// Affects transactions started later by begin and run; one already open keeps its setting.
void Connection::setLockWait(LockWait lockWait)
{
    d->wait = lockWait == LockWait::Wait;
}

// Opens the explicit transaction that every following call runs in until commit or rollback.
Status Connection::begin()
{
    if (d->tra)
        return makeError(QStringLiteral("db.tx"), QStringLiteral("Uma transação já está aberta."));
    ThrowStatusWrapper status(master()->getStatus());
    Status r;
    try {
        const QByteArray t = tpb(d->wait);
        d->tra = d->att->startTransaction(&status, unsigned(t.size()), reinterpret_cast<const unsigned char *>(t.constData()));
    } catch (const FbException &e) {
        r = dbError(QStringLiteral("db.tx"), toError(e));
    }
    status.dispose();
    return r;
}

Status Connection::commit()
{
    if (!d->tra)
        return makeError(QStringLiteral("db.tx"), QStringLiteral("Nenhuma transação aberta."));
    ThrowStatusWrapper status(master()->getStatus());
    Status r;
    try {
        d->tra->commit(&status);
        d->tra = nullptr;
    } catch (const FbException &e) {
        // After a failed commit the transaction is rolled back and cleared, so the connection
        // leaves the transaction either way; the commit error is what is returned.
        r = dbError(QStringLiteral("db.commit"), toError(e));
        try {
            d->tra->rollback(&status);
        } catch (const FbException &) {
        }
        d->tra = nullptr;
    }
    status.dispose();
    return r;
}

Status Connection::rollback()
{
    // No open transaction is not an error here, unlike commit.
    if (!d->tra)
        return {};
    ThrowStatusWrapper status(master()->getStatus());
    Status r;
    try {
        d->tra->rollback(&status);
    } catch (const FbException &e) {
        r = dbError(QStringLiteral("db.rollback"), toError(e));
    }
    // Cleared whether or not the rollback succeeded.
    d->tra = nullptr;
    status.dispose();
    return r;
}

// Runs a statement and hands each fetched message to onMessage (a statement that is not a SELECT
// but returns values gives one message).
// Releases an engine object when the scope ends (also when the engine throws).
template <typename T>
struct Released
{
    // Holds an engine object that may be null; release runs only when one is set.
    T *p = nullptr;
    ~Released()
    {
        if (p)
            p->release();
    }
};

// The work throws through the status wrapper; run catches engine errors, a wrong parameter count
// and an overlong text and turns them into Error. An own transaction is nulled once committed, so
// the rollback after the catches runs only when work or commit failed, and an explicit transaction
// stays open for the caller either way.
Status Connection::Private::run(const QString &sql, const std::function<void(ThrowStatusWrapper &, ITransaction *)> &work)
{
    ThrowStatusWrapper status(master()->getStatus());
    ITransaction *own = nullptr;
    Status r;
    try {
        ITransaction *t = tra;
        if (!t) {
            const QByteArray tp = tpb(wait);
            t = own = att->startTransaction(&status, unsigned(tp.size()), reinterpret_cast<const unsigned char *>(tp.constData()));
        }
        work(status, t);
        if (own) {
            own->commit(&status);
            own = nullptr;
        }
    } catch (const FbException &e) {
        const FbError err = toError(e);
        // Lock conflicts become db.lock, any other engine error db.sql; both carry the statement
        // in the detail.
        r = dbError(isLockConflict(err.code) ? QStringLiteral("db.lock") : QStringLiteral("db.sql"), err, sql);
    } catch (const std::invalid_argument &) {
        r = makeError(QStringLiteral("db.params"), QStringLiteral("Número de parâmetros incorreto."), sql);
    } catch (const TextTooLong &e) {
        r = makeError(QStringLiteral("db.params"),
                      QStringLiteral("Texto longo demais para o banco de dados: o parâmetro %1 tem %2 bytes (o limite é %3).")
                          .arg(e.parameter)
                          .arg(e.bytes)
                          .arg(kMaxTextBytes),
                      sql);
    }
    // An own transaction whose rollback fails is released, so it is dropped all the same.
    if (own) {
        try {
            own->rollback(&status);
        } catch (const FbException &) {
            own->release();
        }
    }
    status.dispose();
    return r;
}

// A cursor is opened only for a SELECT with output columns; each row is fetched into one reused
// buffer and passed to onMessage, and a false answer stops the fetch. Any other statement is
// executed once.
Status Connection::Private::stream(const QString &sql, const QVariantList &params, const MessageSink &onMessage, QVector<Column> *columns)
{
    return run(sql, [&](ThrowStatusWrapper &status, ITransaction *t) {
        Prepared *p = prepare(status, t, sql);
        // Columns are copied before the statement runs, so a query with no rows still reports
        // them.
        if (columns)
            *columns = p->columns;
        QByteArray inBuf;
        Released<IMessageMetadata> inMeta{inputMetadata(status, *p, params, inBuf)};
        QByteArray outBuf(int(p->outLength_total), '\0');
        auto *ob = reinterpret_cast<unsigned char *>(outBuf.data());
        if (p->outMeta && !p->columns.isEmpty() && p->stmtType == isc_info_sql_stmt_select) {
            // With no parameters both the input metadata and the buffer passed are null.
            Released<IResultSet> rs{p->stmt->openCursor(&status, t, inMeta.p, inMeta.p ? inBuf.data() : nullptr, p->outMeta, 0)};
            while (rs.p->fetchNext(&status, ob) == IStatus::RESULT_OK) {
                if (!onMessage(status, t, *p, ob))
                    break;
            }
            rs.p->close(&status); // closing releases it
            rs.p = nullptr;
        } else {
            p->stmt->execute(&status, t, inMeta.p, inMeta.p ? inBuf.data() : nullptr, p->columns.isEmpty() ? nullptr : p->outMeta,
                             p->columns.isEmpty() ? nullptr : ob);
            if (!p->columns.isEmpty())
                onMessage(status, t, *p, ob);
        }
    });
}

// Each message becomes a Values row through readRow while the statement's transaction is still
// open, which BLOB reads need.
Status Connection::forEach(const QString &sql, const QVariantList &params, const std::function<bool(const Values &)> &onRow,
                           QVector<Column> *columns)
{
    return d->stream(
        sql, params,
        [&](ThrowStatusWrapper &status, ITransaction *t, const Prepared &p, const unsigned char *buf) { return onRow(d->readRow(status, t, p, buf)); },
        columns);
}

// The RowView reads the fetch buffer in place, so its values must be read or copied inside onRow.
Status Connection::forEachRow(const QString &sql, const QVariantList &params, const std::function<bool(const RowView &)> &onRow)
{
    return d->stream(
        sql, params, [&](ThrowStatusWrapper &, ITransaction *, const Prepared &p, const unsigned char *buf) { return onRow(RowView(p, buf)); },
        nullptr);
}

// Collects every row together with the column list; on error the rows gathered so far are dropped.
Result<RowSet> Connection::query(const QString &sql, const QVariantList &params)
{
    RowSet set;
    const Status s = forEach(
        sql, params,
        [&set](const Values &row) {
            set.rows.append(row);
            return true;
        },
        &set.columns);
    if (!s)
        return s.error();
    return set;
}

// Returns the first column of the first row and stops the fetch there; no row and a NULL value
// both give an invalid QVariant.
Result<QVariant> Connection::scalar(const QString &sql, const QVariantList &params)
{
    QVariant value;
    const Status s = forEach(sql, params, [&value](const Values &row) {
        if (!row.isEmpty())
            value = row.first();
        return false;
    });
    if (!s)
        return s.error();
    return value;
}

// Uses the same prepare and parameter path as stream but always a single execute with no cursor.
// The result is the engine's count of affected records; any output values go to a local buffer and
// are dropped.
Result<qint64> Connection::exec(const QString &sql, const QVariantList &params)
{
    qint64 affected = 0;
    const Status s = d->run(sql, [&](ThrowStatusWrapper &status, ITransaction *t) {
        Prepared *p = d->prepare(status, t, sql);
        QByteArray inBuf;
        Released<IMessageMetadata> inMeta{d->inputMetadata(status, *p, params, inBuf)};
        QByteArray outBuf(int(p->outLength_total), '\0');
        p->stmt->execute(&status, t, inMeta.p, inMeta.p ? inBuf.data() : nullptr, p->columns.isEmpty() ? nullptr : p->outMeta,
                         p->columns.isEmpty() ? nullptr : outBuf.data());
        affected = qint64(p->stmt->getAffectedRecords(&status));
    });
    if (!s)
        return s.error();
    return affected;
}

// Runs the text directly, without parameters and without preparing it or touching the statement
// cache.
Status Connection::execute(const QString &sql)
{
    return d->run(sql, [&](ThrowStatusWrapper &status, ITransaction *t) {
        d->att->execute(&status, t, 0, sql.toUtf8().constData(), SQL_DIALECT_V6, nullptr, nullptr, nullptr, nullptr);
    });
}

// Matches column aliases case-insensitively and returns the first match, or -1 when there is none.
int RowSet::columnIndex(const QString &name) const
{
    for (int i = 0; i < columns.size(); ++i) {
        if (columns[i].name.compare(name, Qt::CaseInsensitive) == 0)
            return i;
    }
    return -1;
}

// An unknown column or a row out of range gives an invalid QVariant.
QVariant RowSet::value(int row, const QString &column) const
{
    const int c = columnIndex(column);
    if (c < 0 || row < 0 || row >= rows.size())
        return {};
    return rows[row][c];
}

} // namespace kesta::db
