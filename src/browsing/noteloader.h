#pragma once

#include "browsing/noterow.h"


#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

class QObject;

namespace kesta::browsing {

// Reads a note list on a thread of its own, through a second attachment to the connection's
// database (streamNotes; the attachment is kept for the next reading, Connection::keepAnother),
// while the window that asked for it stays usable. The batches wait here
// until taken; `notify` runs on the thread of `context` (queued) whenever new batches wait. The
// context outlives the loader.
class NoteLoader
{
public:
    NoteLoader(db::Connection &conn, QString sql, QString storeRoot, StreamOptions options, QObject *context, std::function<void()> notify,
               ListQuery how = ListQuery::Equivalent);
    // Stops the reading and waits for the thread.
    ~NoteLoader();
    NoteLoader(const NoteLoader &) = delete;
    NoteLoader &operator=(const NoteLoader &) = delete;

    // The batches read since the last call, in order; with `wait`, waits until there is one or the
    // reading has ended.
    std::deque<NoteBatch> take(bool wait = false);
    // The reading has ended and everything it read has been taken.
    bool finished() const;
    // Why the reading ended early (a database error), once finished.
    Status status() const;
    // Gives back a batch once its notes are appended elsewhere: its room is filled again.
    void recycle(NoteBatch &&batch);
    // Rows read so far (for a progress figure).
    qint64 rowsRead() const { return m_read.load(); }

private:
    void run(db::Connection *conn, QString sql, QString storeRoot, StreamOptions options, ListQuery how);

    mutable std::mutex m_mutex;
    std::condition_variable m_ready;
    std::deque<NoteBatch> m_batches;
    std::vector<NoteBatch> m_spare; // at most two
    bool m_ended = false;
    bool m_lastTaken = false;
    Status m_status;
    std::atomic<bool> m_stop{false};
    std::atomic<qint64> m_read{0};
    QObject *m_context; // outlives the loader
    std::function<void()> m_notify;
    std::thread m_thread;
};

// Gives the memory freed by a reading (its batches, the store's listing) back to the system: the
// C library keeps it for the reading thread otherwise, and a list of a million notes would look
// a hundred megabytes bigger than it is.
void releaseFreedMemory();

} // namespace kesta::browsing
