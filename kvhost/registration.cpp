/*
 * Pulls the registration record out of a module file as plain bytes, then decodes it into fields
 * the host can compare and print. Reading goes through the resource calls on Windows and through a
 * bounds-checked walk of the ELF section table elsewhere; both fill the same byte vector, so the
 * parser does not depend on the platform. Parsing has two passes: one cuts the bytes into
 * properties, the next fills the named fields from them. Comparison and description work only on
 * that parsed result. Failures come back as false with a message, and the public readers accept a
 * null error pointer by pointing it at a local string.
 */
#include "kvhost/registration.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "host/host.h"
#include "kvhost/kvhost.h"

#if defined(_WIN32)
#include <windows.h>
#endif

namespace kvhost {
namespace {

// Little-endian read of up to 8 bytes, whatever the machine's own order. It starts at the highest
// byte: 34 12 gives 0x12, then 0x1234. The caller must have checked that the bytes exist.
uint64_t Le(const uint8_t* p, int bytes) {
    uint64_t v = 0;
    for (int i = bytes; i-- > 0;) v = (v << 8) | p[i];
    return v;
}

// Four-character codes are stored back to front, so the bytes "TKFe" come out as "eFKT".
std::string Reversed4(const uint8_t* p) {
    return std::string{char(p[3]), char(p[2]), char(p[1]), char(p[0])};
}

// A module is a regular file of modest size: a device, a pipe or a
// directory named as one would be read for ever, or wait for a writer.
constexpr uintmax_t kLargestModule = uintmax_t(1) << 30;

// Needs a non-null `error`. The type and size checks come before the open, since opening a pipe
// can already block.
bool ReadFile(const std::string& path, std::vector<uint8_t>* bytes, std::string* error) {
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    if (ec || !std::filesystem::exists(status)) {
        *error = "cannot open " + path;
        return false;
    }
    if (!std::filesystem::is_regular_file(status)) {
        *error = path + ": not a regular file";
        return false;
    }
    const uintmax_t size = std::filesystem::file_size(path, ec);
    if (ec || size > kLargestModule) {
        *error = ec ? "cannot open " + path : path + ": larger than a module (over 1 GB)";
        return false;
    }
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        *error = "cannot open " + path;
        return false;
    }
    bytes->resize(size_t(size));
    f.read(reinterpret_cast<char*>(bytes->data()), std::streamsize(size));
    bytes->resize(size_t(f.gcount()));  // a file that shrank meanwhile: what was there
    return true;
}

// Text after the first "=", or all of it.
std::string AfterEquals(const std::string& s) {
    // Only the first "=" splits, so "a=b=c" gives "b=c".
    const auto eq = s.find('=');
    return eq == std::string::npos ? s : s.substr(eq + 1);
}

std::string Pascal(const std::vector<uint8_t>& d) {
    if (d.empty()) return {};
    // The first byte is the text length, clamped to what follows it: a length byte of 5 with 3
    // bytes after it gives 3 characters.
    const size_t n = std::min<size_t>(d[0], d.size() - 1);
    return std::string(reinterpret_cast<const char*>(d.data() + 1), n);
}

std::string CString(const std::vector<uint8_t>& d) {
    const auto* p = reinterpret_cast<const char*>(d.data());
    return std::string(p, strnlen(p, d.size()));
}

std::string Hex(uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", v);
    return buf;
}

}  // namespace

// The first property with this key, or null. The pointer goes into `properties`, so it is good
// only while that vector is unchanged.
const RegistrationProperty* Registration::Find(const std::string& key) const {
    for (const auto& p : properties)
        if (p.key == key) return &p;
    return nullptr;
}

