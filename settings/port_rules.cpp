/*
 * Checks port settings and gathers the complaints into one text, which is empty when nothing is
 * wrong.
 */
#include "port_rules.h"

#include "port_settings.h"

static_assert(sizeof(PortSettings::name) == kPortNameLongest + 1, "com.ini's name field holds the longest name");

std::string impossible_setting(const PortSettings& s) {
    std::string wrong;
    auto add = [&](const std::string& what) { wrong += (wrong.empty() ? "" : "; ") + what; };
    // Speed 0 passes unchecked. The list of speeds begins with its own space, hence none before
    // its %s.
    if (s.speed != 0 && !speed_is_offered(s.speed))
        add(format_text(_("скорость %u не задаётся порту (одна из%s)"), unsigned(s.speed), offered_speeds_text().c_str()));
    if (!data_bits_fit(s.data_bits)) add(format_text(_("бит данных %u: 7 или 8"), unsigned(s.data_bits)));
    if (!stop_bits_fit(s.stop_bits)) add(format_text(_("стоп-битов %u: 1 или 2"), unsigned(s.stop_bits)));
    return wrong;
}
