// The port settings dialog: the port and its line settings, stored in
// com.ini and applied by reopening the port.
#pragma once

#include "port.h"

#include <QDialog>

class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;
struct ClockState;

class TComForm : public QDialog {
    Q_OBJECT
public:
    // `state` is the main window's shared state that "Применить" changes.
    TComForm(ClockState& state, QWidget* parent = nullptr);

    QLabel *LabelPort, *LabelBaudRate, *Labelparity, *LabelStopBit, *Label1DataBitt, *transLabel1;
    QComboBox *ComPortName, *BaudRate, *Parity, *StopBits, *DataBits, *TransType;
    QCheckBox *DTRCheckBox, *RTSCheckBox;
    QPushButton *AcceptConfig, *CloseComForm;

public slots:
    void FormCreate();
    void FormShow();
    void TransTypeChange();
    void AcceptConfigClick();
    void CloseComFormClick();

protected:
    void showEvent(QShowEvent* e) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void update_line_boxes();
    ClockState& state_;
};

// The transceiver types of the dialog's list, in the order of their values.
extern const char* const kTransceiverItems[6];