bool ReadElfSection(const std::string& path, const std::string& name,
                    std::vector<uint8_t>* bytes, std::string* error) {
    std::string ignored;
    if (!error) error = &ignored;
    std::vector<uint8_t> f;
    if (!ReadFile(path, &f, error)) return false;
    // Always returns false, so a check can set the message and leave in one statement.
    const auto bad = [&](const std::string& why) {
        *error = path + ": " + why;
        return false;
    };
    if (f.size() < 64 || std::memcmp(f.data(), "\x7f" "ELF", 4) != 0)
        return bad("not an ELF file");
    if (f[4] != 2 || f[5] != 1) return bad("not a little-endian 64-bit ELF file");
    const uint64_t shoff = Le(&f[0x28], 8);
    const uint64_t shentsize = Le(&f[0x3A], 2);
    uint64_t shnum = Le(&f[0x3C], 2);
    uint64_t shstrndx = Le(&f[0x3E], 2);
    // The order matters: `shoff` is compared with the file size before it is subtracted, or the
    // unsigned difference would wrap. Passing also guarantees that section 0 is wholly present,
    // which the extended numbering below reads.
    if (shoff == 0 || shentsize < 64 || shoff > f.size() || f.size() - shoff < shentsize)
        return bad("no section headers");
    const uint8_t* first = &f[shoff];
    // Extended numbering: the real counts live in section 0.
    if (shnum == 0) shnum = Le(first + 32, 8);
    if (shstrndx == 0xFFFF) shstrndx = Le(first + 40, 4);
    // Dividing the space left avoids a product that a huge count could overflow: 640 bytes left at
    // 64 bytes a header allow at most 10. Once this holds, `header` stays inside the file for
    // every index below `shnum`.
    if (shnum > (f.size() - shoff) / shentsize) return bad("section headers run past the end");
    const auto header = [&](uint64_t i) { return &f[shoff + i * shentsize]; };
    // A section's bytes, checked against the file.
    const auto contents = [&](const uint8_t* sh, uint64_t* off, uint64_t* size) {
        *off = Le(sh + 24, 8);
        *size = Le(sh + 32, 8);
        // A section without bytes in the file counts as unreadable, as its offset and size
        // describe nothing stored there. The offset is checked first so that the subtraction
        // cannot wrap.
        return Le(sh + 4, 4) != 8 /* SHT_NOBITS */ && *off <= f.size() &&
               *size <= f.size() - *off;
    };
    if (shstrndx >= shnum) return bad("no section name table");
    uint64_t str_off, str_size;
    if (!contents(header(shstrndx), &str_off, &str_size))
        return bad("section name table runs past the end");
    for (uint64_t i = 0; i < shnum; ++i) {
        const uint8_t* sh = header(i);
        const uint64_t name_at = Le(sh, 4);
        // A name offset outside the name table rules out this section only; the search goes on.
        if (name_at >= str_size) continue;
        const char* n = reinterpret_cast<const char*>(&f[str_off + name_at]);
        if (strnlen(n, str_size - name_at) != name.size() || name.compare(n) != 0) continue;
        uint64_t off, size;
        if (!contents(sh, &off, &size)) return bad("section " + name + " runs past the end");
        bytes->assign(f.begin() + std::ptrdiff_t(off), f.begin() + std::ptrdiff_t(off + size));
        return true;
    }
    return bad("no section " + name);
}

bool ReadRegistrationBytes(const std::string& module_path, std::vector<uint8_t>* bytes,
                           std::string* error) {
    std::string ignored;
    if (!error) error = &ignored;
#if defined(_WIN32)
    // As data only: no code of the module runs, nothing is relocated.
    HMODULE m = LoadLibraryExA(module_path.c_str(), nullptr,
                               LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    if (!m) {
        *error = "cannot read " + module_path + " (error " + std::to_string(GetLastError()) + ")";
        return false;
    }
    bool ok = false;
    HRSRC r = FindResourceExA(m, "PIPL", MAKEINTRESOURCEA(16000),
                              MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US));
    HGLOBAL g = r ? LoadResource(m, r) : nullptr;
    const void* p = g ? LockResource(g) : nullptr;
    if (p) {
        const auto* b = static_cast<const uint8_t*>(p);
        // Copied out because `p` points into the mapped module, which is released below.
        bytes->assign(b, b + SizeofResource(m, r));
        ok = true;
    } else {
        *error = module_path + " has no PIPL resource 16000";
    }
    FreeLibrary(m);
    return ok;
#else
    return ReadElfSection(module_path, ".pipl", bytes, error);
#endif
}

