// Controls placed at the window design's places, named by their names there.
#pragma once

#include "ui_text.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QStringList>

template <class W>
W* place(QWidget* parent, const char* name, int left, int top, int width, int height) {
    auto* w = new W(parent);
    w->setObjectName(name);
    w->setGeometry(left, top, width, height);
    return w;
}

inline QPushButton* button(QWidget* parent, const char* name, const char* text, int l, int t, int w, int h) {
    auto* b = place<QPushButton>(parent, name, l, t, w, h);
    b->setText(qtext(text));
    return b;
}

// Labels size themselves to their text.
inline QLabel* label(QWidget* parent, const char* name, const char* text, int l, int t, int w, int h) {
    auto* lab = place<QLabel>(parent, name, l, t, w, h);
    lab->setText(qtext(text));
    lab->adjustSize();
    return lab;
}

inline QCheckBox* check(QWidget* parent, const char* name, const char* text, int l, int t, int w, int h) {
    auto* c = place<QCheckBox>(parent, name, l, t, w, h);
    c->setText(qtext(text));
    return c;
}

// A combo box with an edit field, whose typed text adds no item.
inline QComboBox* combo(QWidget* parent, const char* name, const QStringList& items, int l, int t, int w, int h) {
    auto* c = place<QComboBox>(parent, name, l, t, w, h);
    c->setEditable(true);
    c->setInsertPolicy(QComboBox::NoInsert);
    c->addItems(items);
    return c;
}

// The selected item; -1 when the edit field holds a text that is no item.
inline int item_index(const QComboBox* c) { return c->findText(c->currentText(), Qt::MatchExactly); }
