// Modal error boxes, questions and file choosers go through here, so that
// tests can record and answer them instead of blocking on them.
#pragma once

#include <QString>

class QWidget;

class MessageBoxes {
public:
    virtual ~MessageBoxes() = default;
    // A box with the error icon and a single OK button.
    virtual void error(QWidget* parent, const QString& caption, const QString& text) = 0;
    // A question with Yes and No; true for Yes.
    virtual bool confirm(QWidget* parent, const QString& caption, const QString& text) = 0;
    // A file to write or to read; empty when the user cancelled.
    virtual QString file_to_save(QWidget* parent, const QString& caption) = 0;
    virtual QString file_to_open(QWidget* parent, const QString& caption) = 0;
};

// The boxes in use; by default real QMessageBox::critical boxes.
MessageBoxes& message_boxes();
// Replaces them (nullptr: back to the real ones).
void set_message_boxes(MessageBoxes* boxes);
