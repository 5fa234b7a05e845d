/*
 * Sends each box and file chooser through one replaceable pointer, which starts at the Qt-backed
 * implementation, so callers ask for the current set at each use.
 */
#include "message_box.h"
#include "ui_text.h"

#include <QFileDialog>
#include <QMessageBox>

namespace {
class RealBoxes : public MessageBoxes {
public:
    void error(QWidget* parent, const QString& caption, const QString& text) override {
        QMessageBox::critical(parent, caption, text, QMessageBox::Ok);
    }
    bool confirm(QWidget* parent, const QString& caption, const QString& text) override {
        // No is the default button, so Enter declines; any answer but Yes counts as false.
        return QMessageBox::question(parent, caption, text, QMessageBox::Yes | QMessageBox::No, QMessageBox::No) ==
               QMessageBox::Yes;
    }
    QString file_to_save(QWidget* parent, const QString& caption) override {
        return QFileDialog::getSaveFileName(parent, caption, QString(), kFilter);
    }
    QString file_to_open(QWidget* parent, const QString& caption) override {
        return QFileDialog::getOpenFileName(parent, caption, QString(), kFilter);
    }

private:
    const QString kFilter = qtext("Настройки контроллера (*.conf);;Все файлы (*)");
};

RealBoxes real;
MessageBoxes* current = &real;
}  // namespace

MessageBoxes& message_boxes() { return *current; }
// The pointer is not owned: a replacement must outlive its use here, and nothing deletes it.
void set_message_boxes(MessageBoxes* boxes) { current = boxes ? boxes : &real; }
