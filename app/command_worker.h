// Runs the window's commands on a thread of their own, one at a time, so that
// the window keeps drawing while a command waits on the line. The worker
// never touches a widget: whatever a command shows is posted to the window's
// thread.
#pragma once

#include <QObject>
#include <QThread>

#include <atomic>
#include <functional>

class CommandWorker : public QObject {
    Q_OBJECT
public:
    explicit CommandWorker(QObject* parent = nullptr);
    // Asks a running command to end after its current exchange and waits.
    ~CommandWorker() override;

    bool busy() const { return busy_; }
    // Runs job on the worker thread, then done on this object's thread.
    // Refused (false, nothing runs) while a command runs.
    bool run(std::function<void()> job, std::function<void()> done = {});
    // Set when the window goes: commands of several exchanges stop early.
    const std::atomic<bool>* stop_flag() const { return &stop_; }

signals:
    void busyChanged(bool busy);

private:
    QThread thread_;
    QObject* context_;  // lives on thread_
    bool busy_ = false;
    std::atomic<bool> stop_{false};
};
