/*
 * Turns a port error code into text for the message boxes.
 */
#include "clock_state.h"

QString port_open_error_text(int code) { return QString::fromUtf8(port_error_text(code)); }
