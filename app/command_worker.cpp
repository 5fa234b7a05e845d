/*
 * Keeps one thread that waits for a job, runs it and sends callbacks back to the owner's thread.
 * run fills job_ and wakes loop; post queues a callback in outbox_ and writes to the eventfd,
 * whose notifier makes drain run the queue in order.
 */
#include "command_worker.h"

#include <QSocketNotifier>

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

CommandWorker::CommandWorker(QObject* parent)
    : QObject(parent), wake_fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    notifier_ = new QSocketNotifier(qintptr(wake_fd_), QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, &CommandWorker::drain);
    thread_ = std::thread([this] { loop(); });
}

CommandWorker::~CommandWorker() {
    // stop_ is set first, so that a running job can end early and join does not wait for all of
    // it.
    stop_.store(true);
    {
        std::lock_guard lock(mutex_);
        quit_ = true;
    }
    wake_.notify_one();
    thread_.join();
    // The notifier goes before the descriptor it watches is closed.
    delete notifier_;
    ::close(wake_fd_);
}

void CommandWorker::loop() {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return quit_ || job_; });
            // Quitting wins over a job that is queued but not started.
            if (quit_) return;
            job = std::move(job_);
            job_ = nullptr;
        }
        job();
    }
}

bool CommandWorker::run(std::function<void()> job, std::function<void()> done) {
    if (busy_) return false;
    busy_ = true;
    emit busyChanged(true);
    {
        std::lock_guard lock(mutex_);
        job_ = [this, job = std::move(job), done = std::move(done)] {
            job();
            // Behind every line the job posted, so the owner has them all
            // when it hears that the command is over.
            post([this, done] {
                busy_ = false;
                if (done) done();
                emit busyChanged(false);
            });
        };
    }
    wake_.notify_one();
    return true;
}

void CommandWorker::post(std::function<void()> what) {
    {
        std::lock_guard lock(mutex_);
        outbox_.push_back(std::move(what));
    }
    const std::uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
}

void CommandWorker::drain() {
    std::uint64_t count = 0;
    (void)!::read(wake_fd_, &count, sizeof count);
    std::deque<std::function<void()>> ready;
    {
        std::lock_guard lock(mutex_);
        // The swap empties the queue under the lock; the callbacks then run without it and may
        // post again.
        ready.swap(outbox_);
    }
    for (auto& what : ready) what();
}
