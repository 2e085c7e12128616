// A folder of its own for each test, and the small reads of files and
// folders the tests share.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace testing_kv {

// A test with a folder of its own under the system's temporary folder,
// named for the process and the test: made empty before the test, removed
// with everything in it after.
class FolderTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // A path in the test's folder.
    std::string P(const std::string& name) const { return (dir / name).string(); }
    // Every name in the test's folder, sorted.
    std::vector<std::string> Listing() const;

    std::filesystem::path dir;
};

// Every name in `folder`, sorted.
std::vector<std::string> ListFolder(const std::filesystem::path& folder);

// A file's bytes; empty when it cannot be read.
std::string Slurp(const std::filesystem::path& path);

}  // namespace testing_kv
