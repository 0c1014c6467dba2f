// The tool catalogue: the 36 descriptors that tools/list answers, built
// afresh on every call, always the same and in the same order. A descriptor
// has name, title, description, inputSchema, annotations (title and the four
// hints) and outputSchema (output.h).
//
// Adding a tool: a row in the table of its group in mcp_catalog.cpp, its
// output record and schema entry in output.h / mcp_output.cpp, and its
// handler behind runMCPTool.
#pragma once

#include <string>
#include <vector>

#include "cli/json.h"

namespace pelora::cli {

// mcpTools, then mcpWriteTools, then mcpExecTools.
std::vector<json::Value> mcpAllTools();
// The 13 read tools; the eleventh is mcpWaitTool.
std::vector<json::Value> mcpTools();
json::Value mcpWaitTool();
json::Value mcpWaitToolBase();
// The 20 write tools.
std::vector<json::Value> mcpWriteTools();
// pelora_exec, pelora_read_file, pelora_write_file.
std::vector<json::Value> mcpExecTools();

// "job", "machine", "workspace", "applications", "snapshot".
const std::vector<std::string>& mcpWaitKinds();
// The names of the 20 write tools, in catalogue order.
const std::vector<std::string>& mcpWriteToolNames();
// Whether a descriptor of mcpExecTools carries this name.
bool isMCPExecTool(const std::string& name);

}  // namespace pelora::cli
