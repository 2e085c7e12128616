/*
 * Turns the raw bytes of a PE32+ file into resource bytes, then picks version numbers out of such
 * bytes. Open loads the whole file, walks the headers and records the sections and the resource
 * tree's place as file offsets rather than pointers, so a PeFile can be copied or moved. Lookups
 * walk the tree through Directory and turn the address in its leaf into a file offset with
 * FileOffset. Reads of the file go through At, which answers null outside it. ParseFixedVersion
 * needs no PeFile, only the bytes that Resource returns.
 */
#include "tests/effect/pe_resources.h"

#include <cstring>
#include <fstream>
#include <iterator>

namespace testing_kv {
namespace {

// Little-endian whatever the machine and alignment: it goes from the last byte down, so 0B 02
// gives 0x02, then 0x20B. At most 4 bytes fit the result.
uint32_t Le(const uint8_t* p, int bytes) {
    uint32_t v = 0;
    for (int i = bytes; i-- > 0;) v = (v << 8) | p[i];
    return v;
}

std::string NameText(const ResName& n) {
    if (const auto* id = std::get_if<uint16_t>(&n)) return std::to_string(*id);
    return "\"" + std::get<std::string>(n) + "\"";
}

// Variants are equal only when they hold the same alternative, so the number 16 does not match the
// text "16". Texts compare case-sensitively.
bool Matches(const ResName& want, const ResName& have) { return want == have; }

}  // namespace

std::optional<PeFile> PeFile::Open(const std::string& path, std::string* error) {
    std::string ignored;
    if (!error) error = &ignored;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *error = "cannot open " + path;
        return std::nullopt;
    }
    PeFile pe;
    pe.file_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    const auto fail = [&](const char* why) {
        *error = path + ": " + why;
        return std::nullopt;
    };
    const uint8_t* dos = pe.At(0, 64);
    if (!dos || dos[0] != 'M' || dos[1] != 'Z') return fail("no DOS header");
    const size_t nt = Le(dos + 0x3C, 4);
    const uint8_t* sig = pe.At(nt, 24);
    if (!sig || std::memcmp(sig, "PE\0\0", 4) != 0) return fail("no PE signature");
    const uint8_t* coff = sig + 4;
    pe.machine_ = uint16_t(Le(coff, 2));
    const uint32_t nsections = Le(coff + 2, 2);
    const uint32_t opt_size = Le(coff + 16, 2);
    const size_t opt_at = nt + 24;
    const uint8_t* opt = pe.At(opt_at, opt_size);
    // The size test comes before the reads, so a short optional header never reaches the directory
    // count at 108.
    if (!opt || opt_size < 112 || Le(opt, 2) != 0x20B) return fail("not a PE32+ image");
    const uint32_t ndirs = Le(opt + 108, 4);
    // The resource directory is the third 8-byte entry after the 112 fixed bytes, so the header
    // needs 136. Without it the size stays 0: Open still succeeds and Resource finds nothing.
    if (ndirs > 2 && opt_size >= 112 + 3 * 8) {
        pe.rsrc_rva_ = Le(opt + 112 + 2 * 8, 4);
        pe.rsrc_size_ = Le(opt + 112 + 2 * 8 + 4, 4);
    }
    const uint8_t* table = pe.At(opt_at + opt_size, size_t(nsections) * 40);
    if (!table) return fail("section table runs past the end");
    for (uint32_t i = 0; i < nsections; ++i) {
        const uint8_t* s = table + i * 40;
        // The reads are out of file order because they follow the field order of Section: rva,
        // virtual size, raw offset, raw size.
        pe.sections_.push_back({Le(s + 12, 4), Le(s + 8, 4), Le(s + 20, 4), Le(s + 16, 4)});
    }
    if (pe.rsrc_size_) {
        const auto off = pe.FileOffset(pe.rsrc_rva_, pe.rsrc_size_);
        if (!off) return fail("resource directory outside the file");
        pe.rsrc_file_ = *off;
    }
    return pe;
}

const uint8_t* PeFile::At(size_t offset, size_t size) const {
    // The subtraction runs only once offset is known to be within the file, so it cannot wrap;
    // adding offset and size could.
    if (offset > file_.size() || size > file_.size() - offset) return nullptr;
    return file_.data() + offset;
}

std::optional<size_t> PeFile::FileOffset(uint32_t rva, uint32_t size) const {
    for (const Section& s : sections_) {
        // Only bytes both mapped and stored count. A virtual size of 0x1234 with 0x1400 raw bytes
        // gives 0x1234; a virtual size of 0 falls back to the raw size.
        const uint32_t extent = std::min(s.virtual_size ? s.virtual_size : s.raw_size, s.raw_size);
        // For a section at rva 0x3000 with raw offset 0x1A00, rva 0x3010 maps to 0x1A10. The whole
        // range must fit in one section.
        if (rva >= s.rva && rva - s.rva <= extent && size <= extent - (rva - s.rva)) {
            const size_t off = size_t(s.raw_offset) + (rva - s.rva);
            if (At(off, size)) return off;
        }
    }
    return std::nullopt;
}

