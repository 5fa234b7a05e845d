// Modal error boxes go through here, so that tests can record them instead
// of blocking on them.
#pragma once

#include <QString>

class QWidget;

class MessageBoxes {
public:
    virtual ~MessageBoxes() = default;
    // A box with the error icon and a single OK button.
    virtual void error(QWidget* parent, const QString& caption, const QString& text) = 0;
};

// The boxes in use; by default real QMessageBox::critical boxes.
MessageBoxes& message_boxes();
// Replaces them (nullptr: back to the real ones).
void set_message_boxes(MessageBoxes* boxes);
