// Running the defocara command as a subprocess, each test in a folder of
// its own, its outputs read back with the image library.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/base/spawn.h"
#include "tests/support/folder.h"
#include "tests/support/library_image.h"

namespace testing_kv {

// The exit status (128 + N when killed by signal N) and what it wrote.
using RunResult = dcli::ProgramResult;

class CliTest : public FolderTest {
protected:
    // The command with `args`, run to its end.
    RunResult Run(std::vector<std::string> args) const {
        args.insert(args.begin(), DEFOCARA_CLI_PATH);
        return dcli::RunProgram(args);
    }
};

}  // namespace testing_kv
