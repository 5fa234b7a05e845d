// clockctl ports: the ports that discovery finds, each with what it is.
#include "cli_commands.h"
#include "language.h"
#include "port_discovery.h"
#include "report_format.h"

#include <algorithm>
#include <cstdio>
#include <string>

// Refreshes the discovery list, then prints it from present_ports, either as one JSON array on a
// single line or as aligned text. Finding no port is still ExitOk.
int run_ports(const CliOptions& o, const PortSettings&) {
    port_enumerate();
    if (o.json) {
        std::string array = "[";
        for (int i = 0; i < present_port_count; ++i) {
            if (i) array += ",";
            array += json_line({text_field("name", present_ports[i]),
                                text_field("description", port_description(present_ports[i]))});
        }
        print_line(array + "]");
    } else {
        size_t width = 0;
        for (int i = 0; i < present_port_count; ++i) width = std::max(width, std::string(present_ports[i]).size());
        for (int i = 0; i < present_port_count; ++i) {
            std::string line = present_ports[i];
            // Pads to two columns past the longest name: with width 13, a name of 10 characters
            // gets 5 blanks. A port with an empty description is printed without trailing blanks.
            if (const char* d = port_description(present_ports[i]); d[0]) line += std::string(width + 2 - line.size(), ' ') + d;
            print_line(line);
        }
    }
    // Goes to standard error, so --json still yields a valid [] on standard output.
    if (present_port_count == 0)
        std::fprintf(stderr, _("clockctl: не найдено ни последовательного порта, ни преобразователя USB-RS485; "
                               "порт TCP (TCPC_HOST:PORT, TCPS_PORT) или путь к устройству можно указать в --port\n"));
    return ExitOk;
}
