// clockctl's command line as any words (NUL-separated): parsed or refused with
// a reason, never a crash, and what is accepted is within its ranges.
#include "cli_options.h"
#include "port_rules.h"
#include "transceiver.h"

#include <cstdlib>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    std::vector<std::string> args(1);
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0) args.emplace_back();
        else args.back().push_back(char(data[i]));
    }
    const CliParse p = parse_cli(args);
    if (!p.error.empty()) return 0;
    const CliOptions& o = p.options;
    if (o.port && (o.port->empty() || o.port->size() > 99)) std::abort();
    if (o.transceiver && *o.transceiver >= kTransceiverTypeCount) std::abort();
    if (o.command == CliCommand::PortSet) {
        if (o.port_name.empty() || o.port_name.size() > 99) std::abort();
        if (o.speed && !speed_is_offered(*o.speed)) std::abort();
    }
    if (o.help || o.version) return 0;  // nothing else is looked at
    // Address lists: never empty, no address twice, the first is `address`.
    if (o.addresses.empty() || o.addresses.front() != o.address) std::abort();
    for (size_t i = 0; i < o.addresses.size(); ++i)
        for (size_t j = i + 1; j < o.addresses.size(); ++j)
            if (o.addresses[i] == o.addresses[j]) std::abort();
    if (o.addresses.size() > 1 && o.command != CliCommand::Sync && o.command != CliCommand::CheckTime) std::abort();
    if (!(o.max_offset_ms > 0) || o.every_s < 0 || o.scan_from > o.scan_to || o.scan_to > 239) std::abort();
    if (o.traffic_log_rotate != 0 && o.traffic_log_rotate < 4096) std::abort();
    return 0;
}
