#include "message_box.h"

#include <QMessageBox>

namespace {
class RealBoxes : public MessageBoxes {
public:
    void error(QWidget* parent, const QString& caption, const QString& text) override {
        QMessageBox::critical(parent, caption, text, QMessageBox::Ok);
    }
};

RealBoxes real;
MessageBoxes* current = &real;
}  // namespace

MessageBoxes& message_boxes() { return *current; }
void set_message_boxes(MessageBoxes* boxes) { current = boxes ? boxes : &real; }
