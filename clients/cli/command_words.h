// The words a command line may begin with. One table serves the dispatcher's
// word checks and help (help.cpp) and the names usage reports carry
// (telemetry.cpp), so an alias added here is known to both.
#pragma once

#include <map>
#include <string>

namespace pelora::cli {

// Every first word and alias, to the name the command is registered by.
const std::map<std::string, std::string>& commandNames();
// Sub-command words (aliases included) of the commands that have them, by
// command name, to the sub-command's name.
const std::map<std::string, std::map<std::string, std::string>>& subCommandNames();

}  // namespace pelora::cli
