// clock-setup: the desktop program.
#include "com_form.h"
#include "form1.h"
#include "port.h"

#include <QApplication>
#include <QMessageBox>

#include <exception>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    port_release_on_fatal_signals();
    try {
        TForm1 form1;
        TComForm com_form(form1.state, &form1);
        form1.ComForm = &com_form;
        form1.show();
        app.exec();
    } catch (const std::exception& e) {
        QMessageBox::critical(nullptr, QApplication::applicationName(), QString::fromLocal8Bit(e.what()));
    } catch (...) {
        QMessageBox::critical(nullptr, QApplication::applicationName(), QString());
    }
    return 0;
}
