// Running the defocara command as a subprocess, each test in a folder of
// its own.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <OpenImageIO/imageio.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct RunResult {
    int status = -1;
    std::string out, err;
};

inline std::string Slurp(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

// The file is an image the image library reads to its last pixel.
inline bool ReadsWhole(const fs::path& p) {
    auto in = OIIO::ImageInput::open(p.string());
    if (!in) return false;
    std::vector<float> px(size_t(in->spec().image_pixels()) * size_t(in->spec().nchannels));
    return in->read_image(0, 0, 0, in->spec().nchannels, OIIO::TypeDesc::FLOAT, px.data());
}

// A folder of its own for each test, removed afterwards.
class CliTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() /
              ("defocara-cli-" + std::to_string(getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    std::string P(const std::string& name) const { return (dir / name).string(); }

    RunResult Run(const std::vector<std::string>& args) const {
        std::string cmd = "'" DEFOCARA_CLI_PATH "'";
        for (const std::string& a : args) {
            std::string quoted;
            for (char c : a) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
            cmd += " '" + quoted + "'";
        }
        const fs::path out = dir / ".stdout", err = dir / ".stderr";
        cmd += " >'" + out.string() + "' 2>'" + err.string() + "'";
        RunResult r;
        const int raw = std::system(cmd.c_str());
        r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        r.out = Slurp(out);
        r.err = Slurp(err);
        fs::remove(out);
        fs::remove(err);
        return r;
    }

    // Every file in the folder (the run's own capture files aside).
    std::vector<std::string> Listing() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    fs::path dir;
};

}  // namespace
