// Running the defocara command as a subprocess, each test in a folder of
// its own, its outputs read back with the image library.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/folder.h"
#include "tests/support/library_image.h"

namespace testing_kv {

struct RunResult {
    int status = -1;
    std::string out, err;
};

class CliTest : public FolderTest {
protected:
    RunResult Run(const std::vector<std::string>& args) const {
        std::string cmd = "'" DEFOCARA_CLI_PATH "'";
        for (const std::string& a : args) {
            std::string quoted;
            for (char c : a) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
            cmd += " '" + quoted + "'";
        }
        const std::filesystem::path out = dir / ".stdout", err = dir / ".stderr";
        cmd += " >'" + out.string() + "' 2>'" + err.string() + "'";
        RunResult r;
        const int raw = std::system(cmd.c_str());
        r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        r.out = Slurp(out);
        r.err = Slurp(err);
        std::filesystem::remove(out);
        std::filesystem::remove(err);
        return r;
    }
};

}  // namespace testing_kv
