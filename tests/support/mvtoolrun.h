#pragma once
// Runs an operator tool of the build (tools/) as its own process and captures what it says.
//
//   mvtest::ToolRun run = mvtest::RunTool("mvsearch", {"song", "--category", "music"});
//   EXPECT_EQ(run.status, 0) << run.err;
//
// The tool inherits the environment and the working directory (a TempDataDir's, with its
// MV_SHARED_NAMES_DIR). stdin is /dev/null unless input is given. A tool that has not ended after
// timeoutMs is killed (by its PID) and reported with status -1.
#include <string>
#include <vector>

namespace mvtest {

struct ToolRun {
  int status = -1;  // exit status, -1 when it did not end by itself
  std::string out;
  std::string err;
};

// The path of a tool built beside the tests.
std::string ToolPath(const std::string& tool);
// env: "NAME=value" settings that replace or add to the inherited environment of the tool.
ToolRun RunTool(const std::string& tool, const std::vector<std::string>& args, const std::string& input = "",
                const std::vector<std::string>& env = {}, int timeoutMs = 60000);

}  // namespace mvtest
