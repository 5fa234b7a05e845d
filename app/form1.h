// The main window: the basic view with the one large button, and the
// extended view with every command of the controller and the log box.
#pragma once

#include "clock_commands.h"
#include "clock_state.h"

#include <QMainWindow>

#include <array>
#include <functional>
#include <memory>
#include <string>

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class QSlider;
class QTimer;
class QAction;
class TComForm;
class CommandWorker;

class TForm1 : public QMainWindow {
    Q_OBJECT
public:
    // Builds the window and runs the start-up sequence (FormCreate).
    explicit TForm1(QWidget* parent = nullptr);
    ~TForm1() override;

    ClockState state;
    TComForm* ComForm = nullptr;  // set by the program entry

    // Controls, by their names in the window design.
    QPushButton *Button1, *Button_zadat, *time_date, *ButtonSoundOn, *ButtonSoundOff, *ButtonServerOn,
        *ButtonServerOff, *ButtonReadDateTime, *ButtonReadEeprom, *Button6, *Button2, *Button3, *Button4, *Button5,
        *SmeshWriteBut, *SmeshReadBut;
    QCheckBox *chb_en_ch, *CheckBox1;
    QLabel *Label1, *Label2, *Label3, *Label4, *Label5, *Label6, *Label7, *Label8, *Label9;
    QLabel* ResultLine;  // the basic view's word on the last clock set
    QComboBox *Comb_adr, *ComboBoxHour, *KanalSmeshCB, *SmeshCB;
    QSlider* Track_intesive;
    QPlainTextEdit *LogMemo, *SmeshMemo;
    QGroupBox *GroupBox1, *GroupBox2;
    std::array<QCheckBox*, 8> CheckBox_kan{};
    QTimer* Timer1;
    QAction *N2, *N3;
    QAction* ScanAction;  // "Поиск контроллеров"

    std::array<QCheckBox*, 8> channel_check_boxes{};

    // True while a command runs on the worker thread.
    bool command_running() const;

    bool open_configured_port();

public slots:
    void FormCreate();
    void FormShow();
    void chb_en_chClick();
    void CheckBox1Click();
    void Timer1Timer();
    void Track_intesiveChange();
    void Comb_adrChange();
    void Button1Click();
    void N3Click();
    void ScanClick();
    // Command handlers.
    void ButtonSoundOnClick();
    void ButtonSoundOffClick();
    void ButtonServerOnClick();
    void ButtonServerOffClick();
    void Button4Click();
    void Button5Click();
    void Button6Click();
    void Button3Click();
    void Button2Click();
    void Button_zadatClick();
    void ButtonReadDateTimeClick();
    void time_dateClick();
    void ButtonReadEepromClick();
    void SmeshWriteButClick();
    void SmeshReadButClick();

protected:
    void showEvent(QShowEvent* e) override;
    void closeEvent(QCloseEvent* e) override;

private:
    void build();
    // Runs a command on the worker thread; finish, if any, runs on the
    // window's thread once every line of the command is in the log box.
    void command(std::function<DeviceResult(const ClockSession&)> job, std::function<void(DeviceResult)> finish = {});
    void set_busy(bool busy);
    void show_result_line(const QString& text, const char* color);
    std::unique_ptr<CommandWorker> worker_;
    std::string last_line_;  // the last line a command logged (worker, then window)
    void arm_clock_timer();
    ClockSession session();
    bool shown_once_ = false;
};
