// A small reader of a Windows module's resources, straight from the file:
// enough to find a resource by type, name and language, and to read the
// fixed part of a version resource. Runs anywhere; needs nothing but the file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace testing_kv {

// A resource type or name: a number, or a text.
using ResName = std::variant<uint16_t, std::string>;

class PeFile {
public:
    // Nullopt with *error set when the file is no PE32+ image.
    static std::optional<PeFile> Open(const std::string& path, std::string* error);

    uint16_t machine() const { return machine_; }
    // The bytes of one resource; nullopt when it is not there.
    std::optional<std::vector<uint8_t>> Resource(const ResName& type, const ResName& name,
                                                 uint16_t language) const;
    // Every (type, name, language) in the resource tree, for messages.
    std::vector<std::string> ListResources() const;

private:
    struct Entry {
        ResName id;
        bool is_dir;
        uint32_t offset;  // from the start of the resource section
    };
    std::optional<std::vector<Entry>> Directory(uint32_t offset) const;
    std::optional<size_t> FileOffset(uint32_t rva, uint32_t size) const;
    const uint8_t* At(size_t offset, size_t size) const;

    struct Section {
        uint32_t rva, virtual_size, raw_offset, raw_size;
    };
    std::vector<uint8_t> file_;
    std::vector<Section> sections_;
    uint16_t machine_ = 0;
    uint32_t rsrc_rva_ = 0, rsrc_size_ = 0;
    size_t rsrc_file_ = 0;
};

// The four numbers of a version: 13.7.1.6 is {13, 7, 1, 6}.
struct FourPartVersion {
    uint16_t part[4];
    std::string Text() const;
};
struct FixedVersion {
    FourPartVersion file, product;
    uint32_t flags_mask, flags;  // 0x2: a pre-release
};
// The fixed file information of a version resource; nullopt when the bytes
// do not carry one.
std::optional<FixedVersion> ParseFixedVersion(const std::vector<uint8_t>& resource);

}  // namespace testing_kv
