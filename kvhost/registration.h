// The registration resource, as the host reads it: straight from the module
// file, before any of the module's code is loaded. On Linux it is the ELF
// section ".pipl"; on Windows the "PIPL" resource, id 16000, language 1033.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kv {
struct OutRecord;
}

namespace kvhost {

struct RegistrationProperty {
    std::string vendor;  // as read ("8BIM"), the stored bytes reversed back
    std::string key;     // as read ("kind")
    int32_t id = 0;
    uint32_t length = 0;         // the declared data length
    std::vector<uint8_t> data;   // `length` bytes
};

struct Registration {
    int16_t format_version = 0;
    std::vector<RegistrationProperty> properties;  // in file order

    // What the host takes from them; empty or unset when absent.
    std::string kind;         // "eFKT" for an effect
    std::string name_key;     // the whole localization string
    std::string category_key;
    std::string name;         // the text after "=" of name_key
    std::string category;
    std::string entry_point;  // "8664"
    std::string match_name;   // "eMNA"
    std::optional<std::pair<int, int>> property_list_version;  // "ePVR"
    std::optional<std::pair<int, int>> host_interface_version; // "eSVR"
    std::optional<uint32_t> version;  // "eVER"
    std::optional<uint32_t> flags;    // "eGLO"
    std::optional<uint32_t> flags2;   // "eGL2"

    const RegistrationProperty* Find(const std::string& key) const;
};

// The kind of a module the host loads as an effect.
inline constexpr const char* kKindEffect = "eFKT";

// The bytes of ELF64 section `name` in the file at `path`. False with *error
// set when the file is no little-endian ELF64 file or has no such section.
bool ReadElfSection(const std::string& path, const std::string& name,
                    std::vector<uint8_t>* bytes, std::string* error);

// The module's registration bytes, read from the file without running it.
bool ReadRegistrationBytes(const std::string& module_path, std::vector<uint8_t>* bytes,
                           std::string* error);

// Parses registration bytes. False with *error set when they are cut short,
// a length runs past the end, or the property count does not match.
bool ParseRegistration(const std::vector<uint8_t>& bytes, Registration* reg,
                       std::string* error);

// ReadRegistrationBytes, then ParseRegistration.
bool ReadRegistration(const std::string& module_path, Registration* reg, std::string* error);

// What set-up reported that the resource contradicts (version word, flags,
// second flags word), one line each; empty when they agree.
std::vector<std::string> CompareWithSetup(const Registration& reg, const kv::OutRecord& out);

// A few lines for people: kind, name, category, entry point, versions, flags.
std::string DescribeRegistration(const Registration& reg);

}  // namespace kvhost
