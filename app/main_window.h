// The main window: the basic view with the one large button, and the
// extended view with every command of the controller and the log box.
#pragma once

#include "clock_commands.h"
#include "clock_state.h"
#include "port_settings.h"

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
class PortDialog;
class CommandWorker;

// How the window starts: the start-up sequence with its boxes, or a first
// start without com.ini that guides instead (no default file, no box: the
// port dialog in front), as the program always starts.
enum class StartUp { Standard, GuideWhenNew };

class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    // Builds the window's basic view; the extended view, then the start-up
    // sequence (start_up, then at a guided first start the port dialog), are
    // made right after its first frame.
    explicit MainWindow(QWidget* parent = nullptr, StartUp how = StartUp::Standard);
    ~MainWindow() override;

    ClockState state;
    PortDialog* port_dialog = nullptr;
    // The dialog of "Настройка" -> "COM-порт": shown from the menu, and its
    // "Применить" reopens the link here.
    void attach_port_dialog(PortDialog* dialog);
    // Runs right after the first frame, before the start-up sequence: what
    // the window does not need to show itself (the port dialog) is built there.
    std::function<void()> after_first_frame;

    // True while a command runs on the worker thread.
    bool command_running() const;

    // Opens the port that entry 0 of com.ini names, saying in a box why not.
    bool open_configured_port();
    // Whether the start-up sequence has run.
    bool started_up() const { return started_up_; }
    // Whether this start found no port set up and guides instead.
    bool first_start() const { return first_start_; }
    // At a guided first start, once the window is shown: the port dialog in
    // front of it. Nothing otherwise.
    void guide_first_start();
    // "Применить" in the port dialog: the chosen settings saved as entry 0 of
    // com.ini and the link reopened with them; boxes say what failed.
    void apply_port_settings(const PortSettings& chosen, QWidget* box_parent);

public slots:
    void start_up();
    void on_extended_toggled();
    void on_amplifier_toggled();
    void on_clock_tick();
    void on_brightness_moved();
    void on_address_changed();
    void on_setup();
    void on_port_settings();
    // One scan of the line at its speed, or one across every speed a
    // controller can be set to.
    void on_scan(bool all_speeds);
    // Command handlers.
    void on_sound_on();
    void on_sound_off();
    void on_server_on();
    void on_server_off();
    void on_polarity_direct();
    void on_polarity_inverse();
    void on_set_zone();
    void on_write_channels();
    void on_read_channels();
    void on_set_brightness();
    void on_read_time();
    void on_set_time();
    void on_read_eeprom();
    void on_write_offset();
    void on_read_offsets();
    void on_save_profile();
    void on_load_profile();

protected:
    void closeEvent(QCloseEvent* e) override;
    bool event(QEvent* e) override;

private:
    // The controls; each keeps its name in the window design as its
    // objectName, by which tests and accessibility tools find it.
    QPushButton *setup_button, *set_time_button, *set_brightness_button;
    QPushButton *sound_on_button, *sound_off_button, *server_on_button, *server_off_button;
    QPushButton *read_time_button, *read_eeprom_button, *set_zone_button;
    QPushButton *read_channels_button, *write_channels_button, *polarity_direct_button, *polarity_inverse_button;
    QPushButton *write_offset_button, *read_offsets_button;
    QCheckBox *extended_check, *amplifier_check;
    QLabel *clock_label, *address_label, *brightness_label, *sound_label, *server_label, *output_label;
    QLabel *zone_label, *offset_channel_label, *offset_value_label;
    QLabel* result_line;  // the basic view's word on the last clock set
    QComboBox *address_box, *zone_box, *offset_channel_box, *offset_value_box;
    QSlider* brightness_slider;
    QPlainTextEdit *log_box, *offsets_box;
    QGroupBox *channels_group, *offsets_group;
    std::array<QCheckBox*, 8> channel_boxes{};  // output channels 1 to 8
    QTimer* clock_timer;
    QAction *exit_action, *port_settings_action;
    QAction* scan_action;         // "Поиск контроллеров"
    QAction* scan_speeds_action;  // the same at every controller speed
    QAction *save_profile_action, *load_profile_action;  // the controller's settings to and from a file

    void build();
    void build_extended_view();
    // What the operator must know of the port just opened, in the log box.
    void show_link_warning();
    void place_extended_controls(QWidget* client);
    void place_channels_group(QWidget* client);
    void place_offsets_group(QWidget* client);
    void hide_extended_view_controls();
    void order_extended_focus();
    void connect_extended_view();
    bool extended_built_ = false;
    StartUp how_ = StartUp::Standard;
    bool first_start_ = false;
    bool start_up_scheduled_ = false, started_up_ = false;
    // Runs a command on the worker thread; finish, if any, runs on the
    // window's thread once every line of the command is in the log box.
    void command(std::function<DeviceResult(const ClockSession&)> job, std::function<void(DeviceResult)> finish = {});
    void set_busy(bool busy);
    void show_result_line(const QString& text, const char* color);
    std::unique_ptr<CommandWorker> worker_;
    std::string last_line_;  // the last line a command logged (worker, then window)
    void arm_clock_timer();
    ClockSession session();
};
