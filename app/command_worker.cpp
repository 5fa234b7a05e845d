#include "command_worker.h"

CommandWorker::CommandWorker(QObject* parent) : QObject(parent), context_(new QObject) {
    thread_.setObjectName("commands");
    context_->moveToThread(&thread_);
    connect(&thread_, &QThread::finished, context_, &QObject::deleteLater);
    thread_.start();
}

CommandWorker::~CommandWorker() {
    stop_.store(true);
    thread_.quit();
    thread_.wait();
}

bool CommandWorker::run(std::function<void()> job, std::function<void()> done) {
    if (busy_) return false;
    busy_ = true;
    emit busyChanged(true);
    QMetaObject::invokeMethod(
        context_,
        [this, job = std::move(job), done = std::move(done)] {
            job();
            // Queued behind every line the job posted, so the window has
            // them all when it hears that the command is over.
            QMetaObject::invokeMethod(
                this,
                [this, done] {
                    busy_ = false;
                    if (done) done();
                    emit busyChanged(false);
                },
                Qt::QueuedConnection);
        },
        Qt::QueuedConnection);
    return true;
}
