#pragma once

#include "lib/result.hpp"

#include <cstdint>
#include <string>

namespace lib {

// The duration `seconds` in words, from the largest non-zero unit down to seconds; a month is
// 30 weeks and a year 12 such months. Every part ends with a space.
std::string SecondsToHuman(std::int64_t seconds);

// 16 random bytes as 8-4-4-4-12 lower-case hex; ends the process (status 1) when the random
// source fails.
std::string GenerateUUID();

// Opens /dev/null on each of the descriptors 0, 1 and 2 that is closed, as a daemon may leave
// them: a file opened later would take the free number and receive what the program prints there.
// Call it before anything opens a file.
void open_standard_descriptors();

// Sets the nice value to 19 and the I/O priority to the lowest level of the default class.
void LowerProcessPriority();

// What `/bin/hostname -f` prints, without its last character.
Result<std::string> GetHostnameFQDN();

// The name the kernel reports for the host.
std::string system_hostname();

// True when the effective user ID is 0.
bool IsRoot();

// The value of the environment variable `name`; the empty text when it is unset.
std::string environment_value(const char* name);

// Returns only when IsRoot(); otherwise prints the refusal and ends the process with status 1.
void ExitIfNotRoot();

// "YYYY-MM-DD HH:MM:SS" of `unix_seconds` in local time.
std::string local_time_text(std::int64_t unix_seconds);

}  // namespace lib
