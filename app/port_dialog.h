// The port settings dialog: the port and its line settings. "Применить"
// hands the choice on (settings_chosen); whoever opens the port saves it in
// com.ini and reopens the link.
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
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void update_line_boxes();
    ClockState& state_;
};

// The transceiver types of the dialog's list, in the order of their values.
extern const char* const kTransceiverItems[6];
