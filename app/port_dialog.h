// The port settings dialog: the port and its line settings. The port box
// lists the ports found, each with what it is, and takes any name typed
// into it (TCP ports, device paths, STUB). "Применить" hands the choice on
// (settings_chosen); whoever opens the port saves it in com.ini and reopens
// the link.
#pragma once

#include "port_settings.h"

#include <QDialog>

class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;
struct ClockState;

class PortDialog : public QDialog {
    Q_OBJECT
public:
    // `state` tells whether a command holds the port, which waits for it.
    PortDialog(ClockState& state, QWidget* parent = nullptr);

    QLabel *port_label, *speed_label, *parity_label, *stop_bits_label, *data_bits_label, *transceiver_label;
    QComboBox *port_box, *speed_box, *parity_box, *stop_bits_box, *data_bits_box, *transceiver_box;
    QCheckBox *dtr_check, *rts_check;
    QPushButton *apply_button, *close_button;
    QLabel* first_start_note;  // shown at a first start: no port is set up yet

    // A first start without com.ini: the default line's settings, the ports
    // found and a word on what to do, in front of the main window.
    void show_first_start();
    // The name the port box holds: the chosen item's bytes, or what was
    // typed, trimmed.
    QByteArray chosen_port_name() const;

public slots:
    void fill_port_list();
    void show_settings();
    void on_transceiver_changed();
    void on_apply();
    void on_close();

signals:
    void settings_chosen(const PortSettings& chosen);

protected:
    void showEvent(QShowEvent* e) override;

private:
    void update_line_boxes();
    void show_settings_of(const PortSettings& s);
    void fit_port_list();
    bool first_start_ = false;
    ClockState& state_;
};

