/*
 * Gives each test an empty folder named from the process id and test name, removes it afterwards,
 * and reads back file names and contents.
 */
#include "tests/support/folder.h"

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace testing_kv {

void FolderTest::SetUp() {
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    // A parameterised test's names hold a '/'; the folder is one level.
    std::string name = std::string(test->test_suite_name()) + "." + test->name();
    std::replace(name.begin(), name.end(), '/', '_');
    dir = fs::temp_directory_path() / ("defocara-" + std::to_string(getpid()) + "-" + name);
    // An earlier process with the same id may have died before TearDown and left files here.
    fs::remove_all(dir);
    fs::create_directories(dir);
}

void FolderTest::TearDown() { fs::remove_all(dir); }

std::vector<std::string> FolderTest::Listing() const { return ListFolder(dir); }

std::vector<std::string> ListFolder(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    // Directory iteration order is unspecified; sorting lets a test compare against a fixed list.
    std::sort(names.begin(), names.end());
    return names;
}

// A file that cannot be opened gives an empty string, just as an empty file does.
std::string Slurp(const fs::path& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

}  // namespace testing_kv
