// Subcommands of the `lirn` command line.
#pragma once

#include <string>
#include <vector>

namespace lirn {

// Exit statuses shared by the subcommands.
constexpr int kExitOk = 0;
constexpr int kExitErrors = 1;
constexpr int kExitUsage = 2;
constexpr int kExitInterrupted = 130;

// stdio rather than streams: a directory opens fine but fails to read, and that must show.
bool read_file(const std::string& path, std::string& out);

int command_check(const std::vector<std::string>& args);
int command_run(const std::vector<std::string>& args);

}  // namespace lirn
