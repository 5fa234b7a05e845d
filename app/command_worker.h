// Runs the window's commands on a thread of their own, one at a time, so that
// the window keeps drawing while a command waits on the line. The worker
// never touches a widget: whatever a command shows is posted back to the
// thread that owns the worker, in order.
//
// The hand-over both ways goes through a mutex of our own, and the owner is
// woken through an eventfd that its event loop watches: nothing of Qt's
// crosses the threads, so ThreadSanitizer sees every hand-over.
#pragma once

#include <QObject>

class QSocketNotifier;

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

class CommandWorker : public QObject {
    Q_OBJECT
public:
    explicit CommandWorker(QObject* parent = nullptr);
    // Asks a running command to end after its current exchange and waits.
    ~CommandWorker() override;

    bool busy() const { return busy_; }
    // Runs job on the worker thread, then done on this object's thread, after
    // everything the job posted. Refused (false, nothing runs) while busy.
    bool run(std::function<void()> job, std::function<void()> done = {});
    // From the worker thread: runs `what` on this object's thread, in order.
    void post(std::function<void()> what);
    // Set when the worker goes: commands of several exchanges stop early.
    const std::atomic<bool>* stop_flag() const { return &stop_; }

signals:
    void busyChanged(bool busy);

private slots:
    void drain();

private:
    void loop();

    bool busy_ = false;  // the owner's thread only
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::condition_variable wake_;
    std::function<void()> job_;                // guarded by mutex_
    bool quit_ = false;                        // guarded by mutex_
    std::deque<std::function<void()>> outbox_;  // guarded by mutex_
    int wake_fd_ = -1;  // eventfd: the worker posted something
    QSocketNotifier* notifier_ = nullptr;
    std::thread thread_;
};
