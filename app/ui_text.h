// The windows' texts in the reader's language (see language.h).
#pragma once

#include "language.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QString>
#include <QTranslator>

#include <cstring>

inline QString qtext(const char* text) { return QString::fromUtf8(text && *text ? gettext(text) : ""); }

// Qt's own texts (dialog buttons, the file dialog) in the language ours
// speak: Qt's source texts are English, Debian's translations
// (qt6-translations-l10n) give the others. Without them Qt's stay English.
inline void use_qt_texts_in_our_language() {
    static QTranslator* qt_texts = nullptr;
    if (qt_texts) {
        QCoreApplication::removeTranslator(qt_texts);
        delete qt_texts;
        qt_texts = nullptr;
    }
    if (std::strcmp(language_code(), "en") == 0) return;
    auto* t = new QTranslator;
    if (!t->load(QLocale(QString::fromUtf8(language_code())), "qtbase", "_",
                 QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        delete t;
        return;
    }
    QCoreApplication::installTranslator(t);
    qt_texts = t;
}