std::optional<std::vector<PeFile::Entry>> PeFile::Directory(uint32_t offset) const {
    const uint8_t* dir = offset <= rsrc_size_ ? At(rsrc_file_ + offset, 16) : nullptr;
    if (!dir) return std::nullopt;
    // Named and numbered entries are counted separately but stored in one run, so the sum covers
    // both.
    const uint32_t count = Le(dir + 12, 2) + Le(dir + 14, 2);
    const uint8_t* e = At(rsrc_file_ + offset + 16, size_t(count) * 8);
    if (!e || offset + 16 + count * 8 > rsrc_size_) return std::nullopt;
    std::vector<Entry> out;
    for (uint32_t i = 0; i < count; ++i, e += 8) {
        const uint32_t name = Le(e, 4), target = Le(e + 4, 4);
        // The top bit of the target marks a subdirectory and the rest is the offset: 0x80000018 is
        // a directory at 0x18.
        Entry entry{uint16_t(0), (target & 0x80000000u) != 0, target & 0x7FFFFFFFu};
        if (name & 0x80000000u) {
            // A counted UTF-16 text; resource type names are plain ASCII.
            const uint32_t at = name & 0x7FFFFFFFu;
            const uint8_t* len = at < rsrc_size_ ? At(rsrc_file_ + at, 2) : nullptr;
            if (!len) return std::nullopt;
            const uint32_t n = Le(len, 2);
            const uint8_t* chars = At(rsrc_file_ + at + 2, size_t(n) * 2);
            if (!chars) return std::nullopt;
            std::string text;
            for (uint32_t c = 0; c < n; ++c) {
                const uint32_t u = Le(chars + 2 * c, 2);
                text += u < 0x80 ? char(u) : '?';
            }
            entry.id = text;
        } else {
            entry.id = uint16_t(name);
        }
        out.push_back(entry);
    }
    return out;
}

std::optional<std::vector<uint8_t>> PeFile::Resource(const ResName& type, const ResName& name,
                                                     uint16_t language) const {
    if (!rsrc_size_) return std::nullopt;
    // Three levels: type, name, language; the last points at a data entry.
    const ResName want[3] = {type, name, uint16_t(language)};
    uint32_t dir = 0;
    for (int level = 0; level < 3; ++level) {
        const auto entries = Directory(dir);
        if (!entries) return std::nullopt;
        const Entry* hit = nullptr;
        // There is no early exit, so of duplicate entries the last one wins.
        for (const Entry& e : *entries)
            if (Matches(want[level], e.id)) hit = &e;
        // The first two levels must lead to directories and the third to a data entry; a tree of
        // another depth counts as not found.
        if (!hit || hit->is_dir != (level < 2)) return std::nullopt;
        dir = hit->offset;
    }
    const uint8_t* data = At(rsrc_file_ + dir, 16);
    if (!data || dir + 16 > rsrc_size_) return std::nullopt;
    // Unlike the offsets inside the tree, this is an address in the loaded image, so it has to go
    // through the section table.
    const uint32_t rva = Le(data, 4), size = Le(data + 4, 4);
    const auto off = FileOffset(rva, size);
    if (!off) return std::nullopt;
    return std::vector<uint8_t>(file_.begin() + std::ptrdiff_t(*off),
                                file_.begin() + std::ptrdiff_t(*off + size));
}

// A directory that cannot be read counts as empty, so the list may be partial but the call does
// not fail. Text names are quoted, which keeps "10" apart from 10.
std::vector<std::string> PeFile::ListResources() const {
    std::vector<std::string> out;
    const auto types = Directory(0);
    for (const Entry& t : types.value_or(std::vector<Entry>{})) {
        if (!t.is_dir) continue;
        for (const Entry& n : Directory(t.offset).value_or(std::vector<Entry>{})) {
            if (!n.is_dir) continue;
            for (const Entry& l : Directory(n.offset).value_or(std::vector<Entry>{}))
                out.push_back(NameText(t.id) + "/" + NameText(n.id) + "/" + NameText(l.id));
        }
    }
    return out;
}

std::string FourPartVersion::Text() const {
    return std::to_string(part[0]) + "." + std::to_string(part[1]) + "." +
           std::to_string(part[2]) + "." + std::to_string(part[3]);
}

std::optional<FixedVersion> ParseFixedVersion(const std::vector<uint8_t>& r) {
    // The fixed part follows the "VS_VERSION_INFO" key, 4-aligned, and opens
    // with its signature.
    constexpr uint32_t kSignature = 0xFEEF04BD;
    if (r.size() < 6) return std::nullopt;
    const uint32_t value_length = Le(&r[2], 2);
    // The 52-byte bound covers the furthest read below, which ends at byte 32 after the signature.
    for (size_t at = 0; at + 52 <= r.size(); at += 4) {
        if (Le(&r[at], 4) != kSignature) continue;
        if (value_length < 52) return std::nullopt;
        // Each version is two 32-bit words, high word first: 0x000D0007 and 0x00010006 give
        // 13.7.1.6.
        const auto split = [&](size_t ms_at) {
            const uint32_t ms = Le(&r[ms_at], 4), ls = Le(&r[ms_at + 4], 4);
            return FourPartVersion{{uint16_t(ms >> 16), uint16_t(ms), uint16_t(ls >> 16),
                                    uint16_t(ls)}};
        };
        return FixedVersion{split(at + 8), split(at + 16), Le(&r[at + 24], 4), Le(&r[at + 28], 4)};
    }
    return std::nullopt;
}

}  // namespace testing_kv
