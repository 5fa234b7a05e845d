// The font configuration, read in another thread while Qt connects to the
// display: the window's first text would otherwise wait for its reading and
// parsing (some milliseconds).
#pragma once

#include <thread>

// Any time before Qt needs its first font; join it (when joinable) before that.
std::thread load_font_configuration_ahead();
