// Loading a profile into a controller, the same way from the window and from
// clockctl: read what the controller holds, keep it in a backup beside the
// file before the first write, write the keys that differ in file order,
// stop at the first failure, read back and compare.
#pragma once

#include "profile_transfer.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// What the controller holds now and what loading the file would write.
struct ApplyPlan {
    std::uint8_t address = 0;
    std::string identity;  // the identity bytes ("11 01 14"), or the reader's "не прочитан"
    std::string read_at;   // when it was read ("2026-12-16T04:50:00.123+03:00"), for the backup's header
    ProfileRead before;    // result != Ok: the controller could not be read, nothing is to be written
    std::vector<ProfileWrite> writes;
};
// Reads the controller at `address` (its identity, then its settings) and
// plans the writes. Sends no write.
ApplyPlan plan_profile_apply(UTRKDevice& device, std::uint8_t address, const ControllerProfile& file);

// Where the backup goes and what its header says.
struct ApplyBackup {
    std::string profile_path;  // the loaded file; the backup is made beside it
    std::string stamp;         // "20261216T045000" (file_stamp), one for a whole run over several addresses
    const char* written_by = "";
    std::string port;
};

// "FILE.before-STAMP.ADDR": the name a backup is given when it is free.
std::string backup_name(const ApplyBackup& b, std::uint8_t address);

// Writes `profile` under a name that nothing holds yet: backup_name, or that
// name with ".2", ".3" … after it, never replacing a file. 0 with the name
// in `made`, or the errno of what failed.
int write_backup(const ApplyBackup& b, const ApplyPlan& plan, std::string& made);

enum class ApplyStatus {
    Failed,     // see `stage`: nothing, or the keys in `written`, reached the controller
    Unchanged,  // the controller already held the file
    Applied,    // every write acknowledged and the read back matches the file
    Sent,       // as Applied, but some keys written can only be told, not read back (`sent_only`)
    Differs,    // the writes were acknowledged but the read back differs in `still`
};
enum class ApplyStage { Read, Backup, Write, Stopped, ReadBack, Done };

struct ApplyOutcome {
    ApplyStatus status = ApplyStatus::Failed;
    ApplyStage stage = ApplyStage::Read;
    DeviceResult result = Ok;  // the failed exchange's result
    std::string failed_key;    // the key whose read or write failed
    int backup_error = 0;      // errno of a backup that could not be written
    std::string backup;        // the file that holds what the controller had
    std::vector<std::string> written;
    std::vector<std::string> sent_only;  // written keys the controller cannot report: acknowledged, not verified
    std::vector<ProfileDifference> still;
};

struct ApplyHooks {
    std::function<bool()> stopping;                        // true: write nothing more
    std::function<void(const ProfileWrite&)> before_write;
    std::function<void(const ProfileWrite&)> after_write;  // the controller acknowledged it
};

// Carries out a plan: the backup first (no write without it), then the
// writes, then the read back.
ApplyOutcome apply_profile_plan(UTRKDevice& device, const ApplyPlan& plan, const ControllerProfile& file,
                                const ApplyBackup& backup, const ApplyHooks& hooks = {});

// "channels,offset.1": keys as one word of a report.
std::string joined_keys(const std::vector<std::string>& keys, const char* separator = ",");
