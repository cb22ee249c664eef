/*
 * Runs one note reading on a thread of its own and hands its batches to the owning thread. The
 * worker's delivery callback queues each batch under m_mutex, wakes take() and posts `notify` to
 * the context's thread. The consumer drains batches with take(), returns emptied ones through
 * recycle() so that streamNotes can reuse their memory, and polls finished() and status(). The
 * destructor raises m_stop, which the callback checks, and then joins the thread.
 */
#include "browsing/noteloader.h"

#include "database/connection.h"

#include <QMetaObject>
#include <QObject>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace kesta::browsing {

NoteLoader::NoteLoader(db::Connection &conn, QString sql, QString storeRoot, StreamOptions options, QObject *context, std::function<void()> notify,
                       ListQuery how)
    : m_context(context)
    , m_notify(std::move(notify))
{
    // Started in the body, after m_context and m_notify are set, because run reads both of them.
    m_thread = std::thread(&NoteLoader::run, this, &conn, std::move(sql), std::move(storeRoot), options, how);
}

NoteLoader::~NoteLoader()
{
    // Raised before the join: the delivery callback then returns false and streamNotes stops, so
    // the join does not wait for the whole list.
    m_stop = true;
    if (m_thread.joinable())
        m_thread.join();
}

void NoteLoader::run(db::Connection *conn, QString sql, QString storeRoot, StreamOptions options, ListQuery how)
{
    Status s;
    // streamNotes asks this for a used batch's memory; it hands over the most recently recycled
    // batch, or reports that there is none.
    options.spare = [this](NoteBatch *out) {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_spare.empty())
            return false;
        *out = std::move(m_spare.back());
        m_spare.pop_back();
        return true;
    };
    // A separate attachment, so the caller's connection stays free while this thread reads.
    auto own = conn->borrowAnother();
    if (!own) {
        s = own.error();
    } else {
        s = streamNotes(*own.value(), sql, storeRoot, options, [this](NoteBatch &&b) {
            // A batch that arrives after the stop is dropped rather than queued.
            if (m_stop)
                return false;
            m_read += b.records.size();
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_batches.push_back(std::move(b));
            }
            m_ready.notify_all();
            if (m_context)
                QMetaObject::invokeMethod(m_context, m_notify, Qt::QueuedConnection);
            return !m_stop.load();
        }, how);
        // Kept for the next reading, unless the database failed it (a lost server is not kept).
        if (s)
            conn->keepAnother(std::move(own.value()));
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Set together with the status under the lock, so finished() and status() never see one
        // without the other.
        m_ended = true;
        m_status = s;
    }
    m_ready.notify_all();
    // A final notify, so the window learns the reading ended even when no new batch came with it.
    if (m_context)
        QMetaObject::invokeMethod(m_context, m_notify, Qt::QueuedConnection);
}

std::deque<NoteBatch> NoteLoader::take(bool wait)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    if (wait)
        m_ready.wait(lock, [this] { return !m_batches.empty() || m_ended; });
    std::deque<NoteBatch> out;
    out.swap(m_batches);
    // finished() becomes true as soon as the batch marked last is taken, even before run sets
    // m_ended.
    if (!out.empty() && out.back().last)
        m_lastTaken = true;
    return out;
}

void NoteLoader::recycle(NoteBatch &&batch)
{
    // A batch with no reserved record room has nothing worth reusing.
    if (batch.records.capacity() == 0)
        return;
    std::lock_guard<std::mutex> lock(m_mutex);
    // At most two are kept, and none once the reading has ended, because nothing will ask for them
    // then.
    if (m_spare.size() < 2 && !m_ended)
        m_spare.push_back(std::move(batch));
}

bool NoteLoader::finished() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lastTaken || (m_ended && m_batches.empty());
}

Status NoteLoader::status() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_status;
}

// Does nothing outside glibc.
void releaseFreedMemory()
{
#if defined(__GLIBC__)
    ::malloc_trim(0);
#endif
}

} // namespace kesta::browsing
