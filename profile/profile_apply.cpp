/*
 * Loads a profile into one controller in two steps: plan_profile_apply reads the identity and
 * settings and works out the writes, then apply_profile_plan saves those settings as a backup,
 * sends the writes and reads the controller again to compare. The plan carries the address and the
 * first read from one step to the other, so the backup shows the same values the writes were
 * worked out from. A failure or a stop returns early with the status still Failed, and the stage
 * tells how far it got.
 */
#include "profile_apply.h"

#include "clock_alignment.h"
#include "clock_time.h"
#include "language.h"
#include "profile_file.h"

#include <cerrno>
#include <ctime>

namespace {
// Enough for a run of applies from one file within one second.
constexpr int kBackupNamesTried = 100;

}  // namespace

ApplyPlan plan_profile_apply(UTRKDevice& device, std::uint8_t address, const ControllerProfile& file) {
    ApplyPlan plan;
    plan.address = address;
    device.address = address;
    plan.identity = read_controller_identity(device, address);
    plan.read_at = iso_time(wall_clock_us());
    plan.before = read_controller_profile(device);
    // After a failed read the list stays empty, just as for a controller that already matches;
    // apply_profile_plan tells the two apart by checking before.result first.
    if (plan.before.result == Ok) plan.writes = planned_writes(plan.before.profile, file);
    return plan;
}


std::string backup_name(const ApplyBackup& b, std::uint8_t address) {
    return b.profile_path + ".before-" + b.stamp + "." + std::to_string(address);
}

int write_backup(const ApplyBackup& b, const ApplyPlan& plan, std::string& made) {
    const std::string text = format_profile(
        plan.before.profile, profile_header(b.written_by, b.port, plan.address, plan.identity, plan.read_at));
    const std::string base = backup_name(b, plan.address);
    // The first try is the plain name, the second ends in ".2", the last in ".100". Only a taken
    // name leads to another try; any other error is returned at once.
    for (int n = 1; n <= kBackupNamesTried; ++n) {
        const std::string name = n == 1 ? base : base + "." + std::to_string(n);
        const int err = create_profile_file(name, text);
        if (err == EEXIST) continue;
        if (!err) made = name;
        return err;
    }
    return EEXIST;
}

ApplyOutcome apply_profile_plan(UTRKDevice& device, const ApplyPlan& plan, const ControllerProfile& file,
                                const ApplyBackup& backup, const ApplyHooks& hooks) {
    ApplyOutcome out;
    device.address = plan.address;
    if (plan.before.result != Ok) {
        out.stage = ApplyStage::Read;
        out.result = plan.before.result;
        out.failed_key = plan.before.failed_key;
        return out;
    }
    // What it held, beside the file, before anything is sent: the undo.
    if ((out.backup_error = write_backup(backup, plan, out.backup))) {
        out.stage = ApplyStage::Backup;
        return out;
    }
    // A file with a write-only key never ends here, since planned_writes lists such keys every
    // time.
    if (plan.writes.empty()) {
        out.status = ApplyStatus::Unchanged;
        out.stage = ApplyStage::Done;
        return out;
    }
    for (const ProfileWrite& w : plan.writes) {
        // Asked between keys, so a stop never cuts an exchange short; the keys already in
        // `written` stay changed in the controller.
        if (hooks.stopping && hooks.stopping()) {
            out.stage = ApplyStage::Stopped;
            return out;
        }
        if (hooks.before_write) hooks.before_write(w);
        // The value comes from `file`, not from w.to, so `file` must be the profile the plan was
        // made from.
        if (const DeviceResult r = write_profile_key(device, file, w.key); r != Ok) {
            out.stage = ApplyStage::Write;
            out.result = r;
            out.failed_key = w.key;
            return out;
        }
        out.written.push_back(w.key);
        if (hooks.after_write) hooks.after_write(w);
    }
    // Read back: the controller matches the file, or says which keys do not.
    const ProfileRead after = read_controller_profile(device);
    if (after.result != Ok) {
        out.stage = ApplyStage::ReadBack;
        out.result = after.result;
        out.failed_key = after.failed_key;
        return out;
    }
    out.stage = ApplyStage::Done;
    out.still = profile_differences(after.profile, file);
    for (const std::string& key : out.written)
        if (!profile_key_readable(key)) out.sent_only.push_back(key);
    // A mismatch outranks keys that cannot be verified: if "sound" was sent and "channels" reads
    // back wrong, the status is Differs, with sent_only filled as well.
    out.status = !out.still.empty()       ? ApplyStatus::Differs
                 : out.sent_only.empty() ? ApplyStatus::Applied
                                         : ApplyStatus::Sent;
    return out;
}

std::string joined_keys(const std::vector<std::string>& keys, const char* separator) {
    std::string out;
    for (const std::string& k : keys) out += (out.empty() ? "" : separator) + k;
    return out;
}