bool ParseRegistration(const std::vector<uint8_t>& b, Registration* reg, std::string* error) {
    std::string ignored;
    if (!error) error = &ignored;
    *reg = Registration{};
    // The header is 10 bytes, of which the first two (version) and the last four (property count)
    // are used. This check is what makes those fixed offsets readable.
    if (b.size() < 10) {
        *error = "registration shorter than its header";
        return false;
    }
    reg->format_version = int16_t(Le(&b[0], 2));
    const uint64_t count = Le(&b[6], 4);
    size_t at = 10;
    for (uint64_t i = 0; i < count; ++i) {
        // `at` never exceeds the size, so the subtraction cannot wrap. A count larger than the
        // properties present ends here, when no 16-byte property header is left.
        if (b.size() - at < 16) {
            *error = "property " + std::to_string(i) + " is cut short";
            return false;
        }
        RegistrationProperty p;
        p.vendor = Reversed4(&b[at]);
        p.key = Reversed4(&b[at + 4]);
        p.id = int32_t(Le(&b[at + 8], 4));
        p.length = uint32_t(Le(&b[at + 12], 4));
        at += 16;
        if (p.length > b.size() - at) {
            *error = "property \"" + p.key + "\" runs past the end";
            return false;
        }
        p.data.assign(b.begin() + std::ptrdiff_t(at), b.begin() + std::ptrdiff_t(at + p.length));
        // The data is padded to a multiple of 4; the last property's padding
        // may be all that is left.
        const size_t padded = (size_t(p.length) + 3) & ~size_t(3);
        // A length of 5 advances by 8. If only 6 bytes remain, `at` stops at the end instead of
        // passing it.
        at = padded > b.size() - at ? b.size() : at + padded;
        reg->properties.push_back(std::move(p));
    }
    // Catches a count that is too small, which would otherwise drop the remaining properties
    // silently.
    if (at != b.size()) {
        *error = std::to_string(b.size() - at) + " bytes after the last property";
        return false;
    }

    // A property of any other size leaves its field unset, the same as an absent one.
    const auto u32 = [](const RegistrationProperty& p) -> std::optional<uint32_t> {
        if (p.data.size() != 4) return std::nullopt;
        return uint32_t(Le(p.data.data(), 4));
    };
    // Two signed 16-bit halves, the low one first: 02 00 01 00 gives {2, 1}.
    const auto pair16 = [](const RegistrationProperty& p) -> std::optional<std::pair<int, int>> {
        if (p.data.size() != 4) return std::nullopt;
        return std::pair<int, int>{int16_t(Le(&p.data[0], 2)), int16_t(Le(&p.data[2], 2))};
    };
    // Runs only after the whole layout has been accepted, so a failed parse leaves these fields
    // empty. With a repeated key the later property overwrites the earlier one, whereas `Find`
    // returns the first.
    for (const auto& p : reg->properties) {
        if (p.key == "kind" && p.data.size() == 4) reg->kind = Reversed4(p.data.data());
        else if (p.key == "name") reg->name_key = Pascal(p.data);
        else if (p.key == "catg") reg->category_key = Pascal(p.data);
        else if (p.key == "eMNA") reg->match_name = Pascal(p.data);
        else if (p.key == "8664") reg->entry_point = CString(p.data);
        else if (p.key == "ePVR") reg->property_list_version = pair16(p);
        else if (p.key == "eSVR") reg->host_interface_version = pair16(p);
        else if (p.key == "eVER") reg->version = u32(p);
        else if (p.key == "eGLO") reg->flags = u32(p);
        else if (p.key == "eGL2") reg->flags2 = u32(p);
    }
    reg->name = AfterEquals(reg->name_key);
    reg->category = AfterEquals(reg->category_key);
    return true;
}

bool ReadRegistration(const std::string& module_path, Registration* reg, std::string* error) {
    std::vector<uint8_t> bytes;
    // The parser runs only if the read succeeded; after a failed read `reg` keeps its old
    // contents.
    return ReadRegistrationBytes(module_path, &bytes, error) &&
           ParseRegistration(bytes, reg, error);
}

std::vector<std::string> CompareWithSetup(const Registration& reg, const kv::OutRecord& out) {
    std::vector<std::string> warnings;
    const auto check = [&](const char* what, const char* key, const std::optional<uint32_t>& v,
                           uint32_t reported) {
        // An absent value is a warning too, so an empty result means that all three words were
        // present and equal.
        if (!v) warnings.push_back(std::string("registration has no ") + key + " (" + what + ")");
        else if (*v != reported)
            warnings.push_back(std::string(what) + ": registration " + key + " says " + Hex(*v) +
                               ", global set-up reports " + Hex(reported));
    };
    check("version", "eVER", reg.version, out.version);
    check("flags", "eGLO", reg.flags, out.flags);
    check("second flags", "eGL2", reg.flags2, out.flags2);
    return warnings;
}

std::string DescribeRegistration(const Registration& reg) {
    const auto ver = [](const std::optional<std::pair<int, int>>& v) {
        return v ? std::to_string(v->first) + "." + std::to_string(v->second) : "-";
    };
    const auto hex = [](const std::optional<uint32_t>& v) { return v ? Hex(*v) : "-"; };
    std::string s;
    s += "kind:            " + reg.kind + (reg.kind == kKindEffect ? " (effect)" : "") + "\n";
    s += "name:            " + reg.name + "\n";
    s += "category:        " + reg.category + "\n";
    s += "match name:      " + reg.match_name + "\n";
    s += "entry point:     " + reg.entry_point + "\n";
    s += "property list:   " + ver(reg.property_list_version) + "\n";
    s += "host interface:  " + ver(reg.host_interface_version) + "\n";
    s += "version:         " + hex(reg.version);
    // Shows two 4-bit fields of the version word, from bits 19 and 15 up: 0x00090000 prints as
    // "1.2". The other bits appear only in the hex value.
    if (reg.version)
        s += " (" + std::to_string((*reg.version >> 19) & 0xF) + "." +
             std::to_string((*reg.version >> 15) & 0xF) + ")";
    s += "\nflags:           " + hex(reg.flags) + "\n";
    s += "second flags:    " + hex(reg.flags2) + "\n";
    return s;
}

}  // namespace kvhost
